/*
 * Formats bus-quality figures from a TBusQualityMeter for the command line. It produces a final
 * table or JSON document, and fixed-width module and summary lines. TBusQualityLive redraws those
 * lines in place on standard error using ANSI cursor-up and line-clear codes. It remembers how
 * many lines it last wrote, so each Show moves back over them before writing and Erase clears
 * them. Show and Erase do nothing unless drawing was asked for at construction.
 */
#include "cli/CliBusQuality.h"

#include "cli/CliOutput.h"

#include "modules/uMBXHelper.h"
#include "platform/os/OsTerminal.h"
#include "presentation/BusQualityView.h"
#include "operations/BusQualityMeter.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace {

constexpr int BarWidth = 20;

int TerminalColumns()
{
    const int columns = os::TerminalColumns(os::TStdStream::Error);
    // Any reported width under 20 columns falls back to 80.
    return columns >= 20 ? columns : 80;
}

std::string Padded(std::string Text, size_t Width)
{
    // Cuts longer text to Width and pads shorter text with spaces, so the result is always exactly
    // Width characters: Padded("NAD 5", 12) gives "NAD 5" followed by seven spaces.
    if (Text.size() > Width)
        Text.resize(Width);
    return Text + std::string(Width - Text.size(), ' ');
}

std::string LampText(TQualityLamp Lamp, bool Colour)
{
    const std::string name = Padded(QualityLampName(Lamp), 6);
    if (!Colour)
        return name;
    // White is the default, used for grey; the 1; part makes every lamp bold.
    const char* code = "37";
    switch (Lamp) {
    case TQualityLamp::qlGreen:
        code = "32";
        break;
    case TQualityLamp::qlYellow:
        code = "33";
        break;
    case TQualityLamp::qlRed:
        code = "31";
        break;
    case TQualityLamp::qlGray:
        break;
    }
    // The escape codes wrap the padded name, so the visible width stays 6.
    return std::string("\033[1;") + code + "m" + name + "\033[0m";
}

std::string Bar(double Quality)
{
    // The percentage is clamped to 0..100 and scaled to 20 cells with truncation: 57 % gives 57 *
    // 20 / 100 = 11 filled cells and 9 dashes.
    const int filled = int(std::clamp<int64_t>(WholePercent(Quality), 0, 100)) * BarWidth / 100;
    return "[" + std::string(size_t(filled), '#') + std::string(size_t(BarWidth - filled), '-') + "]";
}

double Rounded2(double Value)
{
    // Two decimals for the JSON figures: 87.456 becomes 87.46.
    return std::round(Value * 100.0) / 100.0;
}

} // namespace

void PrintBusQualityResult(const TBusQualityMeter& Meter, int32_t Controller, bool Json, const std::string& Error)
{
    QJsonArray rows;
    TTextTable table({"NAD", "Module", "Quality", "Lamp", "Bus error"});
    for (const TBusTestNodeData& row : Meter.Rows()) {
        // The same lamp name goes into both the JSON row and the table cell.
        const char* lamp = QualityLampName(QualityLamp(row.Quality));
        rows.append(QJsonObject{{"nad", int(row.NAD)},
                                {"module", QString::fromStdString(CardIdToName(row.CardID))},
                                {"quality", Rounded2(row.Quality)},
                                {"lamp", lamp},
                                {"bus_error", row.BusError}});
        // The table shows the percentage text, while the JSON row above carries the rounded
        // number.
        table.AddRow({std::to_string(row.NAD), CardIdToName(row.CardID), PercentText(row.Quality), lamp,
                      row.BusError ? "1" : "0"});
    }
    const char* ethLamp = QualityLampName(EthQualityLamp(Meter.EthQuality()));
    if (Json) {
        // The error is null rather than an empty string when there is none.
        PrintJson(QJsonObject{{"controller", int(Controller)},
                              {"modules", rows},
                              {"can_quality", Rounded2(Meter.BusQuality())},
                              {"ethernet_quality", int(Meter.EthQuality())},
                              {"ethernet_lamp", ethLamp},
                              {"ethernet_speed", int(Meter.EthSpeed())},
                              {"error", Error.empty() ? QJsonValue(QJsonValue::Null)
                                                      : QJsonValue(QString::fromStdString(Error))}});
        return;
    }
    PrintText(table.Text() + "CAN quality: " + PercentText(Meter.BusQuality()) + "\nEthernet quality: " +
              std::to_string(Meter.EthQuality()) + "% (" + ethLamp + ")\nEthernet speed: " +
              std::to_string(Meter.EthSpeed()) + " msg/s\n");
}

std::string BusQualityModuleLine(const TBusTestNodeData& Row, bool Colour)
{
    // Fixed-width fields keep the columns aligned from one redraw to the next; the percentage text
    // is right-aligned to 4 characters, and longer text gets no padding.
    return Padded("NAD " + std::to_string(Row.NAD), 12) + Padded(CardIdToName(Row.CardID), 18) + Bar(Row.Quality) +
           " " + std::string(4 - std::min<size_t>(4, PercentText(Row.Quality).size()), ' ') + PercentText(Row.Quality) +
           "  " + LampText(QualityLamp(Row.Quality), Colour) + "  bus error " + (Row.BusError ? "1" : "0");
}

std::string BusQualitySummaryLine(const TBusQualityMeter& Meter, bool Colour)
{
    return "CAN quality " + PercentText(Meter.BusQuality()) + "   Ethernet quality " +
           std::to_string(Meter.EthQuality()) + "% " + LampText(EthQualityLamp(Meter.EthQuality()), Colour) +
           "  Ethernet speed " + std::to_string(Meter.EthSpeed()) + " msg/s";
}

void TBusQualityLive::Show(const TBusQualityMeter& Meter, int Cycle, int SecondsLeft)
{
    if (!fDraw)
        return;
    // A line wider than the terminal would wrap and spoil the redraw; plain lines are cut, the
    // coloured lamp stays only when the whole line fits.
    const size_t columns = size_t(TerminalColumns() - 1);
    const auto fit = [columns](const std::string& Plain, const std::string& Coloured) {
        // The plain line's length decides, because the coloured version contains invisible escape
        // bytes that would overstate its width.
        return Plain.size() <= columns ? Coloured : Plain.substr(0, columns);
    };
    std::string out;
    if (fLines > 0)
        out += "\033[" + std::to_string(fLines) + "A\r";
    int lines = 0;
    for (const TBusTestNodeData& row : Meter.Rows()) {
        // Each line is cleared first, so a shorter line leaves nothing of the previous one behind.
        out += "\033[2K" + fit(BusQualityModuleLine(row, false), BusQualityModuleLine(row, true)) + "\n";
        ++lines;
    }
    const std::string tail = "   cycle " + std::to_string(Cycle) + ", " + std::to_string(SecondsLeft) + " s left";
    out += "\033[2K" + fit(BusQualitySummaryLine(Meter, false) + tail, BusQualitySummaryLine(Meter, true) + tail) +
           "\n";
    ++lines;
    // Stored so the next Show or Erase knows how far to move up, as the number of module rows can
    // differ between calls.
    fLines = lines;
    // Built as one string and flushed once, so the redraw is written in one piece.
    std::cerr << out << std::flush;
}

void TBusQualityLive::Erase()
{
    if (!fDraw || fLines == 0)
        return;
    // Moves up over the drawing and clears from there to the end of the screen, leaving the cursor
    // where the drawing began.
    std::cerr << "\033[" << fLines << "A\r\033[J" << std::flush;
    fLines = 0;
}
