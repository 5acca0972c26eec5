/*
 * Gives an operation the session's shared parts for one run: the bus, the module table, the user
 * and the run state. Transfers are bracketed by StartTransfer and EndTransfer, which install and
 * remove the bus progress handler; Pause and that handler report progress and pass the user's
 * cancel back.
 */
#include "session/RunContext.h"

#include "modulebus/uMBXComm.h"
#include "platform/Platform.h"
#include "session/WorkflowUser.h"

namespace {
constexpr int kProgressEveryMs = 50; // how often a wait reports progress
}

TCommunicator& TRunContext::Comm()
{
    return f.MBXComm.OBusMBXTunneller().Comm();
}

void TRunContext::BeginRun(TRunKind Kind, const std::vector<TMBXDevice*>& Rows, const std::string& Folder)
{
    f.State.TransferRunning = true;
    f.Table.BeginRun(Kind, Rows, Folder);
}

bool TRunContext::RefusedRows(const std::vector<TMBXDevice*>& Rows)
{
    // Stops at the first refused row with a single message; an empty list is never refused.
    for (const TMBXDevice* d : Rows) {
        const std::string why = ModuleRefusal(*d);
        if (!why.empty()) {
            f.User.ShowMessage("Module NAD " + std::to_string(d->NAD()) + ": " + why + ". Nothing was done.",
                               TMessageKind::mkError);
            return true;
        }
    }
    return false;
}

void TRunContext::StartTransfer(TMBXDevice* Device)
{
    f.Table.StartProgress(Device);
    TParts parts = f; // the handler outlives a context that was copied for one call
    f.MBXComm.SetOnProgress([parts](uint32_t Progress, uint32_t ProgressMax, bool& Cancel) {
        TRunContext(parts).TransferProgress(Progress, ProgressMax, Cancel);
    });
}

void TRunContext::TransferProgress(uint32_t Progress, uint32_t ProgressMax, bool& Cancel)
{
    f.User.Progress(Progress, ProgressMax, Cancel);
    // A transfer reporting a maximum of 0 shows 100 %, with no scaling by zero.
    f.Table.SetProgress(ProgressMax > 0 ? int32_t(platform::ScaleRoundHalfEven(Progress, ProgressMax, 100)) : 100);
}

void TRunContext::EndTransfer()
{
    f.MBXComm.SetOnProgress(nullptr);
    f.Table.EndProgress();
}

bool TRunContext::Pause(int Ms)
{
    const int64_t start = platform::TickCount();
    // Starting one interval back makes the first pass report at 0 ms; with Ms 200, reports go out
    // about every 50 ms, and a cancel returns false at once.
    int64_t reported = -kProgressEveryMs;
    for (;;) {
        const int64_t elapsed = platform::TickCount() - start;
        if (elapsed >= Ms)
            return true;
        if (elapsed - reported >= kProgressEveryMs) {
            reported = elapsed;
            bool cancel = false;
            f.User.Progress(uint32_t(elapsed), uint32_t(Ms), cancel);
            if (cancel)
                return false;
        }
        platform::SleepMs(1);
        platform::ProcessMessages();
    }
}

bool TRunContext::ConnectTo(int32_t NAD)
{
    f.MBXComm.SetNAD(NAD);
    // Any open connection is dropped so Connect starts anew for the set NAD; after a failed
    // Connect it is dropped again before false is returned.
    f.MBXComm.Disconnect();
    if (f.MBXComm.Connect())
        return true;
    f.MBXComm.Disconnect();
    return false;
}
