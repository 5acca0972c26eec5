// The plant update's run: every controller's send run at once, turned from one loop, with the
// plant's own rules for starting modules (canary first, a limit of failures, cancel).
#include "plant/PlantUpdate.h"

#include "platform/Platform.h"
#include "session/ControllerClaims.h"
#include "plant/PlantSite.h"
#include "operations/Operations.h"
#include "operations/RunSteps.h"

#include <algorithm>
#include <map>

namespace {
constexpr const char* PlantTitle = "Plant update";
}

// What the run decides for the plant as a whole while the controllers' runs go on.
struct TPlantGate {
    int MaxFailures = 3;
    int Failures = 0;
    bool StopStarting = false;
    std::string StopReason;
    bool CanaryPhase = false;
    bool Changed = false; // a module ended: a row held back may start now

    void Stop(const std::string& Reason)
    {
        if (!StopStarting)
            StopReason = Reason;
        StopStarting = true;
    }
};

// One run of the plan: the controllers' send runs, the plant's rules for starting modules, and
// what each module's end means for them.
class TPlantUpdate::TRunner {
public:
    TRunner(TPlantUpdate& Plant, const TPlantRunOptions& Options);
    TPlantOutcome Run();

private:
    
    void StartSiteRuns();
    // One round of every controller's run; false when no module runs and none may start.
    bool TurnAll();
    void Report(int64_t Now);
    void ReportsDone();
    bool MayStart(const TSendRow& Row) const;
    void ModuleStarted(const TModuleSendMachine& Machine);
    void ModuleEnded(const TModuleSendMachine& Machine);
    void ModuleNotRun(const TSendRow& Row, const std::string& Reason);
    void EndModule(TPlantModule& Module);
    void MarkLeftNotStarted();
    TPlantOutcome Outcome() const;

    TPlantUpdate& fP;
    TPlantRunOptions fOptions;
    TPlantGate fGate;
    std::map<const TMBXDevice*, TPlantModule*> fByDevice;
    std::map<const TPlantModule*, int64_t> fStarted;
    int64_t fLastReport = -wfdetail::ProgressEveryMs;
};

void TPlantUpdate::MarkCanaries()
{
    std::map<int32_t, bool> seen;
    for (TPlantModule& m : fPlan.Modules)
        m.Canary = PlantActionWrites(m.Action) && !seen[m.CardID] && (seen[m.CardID] = true);
}

TPlantOutcome TPlantUpdate::Run(const TPlantRunOptions& Options)
{
    if (fBusy || !fPlanned)
        return TPlantOutcome::poRefused;
    if (fPlan.AnsweredControllers() == 0)
        return TPlantOutcome::poNoController;
    fBusy = true;
    // Every controller written to stays the plant's until the run has ended.
    std::vector<size_t> writing;
    const std::vector<int32_t> nads = RunControllers();
    for (size_t c = 0; c < fSites.size(); ++c)
        if (std::find(nads.begin(), nads.end(), fSites[c]->NAD) != nads.end())
            writing.push_back(c);
    std::vector<std::unique_ptr<TControllerClaim>> claims;
    if (!ClaimSites(writing, claims)) {
        fBusy = false;
        return TPlantOutcome::poRefused;
    }
    fCancelRequested = false;
    fRunStarted = platform::TickCount();
    for (TPlantModule& m : fPlan.Modules) {
        m.Canary = false;
        m.Result = PlantActionWrites(m.Action) ? TPlantResult::prPending : TPlantResult::prNone;
        m.Reason.clear();
        m.VersionAfter.clear();
        m.Percent = 0;
        m.Seconds = 0;
        m.BlocksWritten = m.BlocksSkipped = m.Retries = 0;
    }
    if (Options.Canary)
        MarkCanaries();
    for (const auto& site : fSites)
        site->Session->SetCommSettings(fCommSettings);
    const TPlantOutcome outcome = TRunner(*this, Options).Run();
    fBusy = false;
    return outcome;
}

TPlantUpdate::TRunner::TRunner(TPlantUpdate& Plant, const TPlantRunOptions& Options) : fP(Plant), fOptions(Options)
{
    fGate.MaxFailures = std::max(1, Options.MaxFailures);
    fGate.CanaryPhase = Options.Canary;
    for (TPlantModule& m : fP.fPlan.Modules)
        if (m.Device)
            fByDevice[m.Device] = &m;
}

TPlantOutcome TPlantUpdate::TRunner::Run()
{
    StartSiteRuns();
    fP.fUser.ProgressShow(PlantTitle, "Updating the plant...", true, false);
    // The event loop runs once a round for every controller (its tunnel's turns, the user's cancel),
    // and the round's wait is its wait: 64 controllers no longer mean 64 passes of it a round.
    while (TurnAll())
        platform::ProcessMessagesWaiting(1);
    for (auto& s : fP.fSites)
        s->Run.reset();
    ReportsDone(); // whatever ended after the last round's reports is stored too
    MarkLeftNotStarted();
    fP.fUser.ProgressHide();
    return Outcome();
}

void TPlantUpdate::TRunner::StartSiteRuns()
{
    const TPlantPlan& plan = fP.fPlan;
    for (size_t c = 0; c < fP.fSites.size(); ++c) {
        std::vector<TSendRow> rows;
        // The canaries of this controller first: the rows behind a held-back row wait with it.
        for (int pass = 0; pass < 2; ++pass)
            for (const TPlantModule& m : plan.Modules)
                if (m.Controller == int(c) && m.Result == TPlantResult::prPending && m.Canary == (pass == 0))
                    rows.push_back({m.Device, 0, m.Image->Image});
        if (rows.empty())
            continue;
        TSite& s = *fP.fSites[c];
        s.Run = std::make_unique<TSendRun>(s.Session->Context(), std::move(rows), true, false, false, plan.Controllers[c].Parallel);
        s.Run->SetStartGate([this](const TSendRow& Row) { return MayStart(Row); });
        s.Run->SetOnModuleStarted([this](const TModuleSendMachine& Machine) { ModuleStarted(Machine); });
        s.Run->SetOnModuleEnded([this](const TModuleSendMachine& Machine) { ModuleEnded(Machine); });
        s.Run->SetOnModuleNotRun([this](const TSendRow& Row, const std::string& Reason) { ModuleNotRun(Row, Reason); });
        s.Run->SetSkipIdenticalBlocks(fOptions.SkipIdenticalBlocks);
    }
}

// Every controller's run starts what may start, the starts are told, then every controller's
// modules are stepped and their ends told: so a listener that stores the starts has them stored
// before anything reaches those modules.
bool TPlantUpdate::TRunner::TurnAll()
{
    fGate.Changed = false;
    for (auto& s : fP.fSites)
        if (s->Run)
            s->Run->StartDue();
    ReportsDone();
    bool any = false;
    for (auto& s : fP.fSites)
        if (s->Run)
            any = s->Run->Step(0, false) || any;
    ReportsDone();
    const int64_t now = platform::TickCount();
    for (TPlantModule& m : fP.fPlan.Modules)
        if (m.Result == TPlantResult::prRunning) {
            m.Percent = std::max(0, fP.SiteOf(m)->Run->Percentage(m.Device));
            m.Seconds = double(now - fStarted[&m]) / 1000.0;
        }
    Report(now);
    if (fP.fCancelRequested)
        fGate.Stop("cancelled");
    // A module that ended may let a held-back row start: one more round.
    return any || fGate.Changed;
}

// The plant's progress in module percentages; the user's cancel comes back here.
void TPlantUpdate::TRunner::Report(int64_t Now)
{
    if (Now - fLastReport < wfdetail::ProgressEveryMs)
        return;
    fLastReport = Now;
    const TPlantPlan& plan = fP.fPlan;
    const int total = std::max(1, plan.ToWrite());
    int64_t position = 0;
    for (const TPlantModule& m : plan.Modules)
        position += m.Result == TPlantResult::prRunning ? m.Percent
                    : (m.Result == TPlantResult::prPending || m.Result == TPlantResult::prNone) ? 0 : 100;
    bool cancel = false;
    fP.fUser.Progress(uint32_t(position), uint32_t(total * 100), cancel);
    fP.fCancelRequested = fP.fCancelRequested || cancel;
}

void TPlantUpdate::TRunner::ReportsDone()
{
    if (fP.fListener)
        fP.fListener->ReportsDone();
}

bool TPlantUpdate::TRunner::MayStart(const TSendRow& Row) const
{
    if (fGate.StopStarting || fP.fCancelRequested)
        return false;
    return !fGate.CanaryPhase || fByDevice.at(Row.Device)->Canary;
}

void TPlantUpdate::TRunner::ModuleStarted(const TModuleSendMachine& Machine)
{
    TPlantModule& m = *fByDevice.at(Machine.Device());
    m.Result = TPlantResult::prRunning;
    fStarted[&m] = platform::TickCount();
    if (fP.fListener)
        fP.fListener->ModuleStarted(fP.RecordOf(m));
}

void TPlantUpdate::TRunner::ModuleEnded(const TModuleSendMachine& Machine)
{
    TPlantModule& m = *fByDevice.at(Machine.Device());
    const auto& out = Machine.Outcome();
    m.Result = out.Ok ? TPlantResult::prOk : out.Canceled ? TPlantResult::prCancelled : TPlantResult::prFailed;
    m.Seconds = double(platform::TickCount() - fStarted[&m]) / 1000.0;
    m.Percent = out.Ok ? 100 : m.Percent;
    m.BlocksWritten = Machine.BlocksWritten();
    m.BlocksSkipped = Machine.BlocksSkipped();
    m.Retries = Machine.Retries();
    // What the module itself reported after the write, never the image's version.
    m.VersionAfter = out.Ok ? Machine.ConfirmedVersion() : std::string();
    m.Reason = fP.SiteOf(m)->Session->StatusDetail(Machine.Device());
    if (out.Ok && m.VersionAfter.empty() && m.Reason.empty())
        m.Reason = "version not confirmed";
    EndModule(m);
}

// Its controller did not let it start (the connect failed): it failed, nothing was sent to it.
void TPlantUpdate::TRunner::ModuleNotRun(const TSendRow& Row, const std::string& Reason)
{
    TPlantModule& m = *fByDevice.at(Row.Device);
    m.Result = TPlantResult::prFailed;
    m.Reason = Reason;
    EndModule(m);
}

// A module's end, whether it ran or not: the plant's count of failures and its canary phase go by
// it alike.
void TPlantUpdate::TRunner::EndModule(TPlantModule& Module)
{
    if (Module.Result == TPlantResult::prFailed && ++fGate.Failures >= fGate.MaxFailures)
        fGate.Stop(std::to_string(fGate.Failures) + (fGate.Failures == 1 ? " module" : " modules") + " failed");
    if (Module.Canary && Module.Result != TPlantResult::prOk)
        fGate.Stop("the first module of card " + Module.CardName + " did not end ok");
    const auto& modules = fP.fPlan.Modules;
    if (fGate.CanaryPhase && std::none_of(modules.begin(), modules.end(), [](const TPlantModule& x) {
            return x.Canary && x.Result != TPlantResult::prOk;
        }))
        fGate.CanaryPhase = false;
    fGate.Changed = true;
    if (fP.fListener)
        fP.fListener->ModuleEnded(fP.RecordOf(Module));
}

void TPlantUpdate::TRunner::MarkLeftNotStarted()
{
    for (TPlantModule& m : fP.fPlan.Modules)
        if (m.Result == TPlantResult::prPending || m.Result == TPlantResult::prRunning) {
            m.Result = TPlantResult::prNotStarted;
            const std::string detail = fP.SiteOf(m)->Session->StatusDetail(m.Device);
            m.Reason = !detail.empty() ? detail : fGate.StopStarting ? "not started: " + fGate.StopReason : "not started";
        }
}

TPlantOutcome TPlantUpdate::TRunner::Outcome() const
{
    if (fP.fCancelRequested)
        return TPlantOutcome::poCancelled;
    const auto& modules = fP.fPlan.Modules;
    const bool allOk = std::all_of(modules.begin(), modules.end(), [](const TPlantModule& m) {
        return m.Result == TPlantResult::prNone || m.Result == TPlantResult::prOk;
    });
    return allOk ? TPlantOutcome::poDone : TPlantOutcome::poFailed;
}
