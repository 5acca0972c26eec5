// One module's way through the send run as a step machine: boot loader, firmware, configuration,
// new NAD, firmware start and the confirmation of the version it runs. TSendRun starts and drives
// these machines.
#pragma once

#include "modulebus/uMBXBlockWriter.h"
#include "modulebus/uMBXCardInfoReader.h"
#include "modulebus/uMBXStepLoop.h"
#include "operations/RunSteps.h"
#include "operations/Send.h"
#include "platform/DateTime.h"
#include "modules/uMBXHelper.h"

#include <memory>
#include <string>

class TRunContext;
class TSendRun;

// One module's way through the send run.
struct TModuleSend {
    explicit TModuleSend(const TSendRow& R) : Row(R) {}
    TSendRow Row;
    bool NADChoice = false;
    int Count = 0;
    int CheckedRows = 0;
    bool Ok = true;
    bool Canceled = false;
    bool Started = false;
    bool NADChanged = false;
    int32_t Target = 0;
    platform::TDateTime Now{};
    std::string Failed; // the first stage that went wrong, then what followed from it
};

class TModuleSendMachine : public IMBXStepMachine {
public:
    TModuleSendMachine(TRunContext& Context, TSendRun& Run, const TSendRow& Row, int Count);

    int64_t Step(int64_t Now) override;
    bool Offer(const TPCANMsg& Msg, int64_t Now) override;
    bool Done() const override { return fStage == TStage::Done; }

    TMBXDevice* Device() const { return fM.Row.Device; }
    // The NADs this module answers under during the run: its own, and the new one it may restart with.
    bool Uses(int32_t NAD) const { return NAD == fOwnNAD || (fM.Row.NewNAD != 0 && NAD == fM.Row.NewNAD); }
    const TModuleOutcome& Outcome() const { return fOutcome; }
    int32_t Percentage() const { return fPercentage; }
    // Blocks written, blocks left as they were (identical), and repeated attempts, over the module's transfers.
    int BlocksWritten() const { return fBlocksWritten; }
    int BlocksSkipped() const { return fBlocksSkipped; }
    int Retries() const { return fRetries; }
    // The firmware version the module reported in its card information after the write and the
    // firmware start ("major.minor.release.build"); empty when no firmware was written or the
    // module's answer did not come. Never taken from the image.
    const std::string& ConfirmedVersion() const { return fConfirmedVersion; }

private:
    enum class TStage : uint8_t {
        Boot, BootEntered, FirmwareBoot, FirmwareBootEntered, Transfer, ExitBoot, AwaitStart, Confirm, Done
    };
    enum class TTransfer : uint8_t { Firmware, Configuration, NewNAD };

    int64_t WaitThen(int Ms, TStage Next);
    int64_t StartBootLoader();
    int64_t BootLoaderEntered();
    int64_t RestartBootLoader();
    // Ends the module before its boot loader was started: nothing was sent to it.
    int64_t EndUnsent(TMBXStatus Status, const std::string& Detail, bool EndRun);
    int64_t StartFirmware();
    int64_t StartConfiguration();
    int64_t AfterConfiguration();
    int64_t StartNewNAD();
    int64_t StartTransfer(TTransfer Kind, const TMemoryStream& Bytes, uint16_t Address);
    int64_t RunTransfer(int64_t Now);
    int64_t TransferEnded(bool Ok);
    int64_t LeaveBootLoader();
    int64_t AwaitFirmware(int64_t Now);
    void RepeatExitBoot(int64_t Now);
    int64_t FirmwareStartEnded(bool Left);
    int64_t StartConfirm();
    int64_t RunConfirm(int64_t Now);
    // Compares what the module reports after its restart with the image written.
    void ConfirmEnded(const TMBXCardInfoReader& Reader);
    // The reason of a failed block transfer: where it stopped, and why.
    void TransferFailed(const char* What, const TMBXBlockWriter& Writer);
    int64_t StopCancelled();
    std::string CancelledState() const;
    void Fail(const std::string& Stage);
    void FinishModule();
    bool CancelPoint(uint32_t Position, uint32_t Max);
    // The firmware this module gets: its row's own image, else the loaded one.
    const TMemoryStream& Image() const;
    const TMBXHeader& ImageHeader() const { return fImageHeader; }
    TMBXBlockWriter::TOptions WriterOptions(TTransfer Kind) const;

    TRunContext& fC;
    TSendRun& fRun;
    TModuleSend fM;
    int32_t fOwnNAD;
    TStage fStage = TStage::Boot;
    int64_t fWaitUntil = 0;
    std::unique_ptr<TMBXBlockWriter> fWriter;
    std::unique_ptr<TMBXCardInfoReader> fReader;
    uint32_t fWrittenSerial = 0;
    bool fVersionUnconfirmed = false; // written and started, but the module's card information did not answer
    TTransfer fTransfer = TTransfer::Firmware;
    int64_t fStartWaitBegan = 0;
    int64_t fLastReport = 0;
    int64_t fLastExitBoot = 0;
    bool fBootStarted = false; // StartBoot went out
    int fBlocksSent = 0;       // blocks begun over all transfers
    bool fCursor = false;
    int32_t fPercentage = 0;
    TModuleOutcome fOutcome;
    TMBXHeader fImageHeader;
    int fBlocksWritten = 0;
    int fBlocksSkipped = 0;
    int fRetries = 0;
    std::string fConfirmedVersion;
};
