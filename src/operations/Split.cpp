/*
 * Runs the split for one table row. Run checks the row, records the attempt in the session
 * history, shows the progress window and calls SendSplit. SendSplit connects, starts the boot
 * loader, sends the split and leaves the boot loader, pausing between the steps, then waits for
 * the modules to settle. Only a split that completes leads to a fresh scan of the table.
 */
#include "operations/Split.h"

#include "modulebus/uMBXComm.h"
#include "operations/ModuleScan.h"
#include "operations/RunSteps.h"
#include "session/ModuleTable.h"
#include "session/RunContext.h"
#include "session/SessionHistory.h"
#include "session/WorkflowTexts.h"

#include "platform/Platform.h"
#include "link/uCommSettings.h"
#include "modules/uMBXDevices.h"
#include "modules/uMBXHelper.h"

using namespace wfdetail;

TRunResult TSplit::Run(TRunContext& C)
{
    TMBXDevice* Device = fDevice;
    // A row no longer in the table, or with a NAD outside 0..MaxNAD, is refused before anything
    // changes: it gets no history entry and no status.
    if (!C.Table().Contains(Device) || Device->NAD() > mbx::MaxNAD || Device->NAD() < 0)
        return TRunResult::rrRefused;
    C.Table().ClearDetails();
    TSessionHistory::TScope record = C.History().SplitStarted(*Device);
    C.State().TransferRunning = true;
    C.Table().SetStatus(Device, TMBXStatus::isEmpty);
    C.MBXComm().SetNAD(Device->NAD());
    C.Table().SetStatus(Device, TMBXStatus::isSplitting);
    C.User().WaitCursor(true);
    C.User().ProgressShow("Splitting...", "Splitting MBX modules with NAD " + std::to_string(Device->NAD()) + "...",
                          true, false);
    const TRunResult sent = SendSplit(C);
    // A failed connection is recorded as neither done nor cancelled.
    record.SplitSent(sent == TRunResult::rrDone, sent == TRunResult::rrCancelled);
    // The disconnect, hiding the progress window and restoring the cursor happen for every
    // outcome, before the result is returned.
    C.MBXComm().Disconnect();
    C.User().ProgressHide();
    C.User().WaitCursor(false);
    if (sent != TRunResult::rrDone)
        return sent;
    // The fresh scan shows where the modules went.
    return TModuleScan::ScanTable(C);
}

TRunResult TSplit::SendSplit(TRunContext& C)
{
    TMBXDevice* Device = fDevice;
    if (!C.ConnectTo(Device->NAD())) {
        C.Table().SetDetail(Device, "connecting to the controller failed");
        C.Table().SetStatus(Device, TMBXStatus::isError);
        C.User().ShowMessage(wftext::ErrorConnecting, TMessageKind::mkInformation);
        return TRunResult::rrFailed;
    }
    C.MBXComm().MBX_StartBoot();
    DelayMs(SplitPauseMs);
    C.MBXComm().Split();
    DelayMs(SplitPauseMs);
    C.MBXComm().MBX_ExitBoot();
    // A false Pause is handled as a cancel. The split has already gone out, so the row is marked
    // cancelled with a hint to scan again, and Run skips its own scan.
    if (!C.Pause(SplitSettleMs)) {
        C.Table().SetDetail(Device, "split sent; cancelled before the modules had settled (scan again)");
        C.Table().SetStatus(Device, TMBXStatus::isCancelled);
        return TRunResult::rrCancelled;
    }
    return TRunResult::rrDone;
}
