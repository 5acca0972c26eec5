// korvombx's picture of the bus-quality measurement: the same figures, lamps and thresholds as the
// Bus quality window, as text. While the measurement runs on a terminal, one line per module and a
// summary line are redrawn in place at the end of every cycle.
#pragma once

#include "operations/BusQualityMeter.h"

#include <string>

// One module: NAD, card name, quality bar, percentage, lamp, bus-error bit. Colour: the lamp's
// name in its colour (terminal escape codes).
std::string BusQualityModuleLine(const TBusTestNodeData& Row, bool Colour);
// The average CAN quality, the Ethernet quality with its lamp, the Ethernet speed.
std::string BusQualitySummaryLine(const TBusQualityMeter& Meter, bool Colour);

// The figures when the measurement has ended: a table of the modules and three summary lines, or
// one JSON document with the same figures. Error: why the figures are no measurement of the bus
// (the controller never answered); the JSON document carries it, or null.
void PrintBusQualityResult(const TBusQualityMeter& Meter, int32_t Controller, bool Json,
                           const std::string& Error = {});

class TBusQualityLive {
public:
    // Draw: standard error is a terminal and progress is wanted; otherwise nothing is written.
    explicit TBusQualityLive(bool Draw) : fDraw(Draw) {}
    ~TBusQualityLive() { Erase(); }
    TBusQualityLive(const TBusQualityLive&) = delete;
    TBusQualityLive& operator=(const TBusQualityLive&) = delete;

    bool Drawing() const { return fDraw; }
    // Draws (or redraws over the last drawing) the module lines and the summary.
    void Show(const TBusQualityMeter& Meter, int Cycle, int SecondsLeft);
    // Removes the drawing, leaving the cursor where it began.
    void Erase();

private:
    bool fDraw;
    int fLines = 0;
};
