/*
 * Finds the MBX modules on the bus behind the chosen controller and reads each one's card info
 * into the session's module table. Detection comes first: the tunnel is connected, DetectionWait
 * lets the communicator's timers collect the heard NADs until the detection timeout, and
 * AddHeardModules turns that heard list into rows, with message counts judged against limits from
 * TMBXScanLimits. DoReadCardInfos then connects again with the timer off and asks each row's
 * module in turn. DoScanMBXDevices adds clearing the table beforehand and sorting it by NAD
 * afterwards. The public entry points only wrap the Do methods in Guarded.
 */
#include "workflows/WorkflowsInternal.h"

#include "platform/Platform.h"

#include <algorithm>

using namespace wfdetail;

namespace {
constexpr const char* CardInfoTitle = "Scanning MBX devices";
}

// ---- free helpers ----

int64_t RoundHalfEven(int64_t Num, int64_t Den)
{
    // A divisor of zero or less yields 0 instead of dividing by zero or flipping the sign.
    if (Den <= 0)
        return 0;
    const bool negative = Num < 0;
    // The magnitude is formed in unsigned arithmetic as -(Num+1)+1, so the most negative int64 is
    // not negated in signed arithmetic.
    const uint64_t n = negative ? uint64_t(-(Num + 1)) + 1 : uint64_t(Num);
    const uint64_t d = uint64_t(Den);
    uint64_t q = n / d;
    const uint64_t r = n % d;
    // Halves go to the even neighbour: 7/2 gives q 3, r 1, 2r == d and q odd, so 4; 5/2 stays 2;
    // 8/5 has 2r 6 > 5, so 2. A negative input mirrors this, so -7/2 gives -4.
    if (2 * r > d || (2 * r == d && (q & 1)))
        ++q;
    return negative ? -int64_t(q) : int64_t(q);
}

TMBXScanLimits TMBXScanLimits::For(int32_t DetectionMs)
{
    TMBXScanLimits l;
    // Expected is the detection time in 500 ms units, Upper half of it, Lower a fifth, each
    // rounded half to even: 3000 ms gives 6, 3 and 1; 1250 ms gives 2, 1 and 0. A negative time
    // counts as 0.
    l.Expected = int32_t(RoundHalfEven(std::max<int32_t>(DetectionMs, 0), 500));
    l.Upper = int32_t(RoundHalfEven(l.Expected, 2));
    l.Lower = int32_t(RoundHalfEven(l.Expected, 5));
    return l;
}


// ---- module scan ----

bool IWorkflowUser::DetectionWait(TMBXCommunicator& Comm, int32_t TotalWaitMs)
{
    ProgressShow("Scanning", "Scanning MBX modules...", true, false);
    bool cancel = false;
    // Starting one period back makes the first pass report at once.
    int64_t reported = -ProgressEveryMs;
    const int64_t total = std::max<int32_t>(TotalWaitMs, 0);
    for (;;) {
        // Time runs from the communicator's connection start, not from this call, so the wait ends
        // TotalWaitMs after the Connect that began the listening.
        const int64_t elapsed = platform::TickCount() - Comm.ConnectionStartTime();
        if (elapsed >= total)
            break;
        if (elapsed - reported >= ProgressEveryMs) {
            reported = elapsed;
            // Percent of the wait: 1500 ms of 3000 gives 50; the divisor is held at 1 or more.
            Progress(uint32_t(RoundHalfEven(elapsed * 100, std::max<int64_t>(total, 1))), 100, cancel);
            if (cancel)
                break;
        }
        // Nothing here needs the millisecond: the listening is done by the communicator's timers,
        // which wake this wait when they fall due.
        const int64_t next = std::min(total, reported + ProgressEveryMs) - elapsed;
        // At least 1 ms, so the loop never turns without waiting.
        platform::ProcessMessagesWaiting(int(std::max<int64_t>(next, 1)));
    }
    ProgressHide();
    // False only after the user cancelled.
    return !cancel;
}

TRunResult TWorkflowSession::ScanMBXDevices()
{
    return Guarded([&] { return DoScanMBXDevices(); }, "the module scan");
}

TRunResult TWorkflowSession::ScanMBXModules()
{
    return Guarded([&] { return DoScanMBXModules(); }, "the module scan");
}

TRunResult TWorkflowSession::DetectMBXModules()
{
    return Guarded([&] { return DoDetectMBXModules(); }, "the module scan");
}

TRunResult TWorkflowSession::ReadCardInfos()
{
    return Guarded([&] { return DoReadCardInfos(); }, "the module scan");
}

TRunResult TWorkflowSession::DoScanMBXDevices()
{
    // The table is emptied and shown empty before the scan starts.
    ClearModuleTable();
    platform::ProcessMessages();
    const TRunResult result = DoScanMBXModules();
    fModuleSort.SetAscending(true);
    // The comparison's sign follows what SortBy returns for the NAD column.
    const int sign = fModuleSort.SortBy(mcNAD) ? 1 : -1;
    fModules.Sort([sign](const TMBXDevice* a, const TMBXDevice* b) { return sign * CompareModules(*a, *b, mcNAD); });
    fMBXComm->Disconnect();
    UpdateModuleChecks();
    return result;
}

TRunResult TWorkflowSession::DoScanMBXModules()
{
    const TRunResult result = DoDetectMBXModules();
    // Card infos are read only after a finished detection that heard at least one module.
    if (result != TRunResult::rrDone || fModules.Count() == 0)
        return result;
    return DoReadCardInfos();
}

TRunResult TWorkflowSession::DoDetectMBXModules()
{
    // Refused when no controller is chosen or it is no longer in the controller list.
    if (fChosenKorvo < 0 || !fKorvoList->GetByNAD(fChosenKorvo))
        return TRunResult::rrRefused;
    Comm().SetKorvoNAD(fChosenKorvo);
    Comm().SetKorvoIP(fChosenKorvoIP);
    // One start of the tunnel towards the new target (its start pings the controller), then idle.
    fMBXComm->Disconnect();
    fMBXComm->Connect();
    fMBXComm->Disconnect();
    const TMBXScanLimits limits = TMBXScanLimits::For(fCommSettings.TimeoutMBXDetection);
    platform::ProcessMessages();

    // This Connect starts the listening that DetectionWait measures from ConnectionStartTime.
    if (!fMBXComm->Connect()) {
        fMBXComm->Disconnect();
        fUser.ShowMessage(wftext::ErrorConnecting, TMessageKind::mkInformation);
        return TRunResult::rrFailed;
    }
    const bool heardAll = fUser.DetectionWait(*fMBXComm, std::max<int32_t>(fCommSettings.TimeoutMBXDetection, 0));
    fMBXComm->Disconnect();
    // A cancelled wait returns before AddHeardModules, so the table is not rebuilt.
    if (!heardAll)
        return TRunResult::rrCancelled;
    AddHeardModules(limits);
    // A flooded NAD list only adds a notice; the modules heard are still added and the result
    // stays rrDone.
    if (fMBXComm->NADListFlooded())
        fUser.ShowMessage(wftext::BusFlooded, TMessageKind::mkInformation);
    return TRunResult::rrDone;
}

void TWorkflowSession::AddHeardModules(const TMBXScanLimits& Limits)
{
    fModules.Clear();
    // fRowStates is keyed by device pointer, so it is cleared together with the rows.
    fRowStates.clear();
    fDetails.clear();
    TNADList& heard = fMBXComm->NADList();
    for (int i = 0; i < heard.Count(); ++i) {
        const TNADEntry* e = heard[i];
        auto* d = new TMBXDevice(e->NAD());
        d->SetStatus(TMBXStatus::isOK);
        if (e->BootLoaderActive()) {
            d->SetBootloaderActive(true);
            d->SetStatus(TMBXStatus::isBootActive);
        }
        d->SetMessageCount(e->MsgCount());
        d->SetCardID(e->CardID());
        // Later statuses override earlier ones: duplicate over unreliable over bootloader over OK,
        // so a bootloader module with a duplicate count ends isDuplicate.
        d->SetDuplicate(Limits.IsDuplicate(d->MessageCount()));
        if (Limits.IsUnreliable(d->MessageCount()))
            d->SetStatus(TMBXStatus::isUnreliable);
        if (d->Duplicate())
            d->SetStatus(TMBXStatus::isDuplicate);
        fModules.Add(d);
        fRowStates[d] = {};
    }
    fUser.ModulesChanged();
}

namespace {
// Ends the card reading whatever way it leaves: collection back on, link down, cursor and progress back.
struct TCardReadingEnd {
    TMBXCommunicator& Comm;
    IWorkflowUser& User;
    // Runs on every return after a successful Connect, cancellation included, so the timer is
    // never left off.
    ~TCardReadingEnd()
    {
        Comm.SetTimerEnabled(true);
        Comm.Disconnect();
        User.ProgressHide();
        User.WaitCursor(false);
    }
};
} // namespace

TRunResult TWorkflowSession::DoReadCardInfos()
{
    fUser.WaitCursor(true);
    fUser.ProgressShow(CardInfoTitle, "Reading card info...", true, false);
    // The guard does not exist yet here, so the cleanup is done by hand.
    if (!fMBXComm->Connect()) {
        fMBXComm->Disconnect();
        fUser.ProgressHide();
        fUser.WaitCursor(false);
        fUser.ShowMessage(wftext::ErrorConnecting, TMessageKind::mkInformation);
        return TRunResult::rrFailed;
    }
    TCardReadingEnd end{*fMBXComm, fUser};
    // The communicator's timer is kept off while card infos are requested; the guard turns it back
    // on.
    fMBXComm->SetTimerEnabled(false);
    const std::vector<TMBXDevice*> rows = fModules.List();
    const int n = int(rows.size());
    for (int i = 0; i < n; ++i)
        if (!ReadCardInfoStep(*rows[size_t(i)], i, n))
            return TRunResult::rrCancelled;
    return TRunResult::rrDone;
}

// The cancel is asked before and after the module, so that a click while its answers were awaited
// ends the reading at once.
bool TWorkflowSession::ReadCardInfoStep(TMBXDevice& Device, int Index, int Count)
{
    bool cancel = false;
    fUser.ProgressShow(CardInfoTitle,
                       "Reading card info (" + std::to_string(Index + 1) + " of " + std::to_string(Count) + ")...",
                       true, false);
    // Progress before and after the module: the second of four modules reports 25, then 50.
    fUser.Progress(uint32_t(RoundHalfEven(int64_t(Index) * 100, Count)), 100, cancel);
    if (cancel)
        return false;
    ReadCardInfo(Device);
    fUser.RowStatusChanged(Device);
    fUser.Progress(uint32_t(RoundHalfEven(int64_t(Index + 1) * 100, Count)), 100, cancel);
    return !cancel;
}

bool TWorkflowSession::ReadCardInfo(TMBXDevice& Device)
{
    // A NAD outside 0..MaxNAD gets no request and counts as not read.
    if (Device.NAD() < 0 || Device.NAD() > mbx::MaxNAD)
        return false;
    fMBXComm->SetNAD(Device.NAD());
    uint16_t read = 0;
    // Asks up to CardInfoAttempts times, stopping early once the card ID read matches the one
    // heard during detection.
    for (int attempts = 0; int32_t(read) != Device.CardID() && attempts < CardInfoAttempts; ++attempts) {
        uint8_t buffer[mbx::MaxBlock] = {};
        if (fMBXComm->CardInfo(buffer)) {
            // The answer's first two bytes hold the card ID, big-endian.
            read = GetBE16(buffer);
            // Only an answer whose ID matches is loaded; a different ID leads to another attempt.
            if (int32_t(read) == Device.CardID())
                Device.LoadFromBytes(std::span<const uint8_t>(buffer, MBXCardInfoSize));
        } else if (Device.Status() != TMBXStatus::isDuplicate && Device.Status() != TMBXStatus::isBootActive) {
            // A failed request marks the module unreliable, unless it is already a duplicate or in
            // its bootloader, whose statuses stay.
            Device.SetStatus(TMBXStatus::isUnreliable);
        }
    }
    return int32_t(read) == Device.CardID();
}

