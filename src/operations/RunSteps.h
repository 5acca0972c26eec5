// What the operations share: pacing constants, texts that name a module or a step, and the wait
// for a module's firmware to start after its boot loader.
#pragma once

#include <cstdint>
#include <string>

class TMBXCommunicator;
class TMBXDevice;
class TRunContext;

inline constexpr int FirmwareStartTimeoutMs = 5000;

namespace wfdetail {

inline constexpr int CardInfoAttempts = 5;
inline constexpr int BootSettleMs = 200;   // after StartBoot, before the first transfer
inline constexpr int SplitPauseMs = 500;
inline constexpr int SplitSettleMs = 5000; // modules choose their new NADs meanwhile
inline constexpr int ProgressEveryMs = 50; // how often a wait reports progress
// A module still announcing its boot loader this long after ExitBoot did not hear it.
inline constexpr int ExitBootRepeatMs = 1000;

// "module NAD 5"
std::string ModuleName(const TMBXDevice& Device);
// "Sending firmware (module 2 of 3)..."
std::string ModuleText(const char* What, int Count, int CheckedRows);
// Appends Text to Failed, "; " between two stages.
void AddFailure(std::string& Failed, const std::string& Text);

} // namespace wfdetail

// An announcement heard since Since says that the firmware, not the boot loader, runs under NAD.
bool FirmwareAnnounced(TMBXCommunicator& Comm, int32_t NAD, int64_t Since);
// An announcement heard since Since says that the boot loader still runs under NAD.
bool BootLoaderAnnounced(TMBXCommunicator& Comm, int32_t NAD, int64_t Since);
// Waits until the module announces under NAD that its firmware (not its boot loader) runs; an
// announcement counts only when heard after the wait began. While the module still announces its
// boot loader, ExitBoot is sent again every ExitBootRepeatMs. A cancel through Progress is noted
// (the run state's WaitCancelled) but does not cut the wait short: it writes nothing, and its end
// tells whether the module runs.
bool WaitForFirmwareStart(TRunContext& Context, int32_t NAD, int TimeoutMs);

// Leaves the boot loader and waits for the firmware; false when it did not start. A cancel during
// the wait ends the run after this module (Canceled), whose row still shows whether its firmware
// runs. What went wrong is added to Failed.
bool StartFirmwareAfterRead(TRunContext& C, TMBXDevice* Device, std::string& Failed, bool& Canceled);

// How one module's part of a run ended.
struct TModuleOutcome {
    bool Ok = false;
    bool Canceled = false;
    bool EndRun = false;
};
