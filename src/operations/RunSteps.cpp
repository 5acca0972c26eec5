/*
 * Builds the texts that name a module, a step or a string of failures, and waits for a module to
 * leave its boot loader. The two announcement checks read the communicator's NAD list entry for
 * one NAD and count it only when its time stamp is at or after a given tick. WaitForFirmwareStart
 * polls them every 2 ms, resending ExitBoot while the boot loader is still heard.
 * StartFirmwareAfterRead sends the first ExitBoot, runs that wait, and writes the result into the
 * row's status, Failed and Canceled.
 */
#include "operations/RunSteps.h"

#include "modulebus/uMBXComm.h"
#include "modules/uMBXDevices.h"
#include "platform/Platform.h"
#include "session/RunContext.h"
#include "session/WorkflowUser.h"
#include "link/uCommSettings.h"
#include "modules/uMBXHelper.h"

#include <algorithm>

using namespace wfdetail;

std::string wfdetail::ModuleName(const TMBXDevice& Device)
{
    return "module NAD " + std::to_string(Device.NAD());
}

std::string wfdetail::ModuleText(const char* What, int Count, int CheckedRows)
{
    return std::string(What) + " (module " + std::to_string(Count) + " of " + std::to_string(CheckedRows) + ")...";
}

void wfdetail::AddFailure(std::string& Failed, const std::string& Text)
{
    // An empty Failed gets no separator, so "a" then "b" gives "a; b".
    Failed += (Failed.empty() ? "" : "; ") + Text;
}

bool FirmwareAnnounced(TMBXCommunicator& Comm, int32_t NAD, int64_t Since)
{
    const TNADEntry* e = Comm.NADList().GetByNAD(NAD);
    // A fresh firmware announcement still does not count while the communicator itself is on that
    // NAD and reports its boot loader active.
    return e && e->TimeStamp() >= Since && !e->BootLoaderActive() &&
           !(Comm.NAD() == NAD && Comm.BootLoaderActive());
}

bool BootLoaderAnnounced(TMBXCommunicator& Comm, int32_t NAD, int64_t Since)
{
    const TNADEntry* e = Comm.NADList().GetByNAD(NAD);
    return e && e->TimeStamp() >= Since && e->BootLoaderActive();
}

bool WaitForFirmwareStart(TRunContext& Context, int32_t NAD, int TimeoutMs)
{
    TMBXCommunicator& comm = Context.MBXComm();
    bool& cancelled = Context.State().WaitCancelled;
    cancelled = false;
    comm.SetNAD(NAD);
    comm.SetMsgCounter(0);
    const int64_t start = platform::TickCount();
    // Starting at minus one period makes the first pass report at once: 0 - (-50) = 50 reaches
    // ProgressEveryMs.
    int64_t reported = -ProgressEveryMs;
    int64_t exitBoot = start; // the caller has just sent it
    for (;;) {
        const int64_t now = platform::TickCount();
        // Only an announcement heard during this wait proves that the firmware runs: the flag alone
        // may still hold what an earlier module, or this one before its boot loader, announced.
        if (FirmwareAnnounced(comm, NAD, start))
            return true;
        if (now - start >= TimeoutMs)
            return false;
        // Still in its boot loader a second after ExitBoot: that ExitBoot was lost on the way.
        if (now - exitBoot >= ExitBootRepeatMs && BootLoaderAnnounced(comm, NAD, exitBoot)) {
            exitBoot = now;
            comm.MBX_ExitBoot();
        }
        if (now - start - reported >= ProgressEveryMs) {
            reported = now - start;
            bool cancel = false;
            // The maximum is kept at 1 or more, so a zero timeout never gives the progress bar a
            // maximum of 0.
            Context.User().Progress(uint32_t(reported), uint32_t(std::max(TimeoutMs, 1)), cancel);
            cancelled = cancelled || cancel;
        }
        // Each pass yields 2 ms and handles pending platform messages before polling again.
        platform::SleepMs(2);
        platform::ProcessMessages();
    }
}

bool StartFirmwareAfterRead(TRunContext& C, TMBXDevice* Device, std::string& Failed, bool& Canceled)
{
    // This is cleared here as well because a failed MBX_ExitBoot skips the wait, and a cancel from
    // an earlier wait would otherwise be counted for this module.
    C.State().WaitCancelled = false;
    const bool started = C.MBXComm().MBX_ExitBoot() && WaitForFirmwareStart(C, C.MBXComm().NAD(), FirmwareStartTimeoutMs);
    if (!started) {
        AddFailure(Failed, "the firmware did not start within " + std::to_string(FirmwareStartTimeoutMs) + " ms");
        Device->SetStatus(TMBXStatus::isNoFirmware);
    }
    if (C.State().WaitCancelled) {
        Canceled = true;
        AddFailure(Failed, "cancelled while the firmware was starting; no further module read");
    }
    C.User().RowStatusChanged(*Device);
    return started;
}
