/*
 * Turns a plant plan into the texts a front end shows, with no state of its own. CountByController
 * makes one count per plan controller in a single pass over the modules. SumCounts,
 * PlantCountsText and PlantControllerLine then read those counts. PlantOutcomeText reads the plan
 * directly, grouping modules by result or action and capping each group's listed lines at
 * MaxListed.
 */
#include "plant/PlantSummary.h"

#include <map>

std::vector<TPlantControllerCount> CountByController(const TPlantPlan& Plan)
{
    std::vector<TPlantControllerCount> counts(Plan.Controllers.size());
    for (const TPlantModule& m : Plan.Modules) {
        // A module whose Controller index lies outside the plan's controllers is counted nowhere,
        // so the counts can add up to fewer than the plan's modules.
        if (m.Controller < 0 || size_t(m.Controller) >= counts.size())
            continue;
        TPlantControllerCount& c = counts[size_t(m.Controller)];
        switch (m.Result) {
        case TPlantResult::prOk: ++c.Ok; break;
        case TPlantResult::prFailed:
        case TPlantResult::prCancelled: ++c.Failed; break;
        case TPlantResult::prRunning:
            ++c.Running;
            // These pointers point into Plan.Modules, so the counts are only good while the plan
            // and its module vector stay unchanged.
            c.RunningModules.push_back(&m);
            break;
        case TPlantResult::prPending: ++c.Left; break;
        // Modules not to be written and those not started add to no count.
        case TPlantResult::prNone:
        case TPlantResult::prNotStarted: break;
        }
    }
    return counts;
}

TPlantControllerCount SumCounts(const std::vector<const TPlantControllerCount*>& Counts)
{
    TPlantControllerCount sum;
    // Every pointer is dereferenced, so none may be null. RunningModules is not merged, which
    // leaves the sum's list empty.
    for (const TPlantControllerCount* c : Counts) {
        sum.Ok += c->Ok;
        sum.Failed += c->Failed;
        sum.Running += c->Running;
        sum.Left += c->Left;
    }
    return sum;
}

std::string PlantCountsText(const TPlantControllerCount& Count)
{
    std::string text = std::to_string(Count.Ok);
    text += " ok, " + std::to_string(Count.Failed);
    text += " failed, " + std::to_string(Count.Running);
    text += " running, " + std::to_string(Count.Left);
    return text + " left";
}

std::string PlantControllerLine(const TPlantController& Controller, const TPlantControllerCount& Count)
{
    std::string line = "controller " + std::to_string(Controller.NAD) + ": ";
    if (!Controller.Answered)
        return line + (Controller.Note.empty() ? "no answer" : Controller.Note);
    // Only the counts there are, so that eight running modules still fit a terminal's width.
    std::string counts;
    // Zero counts are dropped, and Running is shown through its modules instead. For example, Ok
    // 3, Failed 0 and Left 2 with module 101 at 45% gives "3 ok, 2 left; running 101:45%".
    for (const auto& [n, what] : {std::pair{Count.Ok, " ok"}, std::pair{Count.Failed, " failed"}, std::pair{Count.Left, " left"}})
        if (n > 0)
            counts += (counts.empty() ? "" : ", ") + std::to_string(n) + what;
    std::string running;
    for (const TPlantModule* m : Count.RunningModules)
        running += (running.empty() ? "running " : " ") + std::to_string(m->NAD) + ":" + std::to_string(m->Percent) + "%";
    if (counts.empty() && running.empty())
        return line + "nothing to write";
    // The "; " separator is written only when both the counts and the running part are present.
    return line + counts + (counts.empty() || running.empty() ? "" : "; ") + running;
}

namespace {

// A module's line in its group: where it is, what it is, and why it is there.
std::string ModuleLine(const TPlantModule& M)
{
    // The serial is left out when it is zero, and also for duplicate or unknown-card-info skips.
    const bool serialKnown = M.Serial != 0 && M.Action != TPlantAction::paSkipDuplicate &&
                             M.Action != TPlantAction::paSkipCardInfoUnknown;
    std::string line = "controller " + std::to_string(M.ControllerNAD) + " module " + std::to_string(M.NAD);
    if (!M.CardName.empty())
        line += " " + M.CardName;
    if (serialKnown)
        line += " serial " + std::to_string(M.Serial);
    // A Reason takes the place of a Note; the Note shows only when there is no Reason.
    const std::string& why = M.Reason.empty() ? M.Note : M.Reason;
    return why.empty() ? line : line + ": " + why;
}

// The group a module belongs to: its result once it was to be written, else its action.
std::string GroupOf(const TPlantModule& M)
{
    // prNone marks a module that was never to be written, so its action names the group.
    return M.Result == TPlantResult::prNone ? PlantActionText(M.Action) : PlantResultText(M.Result);
}

// Up to date and ok without a word to add: nothing to list.
bool Listed(const TPlantModule& M)
{
    // An ok module is listed only with a reason. Every other module is listed, except an
    // up-to-date module that was never to be written.
    if (M.Result == TPlantResult::prOk)
        return !M.Reason.empty();
    return !(M.Result == TPlantResult::prNone && M.Action == TPlantAction::paUpToDate);
}

} // namespace

std::string PlantOutcomeText(const TPlantPlan& Plan, size_t MaxListed)
{
    // Groups in the order a user reads them: what was done, what went wrong, what was left alone.
    std::vector<std::string> order;
    for (TPlantResult r : {TPlantResult::prOk, TPlantResult::prFailed, TPlantResult::prCancelled,
                           TPlantResult::prNotStarted, TPlantResult::prRunning, TPlantResult::prPending})
        order.push_back(PlantResultText(r));
    for (TPlantAction a : {TPlantAction::paUpToDate, TPlantAction::paNewer, TPlantAction::paNoImage,
                           TPlantAction::paSkipDuplicate, TPlantAction::paSkipUnsupported,
                           TPlantAction::paSkipCardInfoUnknown, TPlantAction::paUpdate, TPlantAction::paRecover})
        order.push_back(PlantActionText(a));
    // Keyed by display text and printed in the order of `order`, so a group whose name is not in
    // `order` never appears.
    std::map<std::string, std::vector<const TPlantModule*>> groups;
    for (const TPlantModule& m : Plan.Modules)
        groups[GroupOf(m)].push_back(&m);
    std::string text;
    for (const std::string& name : order) {
        const auto it = groups.find(name);
        if (it == groups.end())
            continue;
        // The count covers every module of the group, including those Listed leaves out.
        text += name + ": " + std::to_string(it->second.size()) + "\n";
        size_t listed = 0, more = 0;
        for (const TPlantModule* m : it->second) {
            if (!Listed(*m))
                continue;
            // With MaxListed 20 and 23 listed modules, 20 lines are written, followed by "... and
            // 3 more".
            if (listed++ < MaxListed)
                text += "  " + ModuleLine(*m) + "\n";
            else
                ++more;
        }
        if (more > 0)
            text += "  ... and " + std::to_string(more) + " more\n";
    }
    std::string silent;
    int count = 0;
    for (const TPlantController& c : Plan.Controllers)
        if (!c.Answered && ++count <= int(MaxListed))
            silent += (silent.empty() ? "" : ", ") + std::to_string(c.NAD);
    if (count > 0)
        text += "controllers without answer: " + std::to_string(count) + " (" + silent +
                (count > int(MaxListed) ? ", ..." : "") + ")\n";
    return text;
}
