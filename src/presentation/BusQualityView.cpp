/*
 * Turns the bus-quality figures into the lamp colours, whole percentages, the gauge needle angle
 * and the pixel layout of a quality cell, all without touching any window. QualityCellLayout uses
 * WholePercent for the bar's length, so the bar and the text are rounded the same way.
 */
#include "presentation/BusQualityView.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double YellowAbove = 60.0;
constexpr double GreenAbove = 80.0;
constexpr int LampRoom = 20; // pixels at the cell's right end kept for the lamp
} // namespace

TQualityLamp QualityLamp(double Quality)
{
    // The comparisons are strict, so exactly 80 falls through to yellow and exactly 60 falls
    // through to red.
    if (Quality > GreenAbove)
        return TQualityLamp::qlGreen;
    if (Quality > YellowAbove)
        return TQualityLamp::qlYellow;
    return TQualityLamp::qlRed;
}

TQualityLamp BusErrorLamp(bool BusError)
{
    return BusError ? TQualityLamp::qlRed : TQualityLamp::qlGray;
}

TQualityLamp EthQualityLamp(int32_t EthQuality)
{
    return EthQuality == 100 ? TQualityLamp::qlGreen : TQualityLamp::qlRed;
}

const char* QualityLampName(TQualityLamp Lamp)
{
    switch (Lamp) {
    case TQualityLamp::qlGray:
        return "gray";
    case TQualityLamp::qlGreen:
        return "green";
    case TQualityLamp::qlYellow:
        return "yellow";
    case TQualityLamp::qlRed:
        break;
    }
    return "red";
}

int64_t WholePercent(double Value)
{
    if (!std::isfinite(Value))
        return 0;
    // In the default rounding mode (the program never changes it) halves go to the even number.
    return int64_t(std::nearbyint(std::clamp(Value, -1e15, 1e15)));
}

std::string PercentText(double Value)
{
    return std::to_string(WholePercent(Value)) + "%";
}

double GaugeNeedleAngle(double BusQuality)
{
    const double q = std::isfinite(BusQuality) ? std::clamp(BusQuality, 0.0, 100.0) : 0.0;
    // Maps 0..100 onto a 90-degree arc that starts at 45; for example, 50 gives 50/100*90+45 = 90.
    // A NaN or infinite value is treated as 0, which gives 45.
    return q / 100.0 * 90.0 + 45.0;
}

TQualityCellLayout QualityCellLayout(const TCellRect& Cell, double Quality, int TextWidth, int TextHeight,
                                     int LampWidth)
{
    TQualityCellLayout l;
    const int width = Cell.Right - Cell.Left;
    const int height = Cell.Bottom - Cell.Top;
    // The extra 1 keeps the lamp inside the cell, because Right lies just outside it.
    l.LampX = Cell.Right - LampWidth - 1;
    l.LampY = Cell.Top;
    // Worked example: a cell 120 wide at Quality 50 gives WholePercent((120-20)*50/100) = 50, so
    // the bar's right edge is Left+52. The 2-pixel inset applies on both sides.
    l.Bar = {Cell.Left + 2, Cell.Top + 2,
             Cell.Left + int(WholePercent((width - LampRoom) * Quality / 100.0)) + 2, Cell.Bottom - 2};
    // C++ division truncates toward zero, as the layout wants.
    l.TextX = Cell.Left + (width - LampRoom - TextWidth) / 2;
    // Continuing the example with TextWidth 30: TextX = Left+(120-20-30)/2 = Left+35.
    l.TextY = Cell.Top + (height - TextHeight) / 2;
    return l;
}

int BusErrorLampLeft(const TCellRect& Cell, int LampWidth)
{
    // An odd leftover width loses half a pixel: width 21 with a 10-pixel lamp gives Left+5.
    return Cell.Left + (Cell.Right - Cell.Left - LampWidth) / 2;
}
