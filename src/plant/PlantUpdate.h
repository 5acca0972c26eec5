// The plant update: every module behind many controllers brought to the firmware in a folder.
// The plan scans the controllers at once and writes nothing; the run writes every controller's
// modules at once, each controller through its own session (communicator and socket), up to N
// modules at once on each bus, each module with exactly the send run's firmware write for one
// module. All of it runs on the caller's thread: one loop turns every controller's step loop.
//
// Typical use:
//     TPlantUpdate plant(user, [&](IWorkflowUser& u) { return MakeConfiguredSession(u); }, session.CommSettings());
//     plant.Plan("firmware/", {}, {.Parallel = 5}); // every controller that answers a controller scan
//     plant.Run({.MaxFailures = 3});                // per-module results in plant.Result().Modules
#pragma once

#include "plant/FirmwareLibrary.h"
#include "plant/PlantPlan.h"
#include "operations/Operations.h"
#include "session/WorkflowSession.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TControllerClaim;
class TPlantFinder;
struct TPlantScanSite;

// One module's write as a service history keeps it.
struct TPlantModuleRecord {
    int32_t ControllerNAD = 0;
    std::string ControllerIP;
    int32_t ModuleNAD = 0;
    int32_t Serial = 0;
    int32_t CardID = 0;
    std::string CardName;
    std::string Action;        // "update" or "recover"
    std::string VersionBefore;
    std::string VersionAfter;  // empty until it ended well
    std::string FileName;
    size_t FileSize = 0;
    std::string Sha256;
    std::string Result;        // empty at the start; then "ok", "failed" or "cancelled"
    std::string Reason;
    int Blocks = 0;            // of the image
    int BlocksWritten = 0;
    int BlocksSkipped = 0;
    int Retries = 0;
    double Seconds = 0;
};

// Told when a module's write starts and when it ends; the history store listens here.
class IPlantUpdateListener {
public:
    virtual ~IPlantUpdateListener() = default;
    virtual void ModuleStarted(const TPlantModuleRecord& Record) = 0;
    virtual void ModuleEnded(const TPlantModuleRecord& Record) = 0;
    // After each turn's starts, before anything is sent to the modules that started, and after
    // each turn's ends: what was reported since may be stored now, all of it together.
    virtual void ReportsDone() {}
};

// A new session for one controller, configured as the front end's own (password, adapter, time-outs).
using TPlantSessionFactory = std::function<std::unique_ptr<TWorkflowSession>(IWorkflowUser& User)>;

// A session with the model's link settings: adapter, direct mode, password, logs, block pacing, bus rate,
// time-outs and retries.
std::unique_ptr<TWorkflowSession> MakeSessionLike(TWorkflowSession& Model, IWorkflowUser& User);

struct TPlantRunOptions {
    int MaxFailures = 3;     // once this many failed, no further module starts
    bool Canary = false;     // one module of each card first; the rest only when all those ended ok
    bool SkipIdenticalBlocks = false;
};

enum class TPlantOutcome : uint8_t {
    poDone,         // every module ok, up to date or with nothing to do
    poFailed,       // some module failed or was not started
    poNoController, // no controller answered
    poNoImage,      // the folder has no usable image
    poCancelled,
    poRefused,      // busy, no plan, or the link could not be opened
};

class TPlantUpdate {
public:
    // Settings: the time-outs and the retry count every controller's session runs with, the front
    // end's own.
    TPlantUpdate(IWorkflowUser& User, TPlantSessionFactory MakeSession, const TCommSettings& Settings);
    ~TPlantUpdate();
    TPlantUpdate(const TPlantUpdate&) = delete;
    TPlantUpdate& operator=(const TPlantUpdate&) = delete;

    void SetListener(IPlantUpdateListener* Listener) { fListener = Listener; }
    // What the next Plan's and Run's sessions take (a window that stays open gives the front end's
    // settings of the moment before each).
    const TCommSettings& CommSettings() const { return fCommSettings; }
    void SetCommSettings(const TCommSettings& Value) { fCommSettings = Value; }

    // Reads the folder, scans the controllers (the named ones, or all that answer a controller scan)
    // at once and decides each module's action. Writes nothing.
    TPlantOutcome Plan(const std::string& FirmwareDir, const std::vector<int32_t>& Controllers,
                       const TPlanOptions& Options = {});
    // Carries out the plan made last. Progress reaches the user every ProgressEveryMs (module counts);
    // the user's Cancel (or Cancel()) stops starting modules and cancels the running ones.
    TPlantOutcome Run(const TPlantRunOptions& Options);
    void Cancel() { fCancelRequested = true; }
    // Why Plan for these controllers (any, when none are named) or Run of the plan made last must
    // not start now: another run of this program holds one of their controllers, as the hint of
    // the command names it; empty when they are free. Plan and Run claim every controller they
    // talk to while they last, and are refused (poRefused, the user told why as an error, the text
    // in Refusal()) while another run of this program or another program holds one of them.
    std::string PlanInUse(const std::vector<int32_t>& Controllers) const;
    std::string RunInUse() const;
    const std::string& Refusal() const { return fRefusal; }

    const TPlantPlan& Result() const { return fPlan; }
    const TFirmwareLibrary& Library() const { return fLibrary; }
    bool Planned() const { return fPlanned; }
    bool Busy() const { return fBusy; }
    // While running: seconds until the last module should end, from the pace of the blocks written
    // so far, and early on mostly from the plan's estimate.
    double SecondsLeft() const;
    int Running() const { return fPlan.Count(TPlantResult::prRunning); }

private:
    struct TSite;
    class TSiteUser;
    class TRunner;

    using TClaims = std::vector<std::unique_ptr<TControllerClaim>>;

    TSite* SiteOf(const TPlantModule& Module);
    bool AddSite(int32_t NAD, const std::string& IP);
    bool OpenSites(const std::vector<int32_t>& Controllers);
    bool TakeFound(TPlantFinder& Finder, TClaims& Claims, std::vector<TPlantScanSite>& New, TPlantOutcome& Stop);
    void TakeScanResults(const std::vector<TPlantScanSite>& Scanned, bool ByNAD);
    void BuildPlan(const TPlanOptions& Options);
    void MarkCanaries();
    TPlantModuleRecord RecordOf(const TPlantModule& Module) const;
    // The controllers the run writes to (those with a module to write).
    std::vector<int32_t> RunControllers() const;
    // Claims the controllers of Sites (indices into fSites); false, the user told why, when one is in use.
    bool ClaimSites(const std::vector<size_t>& Sites, std::vector<std::unique_ptr<TControllerClaim>>& Claims);
    // The plan's estimate of what is left: each controller's running modules' rest and its waiting
    // modules shared among its slots; the longest controller.
    double PlannedSecondsLeft() const;

    IWorkflowUser& fUser;
    TPlantSessionFactory fMakeSession;
    TCommSettings fCommSettings;
    IPlantUpdateListener* fListener = nullptr;
    std::vector<std::unique_ptr<TSite>> fSites;
    TFirmwareLibrary fLibrary;
    TPlantPlan fPlan;
    bool fPlanned = false;
    bool fBusy = false;
    bool fCancelRequested = false;
    int64_t fRunStarted = 0;
    std::string fRefusal;
};
