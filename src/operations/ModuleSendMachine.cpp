#include "operations/ModuleSendMachine.h"

#include "modulebus/uMBXComm.h"
#include "operations/RunSteps.h"
#include "operations/SendRun.h"
#include "session/LoadedFiles.h"
#include "session/RunContext.h"
#include "session/SessionHistory.h"
#include "session/WorkflowUser.h"

#include "platform/Platform.h"
#include "modules/uMBXDevices.h"
#include "modules/uMBXHelper.h"

#include <climits>

using namespace wfdetail;

namespace {
constexpr int BootEntryMs = 500; // the module needs this long to enter its boot loader
constexpr int StartPollMs = 2;   // how often the firmware's start is looked for
} // namespace

TModuleSendMachine::TModuleSendMachine(TRunContext& Context, TSendRun& Run, const TSendRow& Row, int Count)
    : fC(Context), fRun(Run), fM(Row), fOwnNAD(Row.Device->NAD())
{
    fM.NADChoice = Run.SendNewNAD() && Row.NewNAD != 0;
    fM.Count = Count;
    fM.CheckedRows = Run.CheckedRows();
    fM.Target = fOwnNAD;
    fM.Now = platform::Now();
    if (Run.Firmware())
        ReadMBXHeader(&Image(), fImageHeader);
}

const TMemoryStream& TModuleSendMachine::Image() const
{
    return fM.Row.Firmware ? *fM.Row.Firmware : *fC.Files().Firmware();
}

// Only the firmware may skip blocks that the module already holds; its header is always written,
// since it carries this module's serial, NAD and transfer date.
TMBXBlockWriter::TOptions TModuleSendMachine::WriterOptions(TTransfer Kind) const
{
    TMBXBlockWriter::TOptions options = TMBXBlockWriter::Standard(fC.MBXComm());
    if (Kind == TTransfer::Firmware && fRun.SkipIdenticalBlocks()) {
        options.SkipIdentical = true;
        options.AlwaysWriteFrom = MBXHeaderOffset;
        options.AlwaysWriteTo = MBXHeaderOffset + MBXHeaderSize - 1;
    }
    return options;
}

int64_t TModuleSendMachine::WaitThen(int Ms, TStage Next)
{
    fStage = Next;
    fWaitUntil = platform::TickCount() + Ms;
    return fWaitUntil;
}

int64_t TModuleSendMachine::Step(int64_t Now)
{
    if (Now < fWaitUntil)
        return fWaitUntil;
    switch (fStage) {
    case TStage::Boot: return StartBootLoader();
    case TStage::BootEntered: return BootLoaderEntered();
    case TStage::FirmwareBoot: return RestartBootLoader();
    case TStage::FirmwareBootEntered: return StartFirmware();
    case TStage::Transfer: return RunTransfer(Now);
    case TStage::ExitBoot: return LeaveBootLoader();
    case TStage::AwaitStart: return AwaitFirmware(Now);
    case TStage::Confirm: return RunConfirm(Now);
    case TStage::Done: break;
    }
    return INT64_MAX;
}

bool TModuleSendMachine::Offer(const TPCANMsg& Msg, int64_t Now)
{
    if (fStage == TStage::Confirm)
        return fReader && fReader->Offer(Msg, Now);
    return fStage == TStage::Transfer && fWriter && fWriter->Offer(Msg, Now);
}

void TModuleSendMachine::Fail(const std::string& Stage)
{
    if (fM.Ok)
        fM.Failed = Stage;
    fM.Ok = false;
}

// Before anything goes to the module: a firmware write needs the serial the module reported (the
// header carries it), and a card id warning the user declines leaves the module running its firmware.
int64_t TModuleSendMachine::StartBootLoader()
{
    if (fRun.CancelRequested())
        return StopCancelled();
    if (fRun.Firmware()) {
        if (!Device()->CardInfoKnown())
            return EndUnsent(TMBXStatus::isError, "card information unknown (serial not read): scan again", false);
        if (!fRun.ConfirmCardId(Device(), int32_t(fImageHeader.card_id)))
            return EndUnsent(TMBXStatus::isCancelled, "card id warning declined; nothing sent", true);
    }
    fRun.Stage("Starting bootloader...");
    fBootStarted = true;
    const bool sent = fC.MBXComm().SendFrameTo(fOwnNAD, mbx::StartBoot, nullptr, 0);
    if (!sent)
        Fail("starting the boot loader failed");
    return WaitThen((sent ? BootEntryMs : 0) + BootSettleMs, TStage::BootEntered);
}

int64_t TModuleSendMachine::BootLoaderEntered()
{
    if (fRun.CancelRequested())
        return StopCancelled();
    fC.MBXComm().SetNAD(fOwnNAD);
    if (fRun.Firmware()) {
        fStage = TStage::FirmwareBoot;
        return platform::TickCount();
    }
    return fRun.Configuration() ? StartConfiguration() : AfterConfiguration();
}

// The boot loader is started a second time before the firmware, as it always has been.
int64_t TModuleSendMachine::RestartBootLoader()
{
    bool sent = false;
    if (fM.Ok) {
        sent = fC.MBXComm().SendFrameTo(fOwnNAD, mbx::StartBoot, nullptr, 0);
        if (!sent)
            Fail("starting the boot loader failed");
    }
    return WaitThen((sent ? BootEntryMs : 0) + BootSettleMs, TStage::FirmwareBootEntered);
}

int64_t TModuleSendMachine::EndUnsent(TMBXStatus Status, const std::string& Detail, bool EndRun)
{
    TMBXDevice* dev = Device();
    fM.Ok = false;
    fM.Canceled = Status == TMBXStatus::isCancelled;
    fC.Table().SetDetail(dev, Detail);
    fC.Table().SetStatus(dev, Status);
    fOutcome.Canceled = fM.Canceled;
    fOutcome.EndRun = EndRun;
    fStage = TStage::Done;
    return INT64_MAX;
}

// The image as this module gets it: its serial, the NAD it will run under, the transfer date.
int64_t TModuleSendMachine::StartFirmware()
{
    if (fRun.CancelRequested())
        return StopCancelled();
    TMBXDevice* dev = Device();
    TMemoryStream work;
    work.Write(Image().Memory(), Image().Size());
    TMBXHeader header;
    ReadMBXHeader(&work, header);
    fWrittenSerial = uint32_t(dev->Serial());
    header.serial_number = fWrittenSerial;
    if (fM.NADChoice)
        fM.Target = fM.Row.NewNAD;
    fM.Now = platform::Now();
    WriteMBXHeader(&work, header);
    UpdateMBXHeader(&work, fM.Target, fM.Now);
    fC.Table().SetStatus(dev, TMBXStatus::isSendingFirmware);
    fRun.Stage(ModuleText("Sending firmware", fM.Count, fM.CheckedRows));
    if (!fM.Ok)
        return fRun.Configuration() ? StartConfiguration() : AfterConfiguration();
    return StartTransfer(TTransfer::Firmware, work, 0);
}

int64_t TModuleSendMachine::StartConfiguration()
{
    TMemoryStream work;
    work.Write(fC.Files().Configuration()->Memory(), fC.Files().Configuration()->Size());
    const uint8_t zero = 0; // the module reads its configuration up to this byte
    work.Write(&zero, 1);
    fC.Table().SetStatus(Device(), TMBXStatus::isSendingConfiguration);
    fRun.Stage(ModuleText("Sending configuration", fM.Count, fM.CheckedRows));
    if (!fM.Ok) {
        if (!fM.Canceled)
            AddFailure(fM.Failed, "configuration not sent");
        return AfterConfiguration();
    }
    return StartTransfer(TTransfer::Configuration, work, ConfigurationAddress);
}

int64_t TModuleSendMachine::AfterConfiguration()
{
    fC.User().WaitCursor(true);
    fCursor = true;
    if (fM.NADChoice && !fRun.Firmware())
        return StartNewNAD();
    fStage = TStage::ExitBoot;
    return platform::TickCount();
}

// The module restarts under the new NAD only when the NAD field has been written.
int64_t TModuleSendMachine::StartNewNAD()
{
    fC.Table().SetStatus(Device(), TMBXStatus::isWritingNewNAD);
    fRun.Stage("Sending new nad...");
    TMemoryStream work;
    uint8_t field[4];
    PutBE32(field, uint32_t(fM.Row.NewNAD) << 3);
    work.Write(field, 4);
    if (!fM.Ok) {
        if (!fM.Canceled)
            AddFailure(fM.Failed, "new NAD not written");
        fStage = TStage::ExitBoot;
        return platform::TickCount();
    }
    fM.Target = fM.Row.NewNAD;
    return StartTransfer(TTransfer::NewNAD, work, MBXNetworkAddressAddress);
}

int64_t TModuleSendMachine::StartTransfer(TTransfer Kind, const TMemoryStream& Bytes, uint16_t Address)
{
    fTransfer = Kind;
    fPercentage = 0;
    fC.Table().SetRowPercentage(Device(), 0);
    const uint8_t* bytes = Bytes.Memory();
    fWriter = std::make_unique<TMBXBlockWriter>(
        fC.MBXComm(), fOwnNAD, std::vector<uint8_t>(bytes, bytes + Bytes.Size()), Address,
        WriterOptions(Kind),
        [this](uint32_t Position, uint32_t Max) { return CancelPoint(Position, Max); });
    fStage = TStage::Transfer;
    return platform::TickCount();
}

bool TModuleSendMachine::CancelPoint(uint32_t Position, uint32_t Max)
{
    fPercentage = Max > 0 ? int32_t(platform::ScaleRoundHalfEven(Position, Max, 100)) : 100;
    return fRun.CancelPoint(*this, Position, Max);
}

int64_t TModuleSendMachine::RunTransfer(int64_t Now)
{
    const int64_t due = fWriter->Step(Now);
    if (!fWriter->Done())
        return due;
    const bool ok = fWriter->Ok();
    fM.Canceled = fWriter->Canceled();
    if (!ok && !fM.Canceled)
        TransferFailed(fTransfer == TTransfer::Firmware        ? "firmware transfer"
                       : fTransfer == TTransfer::Configuration ? "configuration transfer"
                                                               : "writing the new NAD",
                       *fWriter);
    fBlocksSent += fWriter->BlocksBegun();
    fC.History().TransferEnded(Device(), *fWriter);
    fBlocksWritten += fWriter->BlocksWritten();
    fBlocksSkipped += fWriter->BlocksSkipped();
    fRetries += fWriter->Retries();
    fWriter.reset();
    return TransferEnded(ok);
}

int64_t TModuleSendMachine::TransferEnded(bool Ok)
{
    switch (fTransfer) {
    case TTransfer::Firmware:
        fM.NADChanged = Ok && fM.Target != fOwnNAD;
        if (!Ok && fM.Canceled)
            Fail("firmware transfer cancelled");
        return fRun.Configuration() ? StartConfiguration() : AfterConfiguration();
    case TTransfer::Configuration:
        if (!Ok && fM.Canceled)
            Fail("configuration transfer cancelled");
        return AfterConfiguration();
    case TTransfer::NewNAD:
        fM.NADChanged = Ok;
        if (!Ok && fM.Canceled)
            Fail("writing the new NAD cancelled");
        break;
    }
    fStage = TStage::ExitBoot;
    return platform::TickCount();
}

// Leaves the boot loader (not after a cancel: the module then waits in it) and waits for the
// firmware to announce itself under the target NAD.
int64_t TModuleSendMachine::LeaveBootLoader()
{
    fC.Table().SetStatus(Device(), TMBXStatus::isStartingFirmware);
    fRun.Stage("Starting firmware...");
    if (fM.Canceled) {
        if (fM.Failed.empty())
            fM.Failed = "cancelled";
        FinishModule();
        return INT64_MAX;
    }
    fLastExitBoot = platform::TickCount();
    if (!fC.MBXComm().SendFrameTo(fOwnNAD, mbx::ExitBoot, nullptr, 0))
        return FirmwareStartEnded(false);
    if (fRun.Single()) {
        fC.MBXComm().SetNAD(fM.Target);
        fC.MBXComm().SetMsgCounter(0);
    }
    fStartWaitBegan = platform::TickCount();
    fLastReport = fStartWaitBegan - ProgressEveryMs;
    fStage = TStage::AwaitStart;
    return fStartWaitBegan;
}

int64_t TModuleSendMachine::AwaitFirmware(int64_t Now)
{
    const int64_t elapsed = Now - fStartWaitBegan;
    // Only an announcement heard during this wait proves that the firmware runs.
    if (FirmwareAnnounced(fC.MBXComm(), fM.Target, fStartWaitBegan)) {
        fM.Started = true;
        return fRun.Firmware() && fM.Ok ? StartConfirm() : FirmwareStartEnded(true);
    }
    if (elapsed >= FirmwareStartTimeoutMs)
        return FirmwareStartEnded(true);
    RepeatExitBoot(Now);
    if (Now - fLastReport >= ProgressEveryMs) {
        fLastReport = Now;
        // A cancel here stops the run, not this wait: nothing is written any more, and only its end
        // tells under which NAD and in which state the module is.
        fRun.WaitPoint(uint32_t(elapsed), uint32_t(FirmwareStartTimeoutMs));
    }
    return Now + StartPollMs;
}

// One lost datagram must not leave a sound module in its boot loader: while it still announces the
// boot loader a second after ExitBoot, ExitBoot goes again.
void TModuleSendMachine::RepeatExitBoot(int64_t Now)
{
    if (Now - fLastExitBoot < ExitBootRepeatMs || !BootLoaderAnnounced(fC.MBXComm(), fOwnNAD, fLastExitBoot))
        return;
    fLastExitBoot = Now;
    fC.MBXComm().SendFrameTo(fOwnNAD, mbx::ExitBoot, nullptr, 0);
}

// A cancel before this module's next stage: nothing more is sent to it, and it stays where it is.
int64_t TModuleSendMachine::StopCancelled()
{
    fM.Ok = false;
    fM.Canceled = true;
    if (fM.Failed.empty())
        fM.Failed = "cancelled";
    FinishModule();
    return INT64_MAX;
}

// Whether the boot loader was started and whether any block went in, for a cancelled module.
std::string TModuleSendMachine::CancelledState() const
{
    const std::string sent = fBlocksSent == 0 ? "nothing written"
                                              : std::to_string(fBlocksSent) + (fBlocksSent == 1 ? " block" : " blocks") +
                                                    " sent";
    return sent + (fBootStarted ? "; the module waits in its boot loader" : "; its boot loader was not started");
}

// The firmware announced itself: what the module now reports is read back, so that the version it
// runs is the module's word, not the file's. Reading writes nothing, so a cancel lets it finish.
int64_t TModuleSendMachine::StartConfirm()
{
    fReader = std::make_unique<TMBXCardInfoReader>(fC.MBXComm(), fM.Target, CardInfoAttempts,
                                                   fC.Settings().TimeoutMBXInfo);
    fStage = TStage::Confirm;
    return platform::TickCount();
}

int64_t TModuleSendMachine::RunConfirm(int64_t Now)
{
    const int64_t due = fReader->Step(Now);
    if (!fReader->Done())
        return due;
    ConfirmEnded(*fReader);
    fReader.reset();
    return FirmwareStartEnded(true);
}

void TModuleSendMachine::ConfirmEnded(const TMBXCardInfoReader& Reader)
{
    if (!Reader.Ok()) {
        fVersionUnconfirmed = true;
        return;
    }
    const uint8_t* info = Reader.Info().data();
    const TMBXHeader& h = fImageHeader;
    const int32_t card = GetBE16(info);
    const uint32_t serial = GetBE32(info + 8);
    const std::string runs = MBXVersionText(info[4], info[5], info[6], info[7]);
    const std::string written = MBXVersionText(h.major, h.minor, h.release, h.build);
    if (card != int32_t(h.card_id))
        Fail("the module reports card " + CardIdToName(card) + " after writing " + CardIdToName(int32_t(h.card_id)));
    else if (serial != fWrittenSerial)
        Fail("the module reports serial " + std::to_string(serial) + " after writing serial " +
             std::to_string(fWrittenSerial));
    else if (runs != written)
        Fail("the module runs " + runs + " after writing " + written);
    else
        fConfirmedVersion = runs;
}

int64_t TModuleSendMachine::FirmwareStartEnded(bool Left)
{
    if (!fM.Started && !fM.Canceled && fM.Failed.empty())
        fM.Failed = Left ? "the firmware did not start under NAD " + std::to_string(fM.Target) + " within " +
                               std::to_string(FirmwareStartTimeoutMs) + " ms: check the image's checksum"
                         : "leaving the boot loader failed";
    if (!fM.Started && !fM.Canceled && Left)
        AddFailure(fM.Failed, "the module waits in its boot loader");
    fM.Ok = fM.Ok && fM.Started;
    FinishModule();
    return INT64_MAX;
}

void TModuleSendMachine::TransferFailed(const char* What, const TMBXBlockWriter& Writer)
{
    std::string text = std::string(What) + " failed at block " + std::to_string(Writer.FailedBlock() + 1) + " of " +
                       std::to_string(Writer.BlockCount()) + " (" + std::to_string(Writer.BlocksWritten()) +
                       " written, " + std::to_string(Writer.Retries()) +
                       (Writer.Retries() == 1 ? " retry)" : " retries)");
    switch (Writer.Failure()) {
    case TMBXBlockWriter::TFailure::Link:
        text += ": the controller stopped answering; check the Ethernet link to the controller";
        break;
    case TMBXBlockWriter::TFailure::NoAnswer:
        text += ": the module's answers were lost; check the module bus (cable, termination) in the Bus quality "
                "window";
        break;
    case TMBXBlockWriter::TFailure::Differs:
        text += ": the boot loader did not keep the block as sent; check that the image is made for this module";
        break;
    case TMBXBlockWriter::TFailure::None:
    case TMBXBlockWriter::TFailure::Cancelled:
        break;
    }
    Fail(text);
}

void TModuleSendMachine::FinishModule()
{
    TMBXDevice* dev = Device();
    if (fM.NADChanged && fM.Ok) {
        fC.MBXComm().SetNAD(fM.Row.NewNAD);
        dev->SetNAD(fM.Row.NewNAD);
        dev->SetNewNAD(0);
    }
    if (fM.Ok) {
        dev->SetStatus(TMBXStatus::isOK);
        // The table shows the new firmware only once the module has reported it.
        if (fRun.Firmware() && !fConfirmedVersion.empty()) {
            dev->SetTransferDate(fM.Now);
            dev->SetVersion(fConfirmedVersion);
            dev->SetCardID(int32_t(fImageHeader.card_id));
        } else if (fRun.Firmware()) {
            fC.Table().SetDetail(dev, "version not confirmed: the module's card information did not answer after the "
                              "write; scan to see what it runs");
        }
    } else {
        dev->SetStatus(fM.Canceled ? TMBXStatus::isCancelled
                                   : !fM.Started ? TMBXStatus::isNoFirmware : TMBXStatus::isError);
        if (fM.Canceled)
            AddFailure(fM.Failed, CancelledState());
        if (fM.Started && fM.Target != dev->NAD())
            AddFailure(fM.Failed, "the module now runs under NAD " + std::to_string(fM.Target));
        fC.Table().SetDetail(dev, fM.Failed);
    }
    fC.User().RowStatusChanged(*dev);
    if (fCursor)
        fC.User().WaitCursor(false);
    fCursor = false;
    fOutcome.Ok = fM.Ok;
    fOutcome.Canceled = fM.Canceled;
    fStage = TStage::Done;
}
