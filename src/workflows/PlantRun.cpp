// The plant update's run: every controller's send run at once, turned from one loop, with the
// plant's own rules for starting modules (canary first, a limit of failures, cancel).
#include "workflows/PlantUpdate.h"

#include "platform/Platform.h"
#include "workflows/PlantSite.h"
#include "workflows/WorkflowsInternal.h"

#include <algorithm>
#include <map>

namespace {
// Title of the progress box shown for the whole plant run.
constexpr const char* PlantTitle = "Plant update";
}

// What the run decides for the plant as a whole while the controllers' runs go on.
struct TPlantGate {
    // Run replaces this default with the option, kept at 1 or more.
    int MaxFailures = 3;
    int Failures = 0;
    bool StopStarting = false;
    std::string StopReason;
    bool CanaryPhase = false;
    bool Changed = false; // a module ended: a row held back may start now

    // Only the first reason is kept, so a module left unstarted names the first cause of the stop.
    void Stop(const std::string& Reason)
    {
        if (!StopStarting)
            StopReason = Reason;
        StopStarting = true;
    }
};

void TPlantUpdate::MarkCanaries()
{
    std::map<int32_t, bool> seen;
    // The first writing module of each card ID, in plan order, becomes its canary: seen is set
    // only once the test before it found the card unseen. With three modules of card 12, only the
    // first is a canary; modules that do not write neither become canaries nor mark their card as
    // seen.
    for (TPlantModule& m : fPlan.Modules)
        m.Canary = PlantActionWrites(m.Action) && !seen[m.CardID] && (seen[m.CardID] = true);
}

TPlantOutcome TPlantUpdate::Run(const TPlantRunOptions& Options)
{
    // Refused while a run is going on or before a plan exists.
    if (fBusy || !fPlanned)
        return TPlantOutcome::poRefused;
    if (fPlan.AnsweredControllers() == 0)
        return TPlantOutcome::poNoController;
    fBusy = true;
    fCancelRequested = false;
    fRunStarted = platform::TickCount();
    // Every run starts from scratch: writing modules are pending, others prNone, which counts as
    // ok at the end.
    for (TPlantModule& m : fPlan.Modules) {
        m.Canary = false;
        m.Result = PlantActionWrites(m.Action) ? TPlantResult::prPending : TPlantResult::prNone;
        m.Reason.clear();
        m.VersionAfter.clear();
        m.Percent = 0;
        m.Seconds = 0;
        m.BlocksWritten = m.BlocksSkipped = m.Retries = 0;
    }
    TPlantGate gate;
    gate.MaxFailures = std::max(1, Options.MaxFailures);
    if (Options.Canary) {
        MarkCanaries();
        gate.CanaryPhase = true;
    }
    // Maps each device to its module; the callbacks look modules up here with at(), so every row's
    // device must be present.
    std::map<const TMBXDevice*, TPlantModule*> byDevice;
    for (TPlantModule& m : fPlan.Modules)
        if (m.Device)
            byDevice[m.Device] = &m;
    std::map<const TPlantModule*, int64_t> started;

    const auto onStarted = [&](const TModuleSendMachine& Machine) {
        TPlantModule& m = *byDevice.at(Machine.Device());
        m.Result = TPlantResult::prRunning;
        started[&m] = platform::TickCount();
        if (fListener)
            fListener->ModuleStarted(RecordOf(m));
    };
    // A module's end, whether it ran or its controller did not let it start: the plant's count of
    // failures and its canary phase go by it alike.
    const auto endModule = [&](TPlantModule& m) {
        // With the default limit, the third failure stops further starts with "3 modules failed".
        if (m.Result == TPlantResult::prFailed && ++gate.Failures >= gate.MaxFailures)
            gate.Stop(std::to_string(gate.Failures) + (gate.Failures == 1 ? " module" : " modules") + " failed");
        // A canary that was cancelled, and not only one that failed, stops the plant from starting
        // more.
        if (m.Canary && m.Result != TPlantResult::prOk)
            gate.Stop("the first module of card " + m.CardName + " did not end ok");
        // The canary phase lasts until every canary has ended ok, pending ones included.
        if (gate.CanaryPhase && std::none_of(fPlan.Modules.begin(), fPlan.Modules.end(), [](const TPlantModule& x) {
                return x.Canary && x.Result != TPlantResult::prOk;
            }))
            gate.CanaryPhase = false;
        gate.Changed = true;
        if (fListener)
            fListener->ModuleEnded(RecordOf(m));
    };
    const auto onEnded = [&](const TModuleSendMachine& Machine) {
        TPlantModule& m = *byDevice.at(Machine.Device());
        const auto& out = Machine.Outcome();
        m.Result = out.Ok ? TPlantResult::prOk : out.Canceled ? TPlantResult::prCancelled : TPlantResult::prFailed;
        m.Seconds = double(platform::TickCount() - started[&m]) / 1000.0;
        // A module that did not end ok keeps the last percentage seen.
        m.Percent = out.Ok ? 100 : m.Percent;
        m.BlocksWritten = Machine.BlocksWritten();
        m.BlocksSkipped = Machine.BlocksSkipped();
        m.Retries = Machine.Retries();
        // What the module itself reported after the write, never the image's version.
        m.VersionAfter = out.Ok ? Machine.ConfirmedVersion() : std::string();
        m.Reason = SiteOf(m)->Session->StatusDetail(Machine.Device());
        if (out.Ok && m.VersionAfter.empty() && m.Reason.empty())
            m.Reason = "version not confirmed";
        endModule(m);
    };
    const auto onNotRun = [&](const TSendRun::TSendRow& Row, const std::string& Reason) {
        TPlantModule& m = *byDevice.at(Row.Device);
        m.Result = TPlantResult::prFailed;
        m.Reason = Reason;
        endModule(m);
    };
    // Nothing new starts after a stop or a cancel; during the canary phase only canaries do.
    const auto mayStart = [&](const TSendRun::TSendRow& Row) {
        if (gate.StopStarting || fCancelRequested)
            return false;
        return !gate.CanaryPhase || byDevice.at(Row.Device)->Canary;
    };

    // Sites are indexed like m.Controller; a controller with no pending module gets no run.
    for (size_t c = 0; c < fSites.size(); ++c) {
        std::vector<TSendRun::TSendRow> rows;
        // The canaries of this controller first: the rows behind a held-back row wait with it.
        for (int pass = 0; pass < 2; ++pass)
            for (TPlantModule& m : fPlan.Modules)
                if (m.Controller == int(c) && m.Result == TPlantResult::prPending && m.Canary == (pass == 0))
                    rows.push_back({m.Device, 0, m.Image->Image});
        if (rows.empty())
            continue;
        TSite& s = *fSites[c];
        s.Run = std::make_unique<TSendRun>(*s.Session, std::move(rows), true, false, false, fPlan.Controllers[c].Parallel);
        s.Run->SetStartGate(mayStart);
        s.Run->SetOnModuleStarted(onStarted);
        s.Run->SetOnModuleEnded(onEnded);
        s.Run->SetOnModuleNotRun(onNotRun);
        s.Run->SetSkipIdenticalBlocks(Options.SkipIdenticalBlocks);
    }

    fUser.ProgressShow(PlantTitle, "Updating the plant...", true, false);
    // Starting one period back makes the first pass report at once.
    int64_t lastReport = -wfdetail::ProgressEveryMs;
    for (;;) {
        gate.Changed = false;
        bool any = false;
        // Turn comes first in the ||, so every run is turned on each pass, even after one has
        // reported work.
        for (auto& s : fSites)
            if (s->Run)
                any = s->Run->Turn(0) || any;
        const int64_t now = platform::TickCount();
        for (TPlantModule& m : fPlan.Modules)
            if (m.Result == TPlantResult::prRunning) {
                m.Percent = std::max(0, SiteOf(m)->Run->Percentage(m.Device));
                m.Seconds = double(now - started[&m]) / 1000.0;
            }
        if (now - lastReport >= wfdetail::ProgressEveryMs) {
            lastReport = now;
            // E.g. four modules to write, one done and one at 40 percent give 140 of 400.
            const int total = std::max(1, fPlan.ToWrite());
            int64_t position = 0;
            for (const TPlantModule& m : fPlan.Modules)
                position += m.Result == TPlantResult::prRunning ? m.Percent
                            : (m.Result == TPlantResult::prPending || m.Result == TPlantResult::prNone) ? 0 : 100;
            bool cancel = false;
            fUser.Progress(uint32_t(position), uint32_t(total * 100), cancel);
            // A cancel stays requested once the user gives it.
            fCancelRequested = fCancelRequested || cancel;
        }
        // The stop only keeps mayStart from starting more modules; the loop goes on while runs
        // still report work.
        if (fCancelRequested)
            gate.Stop("cancelled");
        // Ends when no run reported work and no module ended in this pass, since an end can let a
        // held-back row start in the next one.
        if (!any && !gate.Changed)
            break;
        platform::SleepMs(1);
    }
    // Runs are freed before leftover rows are marked.
    for (auto& s : fSites)
        s->Run.reset();
    // Modules still pending or running are marked not started, with the session's detail first,
    // then the stop's reason.
    for (TPlantModule& m : fPlan.Modules)
        if (m.Result == TPlantResult::prPending || m.Result == TPlantResult::prRunning) {
            m.Result = TPlantResult::prNotStarted;
            const std::string detail = SiteOf(m)->Session->StatusDetail(m.Device);
            m.Reason = !detail.empty() ? detail : gate.StopStarting ? "not started: " + gate.StopReason : "not started";
        }
    fUser.ProgressHide();
    fBusy = false;
    // A cancel outranks any failure in the result.
    if (fCancelRequested)
        return TPlantOutcome::poCancelled;
    const bool allOk = std::all_of(fPlan.Modules.begin(), fPlan.Modules.end(), [](const TPlantModule& m) {
        return m.Result == TPlantResult::prNone || m.Result == TPlantResult::prOk;
    });
    return allOk ? TPlantOutcome::poDone : TPlantOutcome::poFailed;
}
