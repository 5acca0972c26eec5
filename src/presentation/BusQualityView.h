// How the bus-quality figures are shown, apart from any window: the lamp colours and their
// thresholds, whole percentages, the gauge needle's angle and the layout of a quality cell. The
// bus quality window and korvombx both show the meter's figures through these, so they agree.
#pragma once

#include <cstdint>
#include <string>

enum class TQualityLamp : uint8_t { qlGray, qlGreen, qlYellow, qlRed };

// A module's quality: red; yellow above 60 %; green above 80 % (exactly 80 % is yellow).
TQualityLamp QualityLamp(double Quality);
// A module's bus-error bit: red when set, gray otherwise.
TQualityLamp BusErrorLamp(bool BusError);
// The Ethernet quality: green only at exactly 100 %, red otherwise.
TQualityLamp EthQualityLamp(int32_t EthQuality);
// "gray", "green", "yellow", "red".
const char* QualityLampName(TQualityLamp Lamp);

// To the nearest whole number, halves to the even one.
int64_t WholePercent(double Value);
// WholePercent followed by "%".
std::string PercentText(double Value);

// The needle's angle in degrees, clockwise on the screen from pointing left: 45 at 0 % (up and to
// the left of the pivot), 90 at 50 % (straight up), 135 at 100 % (up and to the right). Values
// outside 0..100 % are held at the scale's ends.
double GaugeNeedleAngle(double BusQuality);

// A cell of the module table; Right and Bottom lie just outside it.
struct TCellRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
};

// Where the quality cell's parts go: the bar (its right edge grows with the quality over the cell
// less 20 pixels kept for the lamp), the percentage text centred in that part, and the lamp at the
// cell's right end.
struct TQualityCellLayout {
    TCellRect Bar;
    int TextX = 0;
    int TextY = 0;
    int LampX = 0;
    int LampY = 0;
};
TQualityCellLayout QualityCellLayout(const TCellRect& Cell, double Quality, int TextWidth, int TextHeight,
                                     int LampWidth);
// The bus-error lamp's left edge: centred in the cell.
int BusErrorLampLeft(const TCellRect& Cell, int LampWidth);
