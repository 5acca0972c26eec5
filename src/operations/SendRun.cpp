#include "operations/SendRun.h"

#include "modulebus/uMBXComm.h"
#include "operations/ModuleScan.h"
#include "operations/RunSteps.h"
#include "operations/Send.h"
#include "platform/Platform.h"
#include "session/LoadedFiles.h"
#include "session/SessionHistory.h"
#include "session/WorkflowTexts.h"
#include "session/WorkflowUser.h"
#include "link/uCommSettings.h"
#include "modules/uMBXDevices.h"
#include "modules/uMBXHelper.h"

#include <algorithm>

using namespace wfdetail;

// ---- the run: modules started in table order, up to fParallel at once, one loop for all ----

TSendRun::TSendRun(const TRunContext& Context, std::vector<TSendRow> Rows, bool Fw, bool Cfg, bool SendNewNAD,
                   int Parallel)
    : fC(Context), fRows(std::move(Rows)), fFw(Fw), fCfg(Cfg), fSendNewNAD(SendNewNAD),
      fParallel(std::max(1, Parallel)), fLoop(fC.MBXComm())
{
}

TRunResult TSendRun::Run()
{
    if (fFw)
        ReadMissingCardInfo();
    if (!Single() && !ConfirmCardIds())
        return TRunResult::rrCancelled;
    while (Turn(1)) {
    }
    return Result();
}

bool TSendRun::Turn(int MaxSleepMs)
{
    StartDue();
    return Step(MaxSleepMs);
}

void TSendRun::StartDue()
{
    while (!fStopStarting && int(fRunning.size()) < fParallel && StartNext()) {
    }
}

bool TSendRun::Step(int MaxSleepMs, bool PumpEvents)
{
    if (fRunning.empty())
        return false;
    fLoop.Turn(MaxSleepMs, PumpEvents);
    CollectFinished();
    if (!Single())
        ReportRun();
    return true;
}

TRunResult TSendRun::Result() const
{
    const bool cancelled = fAnyCancelled || (fCancelRequested && WorkLeft());
    return cancelled ? TRunResult::rrCancelled : fAnyFailed ? TRunResult::rrFailed : TRunResult::rrDone;
}

bool TSendRun::HasWork(const TSendRow& Row) const
{
    const bool nadChoice = fSendNewNAD && Row.NewNAD != 0;
    return fC.Table().Contains(Row.Device) && (nadChoice || fFw || fCfg);
}

// Rows the run did not reach.
bool TSendRun::WorkLeft() const
{
    return std::any_of(fRows.begin() + std::ptrdiff_t(fNext), fRows.end(),
                       [this](const TSendRow& Row) { return HasWork(Row); });
}

// A firmware write puts the module's own serial into the image's header. A module whose card
// information did not answer during the scan is asked once more before any module enters its boot
// loader; one that still does not answer is not written (its machine refuses it).
void TSendRun::ReadMissingCardInfo()
{
    bool connected = false;
    for (const TSendRow& row : fRows) {
        TMBXDevice* dev = row.Device;
        if (!HasWork(row) || dev->CardInfoKnown())
            continue;
        if (!connected && !(connected = fC.ConnectTo(dev->NAD())))
            return;
        fC.User().ProgressShow(SendTitle, ModuleName(*dev) + ": reading its card information...", true, false);
        TModuleScan::ReadCardInfo(fC.MBXComm(), *dev);
        fC.User().RowStatusChanged(*dev);
    }
    if (connected)
        fC.MBXComm().Disconnect();
}

// With several modules at once every card id question comes before any module enters its boot
// loader: an open question would hold the other modules mid-transfer. A declined question ends the
// run before anything is sent to any module.
bool TSendRun::ConfirmCardIds()
{
    for (const TSendRow& row : fRows) {
        TMBXDevice* dev = row.Device;
        if (!fFw || !HasWork(row) || !dev->CardInfoKnown())
            continue;
        TMBXHeader header;
        ReadMBXHeader(row.Firmware ? row.Firmware.get() : fC.Files().Firmware(), header);
        if (!ConfirmCardId(dev, int32_t(header.card_id))) {
            fC.Table().ReachRow(dev);
            fC.Table().SetDetail(dev, "card id warning declined; nothing sent");
            fC.Table().SetStatus(dev, TMBXStatus::isCancelled);
            return false;
        }
    }
    return true;
}

// The progress window names the module asked about. The question comes before the module's boot
// loader is started, so that a No leaves it running its firmware.
bool TSendRun::ConfirmCardId(const TMBXDevice* Device, int32_t ImageCard)
{
    if (Device->CardID() == ImageCard || fCardIdAccepted.count(Device) > 0)
        return true;
    fC.User().ProgressShow(SendTitle,
                           ModuleName(*Device) + ": card id " + std::to_string(Device->CardID()) +
                               ", the firmware is for card id " + std::to_string(ImageCard),
                           true, false);
    if (!fC.User().ConfirmWarning(CardIdWarningText(*Device, ImageCard)))
        return false;
    fCardIdAccepted.insert(Device);
    return true;
}

int32_t TSendRun::Percentage(const TMBXDevice* Device) const
{
    for (const auto& m : fRunning)
        if (m->Device() == Device)
            return m->Percentage();
    return -1;
}

// A row whose NAD a running module answers under waits until that module is done: two
// conversations with one NAD at once would take each other's answers.
bool TSendRun::MayStart(const TSendRow& Row) const
{
    for (const auto& m : fRunning)
        if (m->Uses(Row.Device->NAD()) || (fSendNewNAD && Row.NewNAD != 0 && m->Uses(Row.NewNAD)))
            return false;
    return true;
}

// Starts the next row that has something to do; false when none may start now.
bool TSendRun::StartNext()
{
    while (fNext < fRows.size()) {
        const TSendRow& row = fRows[fNext];
        if (!HasWork(row)) {
            ++fNext;
            continue;
        }
        if (!MayStart(row) || (fStartGate && !fStartGate(row)))
            return false;
        ++fNext;
        ++fCount;
        fC.Table().ReachRow(row.Device);
        // The connection lives while modules are being written; the first one opens it.
        if (fRunning.empty() && !fC.ConnectTo(row.Device->NAD())) {
            const std::string reason = "connecting to the controller failed";
            fC.Table().SetDetail(row.Device, reason);
            fC.Table().SetStatus(row.Device, TMBXStatus::isError);
            fC.User().ShowMessage(wftext::ErrorConnecting, TMessageKind::mkInformation);
            fAnyFailed = true;
            fStopStarting = true;
            // Nothing starts after this, so the rows still waiting will not run either: whoever
            // counts modules (the plant update) hears of each of them, or it would wait for ever.
            if (fOnNotRun)
                for (size_t i = fNext - 1; i < fRows.size(); ++i)
                    if (i == fNext - 1 || HasWork(fRows[i]))
                        fOnNotRun(fRows[i], reason);
            return false;
        }
        fRunning.push_back(std::make_unique<TModuleSendMachine>(fC, *this, row, fCount));
        fC.History().SendStarted(row.Device, row.NewNAD, fFw, fCfg, fSendNewNAD);
        fLoop.Add(fRunning.back().get());
        if (fOnStarted)
            fOnStarted(*fRunning.back());
        return true;
    }
    return false;
}

void TSendRun::CollectFinished()
{
    for (size_t i = 0; i < fRunning.size();) {
        TModuleSendMachine& m = *fRunning[i];
        if (!m.Done()) {
            ++i;
            continue;
        }
        const auto& out = m.Outcome();
        fAnyFailed = fAnyFailed || (!out.Ok && !out.Canceled);
        fAnyCancelled = fAnyCancelled || out.Canceled;
        fStopStarting = fStopStarting || out.Canceled || out.EndRun;
        fC.History().SendEnded(m.Device(), m.ConfirmedVersion());
        if (!m.ConfirmedVersion().empty())
            fC.Table().Report().ConfirmedVersions[m.Device()] = m.ConfirmedVersion();
        if (fOnEnded)
            fOnEnded(m);
        fLoop.Remove(&m);
        fRunning.erase(fRunning.begin() + std::ptrdiff_t(i));
        ++fDone;
    }
    if (fRunning.empty())
        fC.MBXComm().Disconnect();
}

void TSendRun::Stage(const std::string& Text)
{
    if (Single())
        fC.User().ProgressShow(SendTitle, Text, true, false);
}

bool TSendRun::CancelPoint(TModuleSendMachine& Machine, uint32_t Position, uint32_t Max)
{
    fC.Table().SetRowPercentage(Machine.Device(), Machine.Percentage());
    if (Single()) {
        bool cancel = false;
        fC.User().Progress(Position, Max, cancel);
        fCancelRequested = fCancelRequested || cancel;
    }
    fStopStarting = fStopStarting || fCancelRequested;
    return fCancelRequested;
}

bool TSendRun::CancelRequested()
{
    if (Single() && !fCancelRequested) {
        bool cancel = false;
        fC.User().Progress(0, 1, cancel); // the bar stands at the start of the module's stage
        fCancelRequested = cancel;
    }
    fStopStarting = fStopStarting || fCancelRequested;
    return fCancelRequested;
}

void TSendRun::WaitPoint(uint32_t Elapsed, uint32_t Max)
{
    if (Single()) {
        bool cancel = false;
        fC.User().Progress(Elapsed, Max, cancel);
        fCancelRequested = fCancelRequested || cancel;
    }
    fStopStarting = fStopStarting || fCancelRequested;
}

// With several modules at once the progress window counts modules, and its bar moves with the
// blocks of all of them. A cancel asked for here reaches every running module at its next
// block or attempt.
void TSendRun::ReportRun()
{
    const int64_t now = platform::TickCount();
    if (now - fLastReport < ProgressEveryMs)
        return;
    fLastReport = now;
    int running = 0;
    int64_t position = int64_t(fDone) * 100;
    for (const auto& m : fRunning) {
        ++running;
        position += m->Percentage();
    }
    const int left = std::max(0, int(fRows.size()) - fDone - running);
    const std::string text = "Sending to modules: " + std::to_string(fDone) + " done, " +
                             std::to_string(running) + " running, " + std::to_string(left) + " left";
    if (text != fShownText) {
        fShownText = text;
        fC.User().ProgressShow(SendTitle, text, true, false);
    }
    bool cancel = false;
    fC.User().Progress(uint32_t(position), uint32_t(std::max<size_t>(1, fRows.size()) * 100), cancel);
    if (cancel) {
        fCancelRequested = true;
        fStopStarting = true;
    }
}
