/*
 * Runs the module scan in four scopes that nest. ScanTable clears and sorts the session table
 * around ScanModules, which runs Detect and then runs ReadCardInfos only when detection finished
 * and heard modules. Detect points the link at the chosen controller and lets the module
 * communicator listen for the detection time. It then fills the table from the collected NAD list,
 * judging each module's message count against TMBXScanLimits. ReadCardInfos reads each module's
 * card information with the communicator's timer off, reporting progress per module and stopping
 * on the user's cancel.
 */
#include "operations/ModuleScan.h"

#include "operations/RunSteps.h"
#include "session/RunContext.h"
#include "session/WorkflowTexts.h"

#include "link/uCommSettings.h"
#include "platform/Platform.h"
#include "modulebus/uMBXComm.h"
#include "modules/uMBXDevices.h"
#include "modules/uMBXHelper.h"

#include <algorithm>

using namespace wfdetail;

namespace {
constexpr const char* CardInfoTitle = "Scanning MBX devices";
}

TMBXScanLimits TMBXScanLimits::For(int32_t DetectionMs)
{
    TMBXScanLimits l;
    // Example with halves to even: 1250 ms gives Expected 2 (2.5), Upper 1 and Lower 0 (0.4); a
    // negative time counts as 0 and gives zeros.
    l.Expected = int32_t(RoundHalfEven(std::max<int32_t>(DetectionMs, 0), 500));
    l.Upper = int32_t(RoundHalfEven(l.Expected, 2));
    l.Lower = int32_t(RoundHalfEven(l.Expected, 5));
    return l;
}


// ---- module scan ----

TRunResult TModuleScan::Run(TRunContext& C)
{
    switch (fScope) {
    case TScope::Table: return ScanTable(C);
    case TScope::Modules: return ScanModules(C);
    case TScope::Detection: return Detect(C);
    case TScope::CardInfos: return ReadCardInfos(C);
    }
    // Reached only for a scope value outside the enum.
    return TRunResult::rrRefused;
}

TRunResult TModuleScan::ScanTable(TRunContext& C)
{
    TModuleTable& table = C.Table();
    table.Clear();
    platform::ProcessMessages();
    const TRunResult result = ScanModules(C);
    table.Sorting().SetAscending(true);
    // Sorted ascending by NAD after the scan, whatever its result.
    table.Sort(mcNAD, table.Sorting().SortBy(mcNAD), false);
    C.MBXComm().Disconnect();
    table.UpdateChecks();
    return result;
}

TRunResult TModuleScan::ScanModules(TRunContext& C)
{
    const TRunResult result = Detect(C);
    if (result != TRunResult::rrDone || C.Table().Modules().Count() == 0)
        return result;
    return ReadCardInfos(C);
}

TRunResult TModuleScan::Detect(TRunContext& C)
{
    // With no controller chosen, nothing is touched and the scan is refused.
    if (C.Korvo() < 0)
        return TRunResult::rrRefused;
    C.Comm().SetKorvoNAD(C.Korvo());
    C.Comm().SetKorvoIP(C.KorvoIP());
    // One start of the tunnel towards the new target (its start pings the controller), then idle.
    C.MBXComm().Disconnect();
    C.MBXComm().Connect();
    C.MBXComm().Disconnect();
    const TMBXScanLimits limits = TMBXScanLimits::For(C.Settings().TimeoutMBXDetection);
    platform::ProcessMessages();

    if (!C.MBXComm().Connect()) {
        C.MBXComm().Disconnect();
        C.User().ShowMessage(wftext::ErrorConnecting, TMessageKind::mkInformation);
        return TRunResult::rrFailed;
    }
    // A negative detection time waits 0 ms; a false result from the wait ends the scan as
    // cancelled, and the table keeps its rows.
    const bool heardAll = C.User().DetectionWait(C.MBXComm(), std::max<int32_t>(C.Settings().TimeoutMBXDetection, 0));
    C.MBXComm().Disconnect();
    if (!heardAll)
        return TRunResult::rrCancelled;
    AddHeardModules(C, limits);
    if (C.MBXComm().NADListFlooded())
        C.User().ShowMessage(wftext::BusFlooded, TMessageKind::mkInformation);
    return TRunResult::rrDone;
}

void TModuleScan::AddHeardModules(TRunContext& C, const TMBXScanLimits& Limits)
{
    // Rows of an earlier detection are dropped; only modules heard this time are listed.
    C.Table().ClearRows();
    TNADList& heard = C.MBXComm().NADList();
    for (int i = 0; i < heard.Count(); ++i) {
        const TNADEntry* e = heard[i];
        auto d = std::make_unique<TMBXDevice>(e->NAD());
        d->SetStatus(TMBXStatus::isOK);
        if (e->BootLoaderActive()) {
            d->SetBootloaderActive(true);
            d->SetStatus(TMBXStatus::isBootActive);
        }
        d->SetMessageCount(e->MsgCount());
        d->SetCardID(e->CardID());
        // Status is set in rising priority: OK, then boot active, then unreliable, then duplicate;
        // a module that is both unreliable and duplicate shows as duplicate.
        d->SetDuplicate(Limits.IsDuplicate(d->MessageCount()));
        if (Limits.IsUnreliable(d->MessageCount()))
            d->SetStatus(TMBXStatus::isUnreliable);
        if (d->Duplicate())
            d->SetStatus(TMBXStatus::isDuplicate);
        C.Table().AddRow(std::move(d));
    }
    C.User().ModulesChanged();
}

namespace {
// Ends the card reading whatever way it leaves: collection back on, link down, cursor and progress back.
struct TCardReadingEnd {
    TMBXCommunicator& Comm;
    IWorkflowUser& User;
    ~TCardReadingEnd()
    {
        Comm.SetTimerEnabled(true);
        Comm.Disconnect();
        User.ProgressHide();
        User.WaitCursor(false);
    }
};
} // namespace

TRunResult TModuleScan::ReadCardInfos(TRunContext& C)
{
    C.User().WaitCursor(true);
    C.User().ProgressShow(CardInfoTitle, "Reading card info...", true, false);
    // The guard is created only after a successful connect, so this path restores cursor and
    // progress by hand and leaves the communicator's timer untouched.
    if (!C.MBXComm().Connect()) {
        C.MBXComm().Disconnect();
        C.User().ProgressHide();
        C.User().WaitCursor(false);
        C.User().ShowMessage(wftext::ErrorConnecting, TMessageKind::mkInformation);
        return TRunResult::rrFailed;
    }
    TCardReadingEnd end{C.MBXComm(), C.User()};
    // Turned off only after the guard exists, so every return, an exception included, turns it
    // back on.
    C.MBXComm().SetTimerEnabled(false);
    // The row pointers are copied once, so the loop runs over the modules present when reading
    // began.
    const std::vector<TMBXDevice*> rows = C.Table().Modules().List();
    const int n = int(rows.size());
    for (int i = 0; i < n; ++i)
        if (!ReadCardInfoStep(C, *rows[size_t(i)], i, n))
            return TRunResult::rrCancelled;
    return TRunResult::rrDone;
}

// The cancel is asked before and after the module, so that a click while its answers were awaited
// ends the reading at once.
bool TModuleScan::ReadCardInfoStep(TRunContext& C, TMBXDevice& Device, int Index, int Count)
{
    bool cancel = false;
    C.User().ProgressShow(CardInfoTitle,
                          "Reading card info (" + std::to_string(Index + 1) + " of " + std::to_string(Count) + ")...",
                          true, false);
    // Example for 3 modules: the second shows 33 before and 67 after its read, the third 67 and
    // 100.
    C.User().Progress(uint32_t(RoundHalfEven(int64_t(Index) * 100, Count)), 100, cancel);
    if (cancel)
        return false;
    ReadCardInfo(C.MBXComm(), Device);
    C.User().RowStatusChanged(Device);
    C.User().Progress(uint32_t(RoundHalfEven(int64_t(Index + 1) * 100, Count)), 100, cancel);
    return !cancel;
}

bool TModuleScan::ReadCardInfo(TMBXCommunicator& Comm, TMBXDevice& Device)
{
    if (Device.NAD() < 0 || Device.NAD() > mbx::MaxNAD)
        return false;
    Comm.SetNAD(Device.NAD());
    uint16_t read = 0;
    // Retries until the card id read matches the one heard during detection or CardInfoAttempts
    // run out; a mismatching read retries without changing the status.
    for (int attempts = 0; int32_t(read) != Device.CardID() && attempts < CardInfoAttempts; ++attempts) {
        uint8_t buffer[mbx::MaxBlock] = {};
        if (Comm.CardInfo(buffer)) {
            read = GetBE16(buffer);
            if (int32_t(read) == Device.CardID())
                Device.LoadFromBytes(std::span<const uint8_t>(buffer, MBXCardInfoSize));
        } else if (Device.Status() != TMBXStatus::isDuplicate && Device.Status() != TMBXStatus::isBootActive) {
            Device.SetStatus(TMBXStatus::isUnreliable);
        }
    }
    return int32_t(read) == Device.CardID();
}

