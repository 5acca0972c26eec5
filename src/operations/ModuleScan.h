// The module scan: listening behind the chosen controller to the modules' announcements, one row
// per NAD heard judged duplicate or unreliable by its announcement count, then every row's card
// information.
#pragma once

#include "session/Operation.h"

#include <cstdint>

class TMBXCommunicator;
class TMBXDevice;

// Announcement counts that judge a module heard during DetectionMs (one announcement per 500 ms).
struct TMBXScanLimits {
    int32_t Expected = 0; // round(T / 500)
    int32_t Upper = 0;    // round(Expected / 2)
    int32_t Lower = 0;    // round(Expected / 5)
    static TMBXScanLimits For(int32_t DetectionMs);
    bool IsDuplicate(int32_t MessageCount) const { return MessageCount > Expected + Upper; }
    bool IsUnreliable(int32_t MessageCount) const { return MessageCount < Expected - Lower; }
};

class TModuleScan : public IOperation {
public:
    enum class TScope : uint8_t {
        Table,     // the "Scan MBX" command: detection, card information, rows ascending by NAD, checks
        Modules,   // detection then card information (the table is not sorted)
        Detection, // the rows heard, no card information
        CardInfos, // card information of the rows there are
    };
    explicit TModuleScan(TScope Scope = TScope::Table) : fScope(Scope) {}
    const char* Name() const override { return "the module scan"; }
    TRunResult Run(TRunContext& C) override;

    // rrFailed with "Error connecting to Korvo." when the controller cannot be reached; rrCancelled
    // leaves the table empty.
    static TRunResult ScanTable(TRunContext& C);
    static TRunResult ScanModules(TRunContext& C);
    // Listens the run's TimeoutMBXDetection ms to the announcements and builds one row per NAD heard.
    static TRunResult Detect(TRunContext& C);
    // Card information of every row in table order (cancel keeps what was read).
    static TRunResult ReadCardInfos(TRunContext& C);
    // Up to five card-information requests, an answer taken only when its card id is the announced
    // one. The communicator must be connected.
    static bool ReadCardInfo(TMBXCommunicator& Comm, TMBXDevice& Device);
    // The rows of the NADs heard since the communicator connected, judged by Limits.
    static void AddHeardModules(TRunContext& C, const TMBXScanLimits& Limits);

private:
    // Reads one row's card information; false when the user cancelled meanwhile.
    static bool ReadCardInfoStep(TRunContext& C, TMBXDevice& Device, int Index, int Count);

    TScope fScope;
};
