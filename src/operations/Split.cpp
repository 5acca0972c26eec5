#include "session/SessionInternal.h"

#include "platform/Platform.h"

using namespace wfdetail;

// ---- split ----

TRunResult TWorkflowSession::SplitModule(TMBXDevice* Device)
{
    return Guarded([&] { return DoSplitModule(Device); }, "the split");
}

TRunResult TWorkflowSession::DoSplitModule(TMBXDevice* Device)
{
    if (!Contains(Device) || Device->NAD() > mbx::MaxNAD || Device->NAD() < 0)
        return TRunResult::rrRefused;
    fDetails.clear();
    TSessionHistory::TScope record = fHistory->SplitStarted(*Device);
    fTransferRunning = true;
    SetModuleStatus(Device, TMBXStatus::isEmpty);
    fMBXComm->SetNAD(Device->NAD());
    SetModuleStatus(Device, TMBXStatus::isSplitting);
    fUser.WaitCursor(true);
    fUser.ProgressShow("Splitting...", "Splitting MBX modules with NAD " + std::to_string(Device->NAD()) + "...",
                       true, false);
    const TRunResult sent = SendSplit(Device);
    record.SplitSent(sent == TRunResult::rrDone, sent == TRunResult::rrCancelled);
    fMBXComm->Disconnect();
    fUser.ProgressHide();
    fUser.WaitCursor(false);
    if (sent != TRunResult::rrDone)
        return sent;
    // The fresh scan shows where the modules went.
    return DoScanMBXDevices();
}

TRunResult TWorkflowSession::SendSplit(TMBXDevice* Device)
{
    if (!ConnectTo(Device->NAD())) {
        SetDetail(Device, "connecting to the controller failed");
        SetModuleStatus(Device, TMBXStatus::isError);
        fUser.ShowMessage(wftext::ErrorConnecting, TMessageKind::mkInformation);
        return TRunResult::rrFailed;
    }
    fMBXComm->MBX_StartBoot();
    DelayMs(SplitPauseMs);
    fMBXComm->Split();
    DelayMs(SplitPauseMs);
    fMBXComm->MBX_ExitBoot();
    if (!Pause(SplitSettleMs)) {
        SetDetail(Device, "split sent; cancelled before the modules had settled (scan again)");
        SetModuleStatus(Device, TMBXStatus::isCancelled);
        return TRunResult::rrCancelled;
    }
    return TRunResult::rrDone;
}
