// The send run as step machines: one TModuleSendMachine per module (boot loader, firmware,
// configuration, new NAD, firmware start), and TSendRun, which starts them in table order, up to
// the session's ParallelSends at once, and drives them all from one TMBXStepLoop. With one module
// at a time this is the run module after module; with more, only the interleaving across NADs is
// new: every module gets the same frames, pauses and waits it would get alone.
#pragma once

#include "modulebus/uMBXBlockWriter.h"
#include "modulebus/uMBXCardInfoReader.h"
#include "session/SessionInternal.h"

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class TSendRun;

inline constexpr const char* SendTitle = "Sending...";

class TModuleSendMachine : public IMBXStepMachine {
public:
    using TSendRow = TWorkflowSession::TSendRow;
    using TModuleOutcome = TWorkflowSession::TModuleOutcome;

    TModuleSendMachine(TWorkflowSession& Session, TSendRun& Run, const TSendRow& Row, int Count);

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

    TWorkflowSession& fS;
    TSendRun& fRun;
    TWorkflowSession::TModuleSend fM;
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

class TSendRun {
public:
    using TSendRow = TWorkflowSession::TSendRow;

    TSendRun(TWorkflowSession& Session, std::vector<TSendRow> Rows, bool Fw, bool Cfg, bool SendNewNAD,
             int Parallel);
    TRunResult Run();

    // For a caller that drives several runs from one loop (the plant update): one round of Run,
    // the machines stepped without sleeping longer than MaxSleepMs. False when no module runs and
    // none may start now.
    bool Turn(int MaxSleepMs);
    TRunResult Result() const;
    // Asked before a row starts; false keeps it (and the rows after it) waiting.
    void SetStartGate(std::function<bool(const TSendRow&)> Gate) { fStartGate = std::move(Gate); }
    void SetOnModuleStarted(std::function<void(const TModuleSendMachine&)> Handler) { fOnStarted = std::move(Handler); }
    // Called once per module that ran, when it is done, before its machine goes.
    void SetOnModuleEnded(std::function<void(const TModuleSendMachine&)> Handler) { fOnEnded = std::move(Handler); }
    // Called once per row that had work but will never run because the run could not go on (the
    // controller did not connect), with the reason; nothing was sent to those modules.
    void SetOnModuleNotRun(std::function<void(const TSendRow&, const std::string& Reason)> Handler)
    {
        fOnNotRun = std::move(Handler);
    }
    // The transfer percentage of a running module; -1 when it does not run.
    int32_t Percentage(const TMBXDevice* Device) const;
    // Firmware blocks are read first and written only where the module's memory differs (the blocks
    // of the image header always). Off by default.
    bool SkipIdenticalBlocks() const { return fSkipIdentical; }
    void SetSkipIdenticalBlocks(bool Value) { fSkipIdentical = Value; }

    bool Firmware() const { return fFw; }
    bool Configuration() const { return fCfg; }
    bool SendNewNAD() const { return fSendNewNAD; }
    int CheckedRows() const { return int(fRows.size()); }
    // One module at a time: the progress window follows that module's steps, as it always has.
    bool Single() const { return fParallel == 1; }
    // A step of one module: the progress window's text when the run goes one module at a time.
    void Stage(const std::string& Text);
    // Before and after a block and between attempts: the module's percentage; true once the user
    // cancelled.
    bool CancelPoint(TModuleSendMachine& Machine, uint32_t Position, uint32_t Max);
    // Between a module's boot stages; true once the user cancelled.
    bool CancelRequested();
    // While a module's firmware is awaited; a cancel there starts no further module.
    void WaitPoint(uint32_t Elapsed, uint32_t Max);
    // The card id question for this module, before its boot loader is started (asked once; true
    // when the cards match or the user accepted the risk).
    bool ConfirmCardId(const TMBXDevice* Device, int32_t ImageCard);

private:
    bool HasWork(const TSendRow& Row) const;
    bool WorkLeft() const;
    bool ConfirmCardIds();
    void ReadMissingCardInfo();
    bool StartNext();
    bool MayStart(const TSendRow& Row) const;
    void CollectFinished();
    void ReportRun();

    TWorkflowSession& fS;
    std::vector<TSendRow> fRows;
    bool fFw;
    bool fCfg;
    bool fSendNewNAD;
    int fParallel;
    TMBXStepLoop fLoop;
    std::vector<std::unique_ptr<TModuleSendMachine>> fRunning;
    size_t fNext = 0;
    int fCount = 0;
    int fDone = 0;
    bool fStopStarting = false;
    bool fCancelRequested = false;
    bool fAnyFailed = false;
    bool fAnyCancelled = false;
    int64_t fLastReport = 0;
    std::string fShownText;
    std::unordered_set<const TMBXDevice*> fCardIdAccepted;
    std::function<bool(const TSendRow&)> fStartGate;
    std::function<void(const TModuleSendMachine&)> fOnStarted;
    std::function<void(const TModuleSendMachine&)> fOnEnded;
    std::function<void(const TSendRow&, const std::string&)> fOnNotRun;
    bool fSkipIdentical = false;
};
