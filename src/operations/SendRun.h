// The send run as step machines: one TModuleSendMachine per module (boot loader, firmware,
// configuration, new NAD, firmware start), and TSendRun, which starts them in table order, up to
// the session's ParallelSends at once, and drives them all from one TMBXStepLoop. With one module
// at a time this is the run module after module; with more, only the interleaving across NADs is
// new: every module gets the same frames, pauses and waits it would get alone.
#pragma once

#include "modulebus/uMBXStepLoop.h"
#include "operations/ModuleSendMachine.h"
#include "operations/Send.h"
#include "session/RunContext.h"

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

inline constexpr const char* SendTitle = "Sending...";

class TSendRun {
public:
    // Context: copied, so that a caller that drives the run from its own loop need not keep it.
    TSendRun(const TRunContext& Context, std::vector<TSendRow> Rows, bool Fw, bool Cfg, bool SendNewNAD,
             int Parallel);
    TRunResult Run();

    // For a caller that drives several runs from one loop (the plant update): one round of Run,
    // the machines stepped without sleeping longer than MaxSleepMs. False when no module runs and
    // none may start now.
    bool Turn(int MaxSleepMs);
    // Turn in two halves, for a caller with something to do between them: the modules that may
    // start now start (nothing is sent to them yet), then every running module is stepped (false
    // when none runs). Without PumpEvents the caller runs the event loop itself, once for all its
    // runs.
    void StartDue();
    bool Step(int MaxSleepMs, bool PumpEvents = true);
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

    TRunContext fC;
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
