#include "operations/SendRun.h"
#include "session/SessionInternal.h"

#include "platform/Platform.h"

#include <algorithm>

using namespace wfdetail;

// ---- writing to modules ----

std::vector<TWorkflowSession::TSendRow> TWorkflowSession::CheckedRows() const
{
    std::vector<TSendRow> rows;
    for (TMBXDevice* d : fModules.List())
        if (Checked(d))
            rows.push_back({d, d->NewNAD(), nullptr});
    return rows;
}

bool TWorkflowSession::NewNADsAreUnique(bool SendNewNAD) const
{
    return !SendNewNAD || NewNADsAreUnique(CheckedRows());
}

bool TWorkflowSession::NewNADsAreUnique(const std::vector<TSendRow>& Rows) const
{
    return NADConflicts(Rows).empty();
}

TRunResult TWorkflowSession::WriteNewNADs(const TSendChoices& Choices)
{
    if (fBusy)
        return TRunResult::rrRefused;
    const bool fw = Choices.Firmware && fMBXFirmware;
    const bool cfg = Choices.Configuration && fMBXConfiguration;
    const bool nad = Choices.NewNAD && CheckedModuleHasNewNAD();
    if (CheckedCount() == 0 || !(nad || fw || cfg))
        return TRunResult::rrRefused;
    if (!NewNADsAreUnique(Choices.NewNAD)) {
        fUser.ShowMessage(DuplicatingNADsText(CheckedRows()), TMessageKind::mkError);
        return TRunResult::rrRefused;
    }
    fSendInProgress = true;
    const TRunResult result = Guarded([&] { return DoSendToModules(Choices); }, "the send");
    fSendInProgress = false;
    for (TMBXDevice* d : fModules.List())
        d->SetNewNAD(0);
    fUser.ModulesChanged();
    return result;
}

TRunResult TWorkflowSession::SendToModules(const TSendChoices& Choices)
{
    return Guarded([&] { return DoSendToModules(Choices); }, "the send");
}

TRunResult TWorkflowSession::DoSendToModules(const TSendChoices& Choices)
{
    const bool fw = Choices.Firmware && fMBXFirmware;
    const bool cfg = Choices.Configuration && fMBXConfiguration;
    // What the run works on is fixed here: rows checked or new NADs typed while it runs change nothing.
    const std::vector<TSendRow> rows = CheckedRows();
    const std::vector<TMBXDevice*> targets = SendTargets(rows, fw, cfg, Choices.NewNAD);
    if (RefusedRows(targets))
        return TRunResult::rrRefused;
    if (Choices.NewNAD) {
        if (!NewNADsAreUnique(rows)) {
            fUser.ShowMessage(DuplicatingNADsText(rows), TMessageKind::mkError);
            return TRunResult::rrRefused;
        }
        for (const TSendRow& r : rows)
            if (r.NewNAD < 0 || r.NewNAD > mbx::MaxNAD) {
                fUser.ShowMessage("Invalid new NAD " + std::to_string(r.NewNAD) + " for " + ModuleName(*r.Device) +
                                  " (1.." + std::to_string(mbx::MaxNAD) + ").", TMessageKind::mkError);
                return TRunResult::rrRefused;
            }
    }
    if (cfg && fMBXConfiguration->Size() > MaxConfigurationSize)
        return TRunResult::rrRefused;
    if (fw && fMBXHeader.major < 3 && !fUser.ConfirmWarning(wftext::OldFirmwareWarning))
        return TRunResult::rrCancelled;

    const int parallel = EffectiveParallelSends();
    fUser.ProgressShow(SendTitle, "Preparing...", true, false);
    BeginRun(TRunKind::rkSend, targets);
    TSendRun run(*this, rows, fw, cfg, Choices.NewNAD, parallel);
    run.SetSkipIdenticalBlocks(fSkipIdenticalBlocks);
    const TRunResult result = run.Run();
    fRowPercentages.clear();
    fUser.ProgressHide();
    return result;
}

int MaxParallelSends(int BitRate)
{
    if (BitRate <= 0)
        return 1;
    // Frame lengths in bits: 67 + 8 per data byte, stuff bits left out.
    const auto bits = [](int DataBytes) { return 67 + 8 * DataBytes; };
    const int frames = mbx::MaxBlock / 8;
    const int64_t blockBits = bits(2) + frames * bits(8) // address and data frames
                              + bits(8)                  // acknowledgement
                              + bits(4) + frames * bits(8); // read-back request and answer
    const int64_t blockMs = std::max<int64_t>(1, (blockBits * 1000 + BitRate - 1) / BitRate);
    const int64_t fit = (TMBXBlockWriter::StorePauseMs + blockMs) / blockMs;
    return int(std::clamp<int64_t>(fit, 1, MaxParallelSendsLimit));
}

int TWorkflowSession::EffectiveParallelSends()
{
    const int limit = MaxParallelSends(fBusBitRate);
    if (fParallelSends <= limit)
        return std::max(1, fParallelSends);
    fUser.ShowMessage("Sending to at most " + std::to_string(limit) + " modules at once: a module bus of " +
                          std::to_string(fBusBitRate / 1000) + " kbit/s carries no more.",
                      TMessageKind::mkInformation);
    return limit;
}

bool TWorkflowSession::BootLoaderAnnounced(int32_t NAD, int64_t Since) const
{
    const TNADEntry* e = fMBXComm->NADList().GetByNAD(NAD);
    return e && e->TimeStamp() >= Since && e->BootLoaderActive();
}

bool TWorkflowSession::FirmwareAnnounced(int32_t NAD, int64_t Since) const
{
    const TNADEntry* e = fMBXComm->NADList().GetByNAD(NAD);
    return e && e->TimeStamp() >= Since && !e->BootLoaderActive() &&
           !(fMBXComm->NAD() == NAD && fMBXComm->BootLoaderActive());
}

void TWorkflowSession::SetRowPercentage(const TMBXDevice* Device, int32_t Percentage)
{
    auto [it, added] = fRowPercentages.try_emplace(Device, Percentage);
    if (!added && it->second == Percentage)
        return;
    it->second = Percentage;
    fUser.RowStatusChanged(*Device);
}

bool TWorkflowSession::WaitForFirmwareStart(int32_t NAD, int TimeoutMs)
{
    fWaitCancelled = false;
    fMBXComm->SetNAD(NAD);
    fMBXComm->SetMsgCounter(0);
    const int64_t start = platform::TickCount();
    int64_t reported = -ProgressEveryMs;
    int64_t exitBoot = start; // the caller has just sent it
    for (;;) {
        const int64_t now = platform::TickCount();
        // Only an announcement heard during this wait proves that the firmware runs: the flag alone
        // may still hold what an earlier module, or this one before its boot loader, announced.
        if (FirmwareAnnounced(NAD, start))
            return true;
        if (now - start >= TimeoutMs)
            return false;
        // Still in its boot loader a second after ExitBoot: that ExitBoot was lost on the way.
        if (now - exitBoot >= ExitBootRepeatMs && BootLoaderAnnounced(NAD, exitBoot)) {
            exitBoot = now;
            fMBXComm->MBX_ExitBoot();
        }
        if (now - start - reported >= ProgressEveryMs) {
            reported = now - start;
            bool cancel = false;
            fUser.Progress(uint32_t(reported), uint32_t(std::max(TimeoutMs, 1)), cancel);
            fWaitCancelled = fWaitCancelled || cancel;
        }
        platform::SleepMs(2);
        platform::ProcessMessages();
    }
}

// ---- the run: modules started in table order, up to fParallel at once, one loop for all ----

TSendRun::TSendRun(TWorkflowSession& Session, std::vector<TSendRow> Rows, bool Fw, bool Cfg, bool SendNewNAD,
                   int Parallel)
    : fS(Session), fRows(std::move(Rows)), fFw(Fw), fCfg(Cfg), fSendNewNAD(SendNewNAD),
      fParallel(std::max(1, Parallel)), fLoop(*Session.fMBXComm)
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
    while (!fStopStarting && int(fRunning.size()) < fParallel && StartNext()) {
    }
    if (fRunning.empty())
        return false;
    fLoop.Turn(MaxSleepMs);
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
    return fS.Contains(Row.Device) && (nadChoice || fFw || fCfg);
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
        if (!connected && !(connected = fS.ConnectTo(dev->NAD())))
            return;
        fS.fUser.ProgressShow(SendTitle, ModuleName(*dev) + ": reading its card information...", true, false);
        fS.ReadCardInfo(*dev);
        fS.fUser.RowStatusChanged(*dev);
    }
    if (connected)
        fS.fMBXComm->Disconnect();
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
        ReadMBXHeader(row.Firmware ? row.Firmware.get() : fS.fMBXFirmware.get(), header);
        if (!ConfirmCardId(dev, int32_t(header.card_id))) {
            fS.ReachRow(dev);
            fS.SetDetail(dev, "card id warning declined; nothing sent");
            fS.SetModuleStatus(dev, TMBXStatus::isCancelled);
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
    fS.fUser.ProgressShow(SendTitle, ModuleName(*Device) + ": card id " + std::to_string(Device->CardID()) +
                                         ", the firmware is for card id " + std::to_string(ImageCard),
                          true, false);
    if (!fS.fUser.ConfirmWarning(CardIdWarningText(*Device, ImageCard)))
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
        fS.ReachRow(row.Device);
        // The connection lives while modules are being written; the first one opens it.
        if (fRunning.empty() && !fS.ConnectTo(row.Device->NAD())) {
            const std::string reason = "connecting to the controller failed";
            fS.SetDetail(row.Device, reason);
            fS.SetModuleStatus(row.Device, TMBXStatus::isError);
            fS.fUser.ShowMessage(wftext::ErrorConnecting, TMessageKind::mkInformation);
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
        fRunning.push_back(std::make_unique<TModuleSendMachine>(fS, *this, row, fCount));
        fS.fHistory->SendStarted(row.Device, row.NewNAD, fFw, fCfg, fSendNewNAD);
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
        fS.fHistory->SendEnded(m.Device(), m.ConfirmedVersion());
        if (!m.ConfirmedVersion().empty())
            fS.fRunReport.ConfirmedVersions[m.Device()] = m.ConfirmedVersion();
        if (fOnEnded)
            fOnEnded(m);
        fLoop.Remove(&m);
        fRunning.erase(fRunning.begin() + std::ptrdiff_t(i));
        ++fDone;
    }
    if (fRunning.empty())
        fS.fMBXComm->Disconnect();
}

void TSendRun::Stage(const std::string& Text)
{
    if (Single())
        fS.fUser.ProgressShow(SendTitle, Text, true, false);
}

bool TSendRun::CancelPoint(TModuleSendMachine& Machine, uint32_t Position, uint32_t Max)
{
    fS.SetRowPercentage(Machine.Device(), Machine.Percentage());
    if (Single()) {
        bool cancel = false;
        fS.fUser.Progress(Position, Max, cancel);
        fCancelRequested = fCancelRequested || cancel;
    }
    fStopStarting = fStopStarting || fCancelRequested;
    return fCancelRequested;
}

bool TSendRun::CancelRequested()
{
    if (Single() && !fCancelRequested) {
        bool cancel = false;
        fS.fUser.Progress(0, 1, cancel); // the bar stands at the start of the module's stage
        fCancelRequested = cancel;
    }
    fStopStarting = fStopStarting || fCancelRequested;
    return fCancelRequested;
}

void TSendRun::WaitPoint(uint32_t Elapsed, uint32_t Max)
{
    if (Single()) {
        bool cancel = false;
        fS.fUser.Progress(Elapsed, Max, cancel);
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
        fS.fUser.ProgressShow(SendTitle, text, true, false);
    }
    bool cancel = false;
    fS.fUser.Progress(uint32_t(position), uint32_t(std::max<size_t>(1, fRows.size()) * 100), cancel);
    if (cancel) {
        fCancelRequested = true;
        fStopStarting = true;
    }
}
