#include "workflows/WorkflowsInternal.h"

#include "platform/Platform.h"

#include <algorithm>

using namespace wfdetail;

// ---- writing to modules ----

std::vector<TWorkflowSession::TSendRow> TWorkflowSession::CheckedRows() const
{
    std::vector<TSendRow> rows;
    for (TMBXDevice* d : fModules.List())
        if (Checked(d))
            rows.push_back({d, d->NewNAD()});
    return rows;
}

bool TWorkflowSession::NewNADsAreUnique(bool SendNewNAD) const
{
    return !SendNewNAD || NewNADsAreUnique(CheckedRows());
}

// Every pair of checked rows is compared, whatever their order in the table and whatever their
// current NADs (0 included), in both directions: a pair conflicts when both rows get the same new
// NAD, or when the new NAD of either row is the current NAD of the other. Pairs in which neither
// row gets a new NAD cannot conflict and are skipped.
bool TWorkflowSession::NewNADsAreUnique(const std::vector<TSendRow>& Rows) const
{
    for (size_t i = 0; i < Rows.size(); ++i)
        for (size_t j = i + 1; j < Rows.size(); ++j) {
            const TSendRow& a = Rows[i];
            const TSendRow& b = Rows[j];
            if (a.NewNAD == 0 && b.NewNAD == 0)
                continue;
            if (a.NewNAD != 0 && (a.NewNAD == b.NewNAD || a.NewNAD == b.Device->NAD()))
                return false;
            if (b.NewNAD != 0 && b.NewNAD == a.Device->NAD())
                return false;
        }
    return true;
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
        fUser.ShowMessage(wftext::DuplicatingNADs, TMessageKind::mkError);
        return TRunResult::rrRefused;
    }
    fSendInProgress = true;
    const TRunResult result = Guarded([&] { return DoSendToModules(Choices); });
    fSendInProgress = false;
    for (TMBXDevice* d : fModules.List())
        d->SetNewNAD(0);
    fUser.ModulesChanged();
    return result;
}

TRunResult TWorkflowSession::SendToModules(const TSendChoices& Choices)
{
    return Guarded([&] { return DoSendToModules(Choices); });
}

TRunResult TWorkflowSession::DoSendToModules(const TSendChoices& Choices)
{
    const bool fw = Choices.Firmware && fMBXFirmware;
    const bool cfg = Choices.Configuration && fMBXConfiguration;
    // What the run works on is fixed here: rows checked or new NADs typed while it runs change nothing.
    const std::vector<TSendRow> rows = CheckedRows();
    if (Choices.NewNAD) {
        if (!NewNADsAreUnique(rows)) {
            fUser.ShowMessage(wftext::DuplicatingNADs, TMessageKind::mkError);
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

    fUser.ProgressShow("Sending...", "Preparing...", true, false);
    TMemoryStream work;
    ResetStatuses();
    const int checkedRows = int(rows.size());
    int count = 0;
    bool anyFailed = false, anyCancelled = false;
    for (const TSendRow& row : rows) {
        const bool nadChoice = Choices.NewNAD && row.NewNAD != 0;
        if (!Contains(row.Device) || !(nadChoice || fw || cfg))
            continue;
        ++count;
        const TModuleOutcome out = SendOneModule(row, fw, cfg, Choices.NewNAD, count, checkedRows, work);
        anyFailed = anyFailed || (!out.Ok && !out.Canceled);
        anyCancelled = anyCancelled || out.Canceled;
        if (out.Canceled || out.EndRun)
            break;
    }
    fUser.ProgressHide();
    return anyCancelled ? TRunResult::rrCancelled : anyFailed ? TRunResult::rrFailed : TRunResult::rrDone;
}

namespace {
constexpr const char* SendTitle = "Sending...";
} // namespace

// One module of the run: boot loader, firmware, configuration, new NAD, firmware start, result.
// Each stage runs only while the stages before it went well; the first failure names the detail.
TWorkflowSession::TModuleOutcome TWorkflowSession::SendOneModule(const TSendRow& Row, bool Fw, bool Cfg,
                                                                 bool SendNewNAD, int Count, int CheckedRows,
                                                                 TMemoryStream& Work)
{
    TMBXDevice* dev = Row.Device;
    TModuleOutcome out;
    if (!ConnectTo(dev->NAD())) {
        SetDetail(dev, "connecting to the controller failed");
        SetModuleStatus(dev, TMBXStatus::isError);
        fUser.ShowMessage(wftext::ErrorConnecting, TMessageKind::mkInformation);
        out.EndRun = true;
        return out;
    }
    TModuleSend m{Row};
    m.NADChoice = SendNewNAD && Row.NewNAD != 0;
    m.Count = Count;
    m.CheckedRows = CheckedRows;
    m.Target = dev->NAD();
    m.Now = platform::Now();
    fUser.ProgressShow(SendTitle, "Starting bootloader...", true, false);
    EnterBootLoader(m);
    if (Fw && !SendFirmwareStage(m, Work)) {
        fMBXComm->Disconnect();
        out.Canceled = true; // the card id warning was declined
        return out;
    }
    if (Cfg)
        SendConfigurationStage(m, Work);
    fUser.WaitCursor(true);
    if (m.NADChoice && !Fw)
        SendNewNADStage(m, Work);
    StartFirmwareStage(m);
    FinishModule(m, Fw);
    fMBXComm->Disconnect();
    fUser.WaitCursor(false);
    out.Ok = m.Ok;
    out.Canceled = m.Canceled;
    return out;
}

void TWorkflowSession::EnterBootLoader(TModuleSend& M)
{
    if (!fMBXComm->MBX_StartBoot())
        Fail(M, "starting the boot loader failed");
    DelayMs(BootSettleMs);
    fMBXComm->SetNAD(M.Row.Device->NAD());
}

void TWorkflowSession::Fail(TModuleSend& M, const std::string& Stage)
{
    if (M.Ok)
        M.Failed = Stage;
    M.Ok = false;
}

// The transfer of one stage, its progress tied to the module's row.
bool TWorkflowSession::TransferStage(TModuleSend& M, TMemoryStream& Work, uint16_t Address)
{
    StartTransfer(M.Row.Device);
    const bool ok = fMBXComm->SendCode(&Work, Address, M.Canceled);
    EndTransfer();
    return ok;
}

bool TWorkflowSession::SendFirmwareStage(TModuleSend& M, TMemoryStream& Work)
{
    TMBXDevice* dev = M.Row.Device;
    if (int32_t(fMBXHeader.card_id) != dev->CardID() && !fUser.ConfirmWarning(wftext::CardIdWarning)) {
        SetDetail(dev, "card id warning declined; nothing written, the module waits in its boot loader");
        SetModuleStatus(dev, TMBXStatus::isCancelled);
        return false;
    }
    if (M.Ok && !fMBXComm->MBX_StartBoot())
        Fail(M, "starting the boot loader failed");
    DelayMs(BootSettleMs);
    // The image as this module gets it: its serial, the NAD it will run under, the transfer date.
    Work.Clear();
    Work.Write(fMBXFirmware->Memory(), fMBXFirmware->Size());
    TMBXHeader header;
    ReadMBXHeader(&Work, header);
    header.serial_number = uint32_t(dev->Serial());
    if (M.NADChoice)
        M.Target = M.Row.NewNAD;
    M.Now = platform::Now();
    WriteMBXHeader(&Work, header);
    UpdateMBXHeader(&Work, M.Target, M.Now);
    SetModuleStatus(dev, TMBXStatus::isSendingFirmware);
    fProgressPercentage = 0;
    fUser.ProgressShow(SendTitle, ModuleText("Sending firmware", M.Count, M.CheckedRows), true, false);
    if (M.Ok) {
        const bool ok = TransferStage(M, Work, 0);
        M.NADChanged = ok && M.Target != fMBXComm->NAD();
        if (!ok)
            Fail(M, M.Canceled ? "firmware transfer cancelled" : "firmware transfer failed");
    }
    return true;
}

void TWorkflowSession::SendConfigurationStage(TModuleSend& M, TMemoryStream& Work)
{
    Work.Clear();
    Work.Write(fMBXConfiguration->Memory(), fMBXConfiguration->Size());
    const uint8_t zero = 0; // the module reads its configuration up to this byte
    Work.Write(&zero, 1);
    SetModuleStatus(M.Row.Device, TMBXStatus::isSendingConfiguration);
    fProgressPercentage = 0;
    fUser.ProgressShow(SendTitle, ModuleText("Sending configuration", M.Count, M.CheckedRows), true, false);
    if (!M.Ok) {
        if (!M.Canceled)
            AddFailure(M.Failed, "configuration not sent");
        return;
    }
    if (!TransferStage(M, Work, ConfigurationAddress))
        Fail(M, M.Canceled ? "configuration transfer cancelled" : "configuration transfer failed");
}

void TWorkflowSession::SendNewNADStage(TModuleSend& M, TMemoryStream& Work)
{
    SetModuleStatus(M.Row.Device, TMBXStatus::isWritingNewNAD);
    fUser.ProgressShow(SendTitle, "Sending new nad...", true, false);
    Work.Clear();
    uint8_t field[4];
    PutBE32(field, uint32_t(M.Row.NewNAD) << 3);
    Work.Write(field, 4);
    // The module restarts under the new NAD only when the NAD field has been written.
    if (!M.Ok) {
        if (!M.Canceled)
            AddFailure(M.Failed, "new NAD not written");
        return;
    }
    M.Target = M.Row.NewNAD;
    M.NADChanged = TransferStage(M, Work, MBXNetworkAddressAddress);
    if (!M.NADChanged)
        Fail(M, M.Canceled ? "writing the new NAD cancelled" : "writing the new NAD failed");
}

// Leaves the boot loader (not after a cancel: the module then waits in it) and waits for the
// firmware to announce itself under the target NAD.
void TWorkflowSession::StartFirmwareStage(TModuleSend& M)
{
    SetModuleStatus(M.Row.Device, TMBXStatus::isStartingFirmware);
    fUser.ProgressShow(SendTitle, "Starting firmware...", true, false);
    fWaitCancelled = false;
    if (M.Canceled) {
        if (M.Failed.empty())
            M.Failed = "cancelled";
        return;
    }
    const bool left = fMBXComm->MBX_ExitBoot();
    if (left) {
        M.Started = WaitForFirmwareStart(M.Target, FirmwareStartTimeoutMs);
        // A cancel inside the wait ends it early; the firmware's start is then unknown.
        if (fWaitCancelled) {
            M.Canceled = true;
            AddFailure(M.Failed, "cancelled while waiting for the firmware to start");
        }
    }
    if (!M.Started && !M.Canceled && M.Failed.empty())
        M.Failed = left ? "the firmware did not start under NAD " + std::to_string(M.Target) + " within " +
                              std::to_string(FirmwareStartTimeoutMs) + " ms"
                        : "leaving the boot loader failed";
    M.Ok = M.Ok && M.Started;
}

void TWorkflowSession::FinishModule(TModuleSend& M, bool Fw)
{
    TMBXDevice* dev = M.Row.Device;
    if (M.NADChanged && M.Ok) {
        fMBXComm->SetNAD(M.Row.NewNAD);
        dev->SetNAD(M.Row.NewNAD);
        dev->SetNewNAD(0);
    }
    if (M.Ok) {
        dev->SetStatus(TMBXStatus::isOK);
        if (Fw) {
            dev->SetTransferDate(M.Now);
            dev->SetVersion(MBXVersionText(fMBXHeader.major, fMBXHeader.minor, fMBXHeader.release, fMBXHeader.build));
            dev->SetCardID(fMBXHeader.card_id);
        }
    } else {
        dev->SetStatus(M.Canceled ? TMBXStatus::isCancelled
                                  : !M.Started ? TMBXStatus::isNoFirmware : TMBXStatus::isError);
        if (M.Canceled && !fWaitCancelled)
            AddFailure(M.Failed, "the module waits in its boot loader");
        if (M.Started && M.Target != dev->NAD())
            AddFailure(M.Failed, "the module now runs under NAD " + std::to_string(M.Target));
        SetDetail(dev, M.Failed);
    }
    fUser.RowStatusChanged(*dev);
}

bool TWorkflowSession::WaitForFirmwareStart(int32_t NAD, int TimeoutMs)
{
    fWaitCancelled = false;
    fMBXComm->SetNAD(NAD);
    fMBXComm->SetMsgCounter(0);
    const int64_t start = platform::TickCount();
    int64_t reported = -ProgressEveryMs;
    for (;;) {
        const int64_t elapsed = platform::TickCount() - start;
        // Only an announcement heard during this wait proves that the firmware runs: the flag alone
        // may still hold what an earlier module, or this one before its boot loader, announced.
        const TNADEntry* e = fMBXComm->NADList().GetByNAD(NAD);
        if (e && e->TimeStamp() >= start && !e->BootLoaderActive() && !fMBXComm->BootLoaderActive())
            return true;
        if (elapsed >= TimeoutMs)
            return false;
        if (elapsed - reported >= ProgressEveryMs) {
            reported = elapsed;
            bool cancel = false;
            fUser.Progress(uint32_t(elapsed), uint32_t(std::max(TimeoutMs, 1)), cancel);
            if (cancel) {
                fWaitCancelled = true;
                return false;
            }
        }
        platform::SleepMs(2);
        platform::ProcessMessages();
    }
}

