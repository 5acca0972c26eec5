// korvombx update: the plant update from the command line. The engine plans and runs; this file
// shows the plan, asks for the confirmation, draws the progress and prints the outcome.
#include "cli/CliCommands.h"

#include "cli/CliOutput.h"
#include "platform/Platform.h"
#include "platform/os/OsTerminal.h"
#include "stores/HistoryStore.h"
#include "plant/PlantHistory.h"
#include "plant/PlantSummary.h"
#include "plant/PlantUpdate.h"
#include "presentation/TableExport.h"

#include <QJsonArray>

#include <algorithm>
#include <cstdio>
#include <iostream>


namespace {

QString Q(const std::string& Text)
{
    return QString::fromStdString(Text);
}

std::string Duration(double Seconds)
{
    // Rounds to the nearest second, then uses m:ss under an hour and h:mm:ss from an hour up: 59.6
    // gives "1:00", and 3725.4 gives "1:02:05".
    const long s = long(Seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof(text), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof(text), "%ld:%02ld", s / 60, s % 60);
    return text;
}

// The plant's progress: on a terminal one line per controller, redrawn in place; otherwise one line
// per module that ended.
class TPlantCliUser : public IWorkflowUser, public IPlantUpdateListener {
public:
    // Redraws in place only when standard error is a terminal and --quiet is not set. --quiet also
    // silences the per-module lines.
    TPlantCliUser(TCliUser& Cli, bool Terminal, bool Quiet) : fCli(Cli), fTerminal(Terminal && !Quiet), fQuiet(Quiet) {}
    void SetPlant(const TPlantUpdate* Plant) { fPlant = Plant; }

    // Only the step text is kept; Draw puts it on its first line.
    void ProgressShow(const std::string&, const std::string& Text, bool, bool) override { fStep = Text; }
    void Progress(uint32_t, uint32_t, bool& Cancel) override
    {
        // Ctrl-C reaches the engine through Cancel on its next progress call.
        if (InterruptRequested())
            Cancel = true;
        const int64_t now = platform::TickCount();
        // Redraws at most once every 250 TickCount units, however often the engine reports
        // progress.
        if (fTerminal && now - fLastDraw >= 250) {
            fLastDraw = now;
            Draw();
        }
    }
    void ProgressHide() override { Erase(); }
    void RowStatusChanged(const TMBXDevice&) override {}
    void ModulesChanged() override {}
    // Any risk warning raised during the plant update is declined, since nobody is asked in the
    // middle of a run.
    bool ConfirmWarning(const std::string&) override { return false; }
    void ShowMessage(const std::string& Text, TMessageKind) override
    {
        // Erases the drawn lines first, so the note is not mixed into the progress lines. The next
        // redraw then starts below it.
        Erase();
        fCli.Note(Text);
    }

    void ModuleStarted(const TPlantModuleRecord&) override {}
    void ModuleEnded(const TPlantModuleRecord& R) override
    {
        // With the live display the controller lines carry the progress, and --quiet prints
        // nothing. Otherwise each module prints e.g. "controller 3 module 12: ok" on standard
        // error, with any reason in brackets.
        if (fTerminal || fQuiet)
            return;
        std::cerr << "controller " << R.ControllerNAD << " module " << R.ModuleNAD << ": " << R.Result
                  << (R.Reason.empty() ? "" : " (" + R.Reason + ")") << "\n";
    }

private:
    // The plant's line, then one line per controller, cut to the terminal's width; when the
    // controllers do not all fit its height, those with nothing left to do give way first and the
    // rest are counted on one line.
    void Draw()
    {
        // Nothing is drawn until SetPlant has given a plant.
        if (!fPlant)
            return;
        Erase();
        const TPlantPlan& p = fPlant->Result();
        std::vector<std::string> lines{fStep};
        if (!p.Modules.empty())
            AddPlantLines(p, lines);
        const int width = os::TerminalColumns(os::TStdStream::Error);
        // Lines are cut to one column less than the terminal's width. Erase moves up one row per
        // line it counted, so a line that wrapped would leave a row behind. When the width is
        // unknown, lines are not cut.
        const size_t columns = width > 1 ? size_t(width - 1) : std::string::npos; // a wrapped line would not be erased
        for (const std::string& l : lines)
            std::cerr << "\r\033[K" << l.substr(0, columns) << "\n";
        // Erase moves up this many lines on the next call.
        fDrawn = int(lines.size());
        std::cerr << std::flush;
    }
    void AddPlantLines(const TPlantPlan& p, std::vector<std::string>& Lines) const
    {
        const std::vector<TPlantControllerCount> counts = CountByController(p);
        std::vector<const TPlantControllerCount*> all;
        for (const TPlantControllerCount& c : counts)
            all.push_back(&c);
        const TPlantControllerCount total = SumCounts(all);
        // The step line gets the totals appended, e.g. "12 done, 2 running, 30 left, about 4:10 to
        // go". Done counts ok and failed.
        Lines.front() += ' ';
        Lines.front() += std::to_string(total.Ok + total.Failed) + " done, " + std::to_string(total.Running);
        Lines.front() += " running, " + std::to_string(total.Left);
        Lines.front() += " left, about " + Duration(fPlant->SecondsLeft()) + " to go";
        const int rows = os::TerminalRows(os::TStdStream::Error);
        // The room is the terminal's rows minus two, but at least 3, and 24 rows are assumed when
        // the height is unknown: 10 rows give 8, an unknown height gives 22.
        const std::vector<bool> shown = ShownControllers(p, counts, size_t(std::max(3, (rows > 0 ? rows : 24) - 2)));
        std::vector<const TPlantControllerCount*> others;
        for (size_t c = 0; c < counts.size(); ++c) {
            if (shown[c])
                Lines.push_back("  " + PlantControllerLine(p.Controllers[c], counts[c]));
            else if (p.Controllers[c].Answered)
                others.push_back(&counts[c]);
        }
        if (!others.empty())
            Lines.push_back("  ... " + std::to_string(others.size()) + " more controllers: " +
                            PlantCountsText(SumCounts(others)));
    }
    // The controllers that get a line of their own among Room lines: all that answered when they
    // fit, else those with modules running or waiting first, and one line is kept for the rest.
    static std::vector<bool> ShownControllers(const TPlantPlan& p, const std::vector<TPlantControllerCount>& Counts,
                                              size_t Room)
    {
        // Pass 0 collects controllers that answered and still have modules running or left, pass 1
        // those with nothing left, so busy controllers come first. Controllers that did not answer
        // are never in the order.
        std::vector<size_t> order;
        for (int pass = 0; pass < 2; ++pass)
            for (size_t c = 0; c < Counts.size(); ++c)
                if (p.Controllers[c].Answered && (Counts[c].Running + Counts[c].Left > 0) == (pass == 0))
                    order.push_back(c);
        // When they do not fit, Room - 1 are kept so one line stays free for the summary. Room 8
        // with 12 candidates shows 7 and sums 5. Room is at least 3 here.
        if (order.size() > Room)
            order.resize(Room - 1);
        std::vector<bool> shown(Counts.size(), false);
        for (size_t c : order)
            shown[c] = true;
        return shown;
    }
    void Erase()
    {
        // Moves up and clears one line per drawn line, counting fDrawn down to zero, so a second
        // Erase does nothing.
        for (; fDrawn > 0; --fDrawn)
            std::cerr << "\033[A\r\033[K";
        std::cerr << std::flush;
    }

    TCliUser& fCli;
    const TPlantUpdate* fPlant = nullptr;
    bool fTerminal;
    bool fQuiet;
    std::string fStep;
    int64_t fLastDraw = 0;
    int fDrawn = 0;
};

QJsonObject PlantJson(const TPlantUpdate& Plant)
{
    const TPlantPlan& p = Plant.Result();
    QJsonArray refused;
    for (const TRefusedFirmware& r : Plant.Library().Refused())
        refused.append(QJsonObject{{"file", Q(r.FileName)},
                                   {"line", r.Line > 0 ? QJsonValue(r.Line) : QJsonValue(QJsonValue::Null)},
                                   {"rule", Q(r.Rule)},
                                   {"reason", Q(r.Reason)}});
    QJsonArray controllers;
    for (const TPlantController& c : p.Controllers)
        controllers.append(QJsonObject{{"nad", int(c.NAD)}, {"ip", Q(c.IP)}, {"answered", c.Answered},
                                       {"parallel", c.Parallel}, {"blocks", c.Blocks},
                                       {"estimate_seconds", c.EstimateSeconds}, {"note", Q(c.Note)}});
    QJsonArray modules;
    for (const TPlantModule& m : p.Modules)
        modules.append(QJsonObject{
            {"controller", int(m.ControllerNAD)},
            {"nad", int(m.NAD)},
            {"card_id", int(m.CardID)},
            {"card", Q(m.CardName)},
            {"serial", int(m.Serial)},
            {"action", Q(PlantActionText(m.Action))},
            {"version_before", Q(m.VersionBefore)},
            {"version_folder", Q(m.VersionFolder)},
            {"file", m.Image ? QJsonValue(Q(m.Image->FileName)) : QJsonValue(QJsonValue::Null)},
            {"blocks", m.Blocks},
            {"version_after", Q(m.VersionAfter)},
            {"result", Q(PlantResultText(m.Result))},
            {"reason", Q(m.Reason.empty() ? m.Note : m.Reason)},
            {"seconds", m.Seconds},
            {"blocks_written", m.BlocksWritten},
            {"blocks_skipped", m.BlocksSkipped},
        });
    return QJsonObject{{"folder", Q(Plant.Library().Folder())}, {"refused_files", refused},
                       {"controllers", controllers},    {"modules", modules},
                       {"blocks", p.Blocks},           {"estimate_seconds", p.EstimateSeconds}};
}

std::string PlanSummary(const TPlantPlan& p)
{
    std::string text;
    // An answered controller shows its IP, blocks, sends at once and estimate. Any other
    // controller shows only its note.
    for (const TPlantController& c : p.Controllers)
        text += "controller " + std::to_string(c.NAD) +
                (c.Answered ? " (" + c.IP + "): " + std::to_string(c.Blocks) + " blocks, " +
                                  std::to_string(c.Parallel) + " at once, about " + Duration(c.EstimateSeconds)
                            : ": " + c.Note) +
                "\n";
    text += "total: " + std::to_string(p.ToWrite()) + " modules to write, " + std::to_string(p.Blocks) +
            " blocks, about " + Duration(p.EstimateSeconds) + "\n";
    return text;
}

// The plan as a table, one row per module, and each controller's share.
std::string PlanText(const TPlantPlan& p)
{
    const TTextRows rows = PlantRows(p);
    // PlantRows' first row becomes the header line, and the remaining rows are the modules.
    TTextTable table(rows.front());
    for (size_t i = 1; i < rows.size(); ++i)
        table.AddRow(rows[i]);
    return table.Text() + PlanSummary(p);
}

bool AskToStart(const TPlantPlan& p)
{
    // Without a terminal on standard input there is no question, and the plan counts as not
    // confirmed. A run without a person at it needs --yes.
    if (!os::IsTerminal(os::TStdStream::Input))
        return false;
    std::cerr << "Write " << p.ToWrite() << " modules (" << p.Blocks << " blocks, about " << Duration(p.EstimateSeconds)
              << ")? [y/N] " << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    // Only "y", "Y" or "yes" start the writing. Anything else declines, including an empty line.
    return answer == "y" || answer == "Y" || answer == "yes";
}

} // namespace

// The report file, then the plan or, once it ran, its outcome grouped by result (the JSON document
// either way); exUsage when the report could not be written.
int TCliCommands::PrintPlant(const TPlantUpdate& Plant, bool Ran)
{
    // The report is written whether or not the plan ran. A failed write only sets exUsage; the
    // plan or outcome is printed anyway.
    int rc = exOK;
    std::string error;
    if (!fLine.ReportFile.empty() &&
        !SaveTextFile(fLine.ReportFile, DelimitedText(PlantRows(Plant.Result()), CsvFormat), error)) {
        fUser.Error(error);
        rc = exUsage;
    }
    if (fLine.Global.Json)
        PrintJson(PlantJson(Plant));
    else
        PrintText(Ran ? PlantOutcomeText(Plant.Result()) : PlanText(Plant.Result()));
    return rc;
}

int TCliCommands::Update()
{
    // A direct cable needs exactly one --controller, so none or several are refused before
    // anything is planned.
    if (fSession.Comm().DirectConnection() && fLine.Controllers.size() != 1) {
        fUser.Error("a direct cable reaches one controller: name it with one --controller");
        return exUsage;
    }
    const bool terminal = os::IsTerminal(os::TStdStream::Error);
    TPlantCliUser user(fUser, terminal, fLine.Global.Quiet);
    // The engine is given a callback that builds, through MakeSessionLike, a session over
    // whichever workflow user it passes.
    TPlantUpdate plant(user, [&](IWorkflowUser& u) { return MakeSessionLike(fSession, u); }, fSession.CommSettings());
    // The history listens to the plant, and the progress user gets the plant so Draw can read its
    // counts. Both are set before Plan and Run.
    TPlantHistory history(fHistory, &user);
    plant.SetListener(&history);
    user.SetPlant(&plant);

    TPlanOptions options;
    // --parallel wins; otherwise the session's ParallelSends is used.
    options.Parallel = fLine.Parallel.value_or(fSession.ParallelSends());
    options.Force = fLine.Force;
    options.AllowDowngrade = fLine.AllowDowngrade;
    const TPlantOutcome planned = plant.Plan(fLine.FirmwareDir, fLine.Controllers, options);
    // Refused files are noted before the outcome is checked, so they show even when planning
    // failed.
    for (const TRefusedFirmware& r : plant.Library().Refused())
        fUser.Note("refused " + r.FileName + ": " + r.Reason);
    if (planned == TPlantOutcome::poNoImage) {
        fUser.Error(plant.Library().Error().empty() ? "the folder " + fLine.FirmwareDir + " has no usable image"
                                                    : plant.Library().Error());
        // The JSON document is still printed, so its refused_files list reaches a program reading
        // it.
        if (fLine.Global.Json)
            PrintJson(PlantJson(plant));
        return exInputFile;
    }
    if (planned == TPlantOutcome::poRefused)
        return exLink;
    if (planned == TPlantOutcome::poCancelled)
        return exCancelled;

    // The plan is printed first, so each controller's note is shown.
    if (planned == TPlantOutcome::poNoController) {
        PrintPlant(plant, false);
        fUser.Error("no controller answered");
        return exLink;
    }
    // A dry run, or a plan with nothing to write, prints the plan and returns PrintPlant's code,
    // exOK or exUsage.
    if (fLine.DryRun || plant.Result().ToWrite() == 0)
        return PrintPlant(plant, false);
    if (!fLine.Yes) {
        // The plan goes to standard error, which leaves standard output for the final result. In
        // JSON mode it is not shown before the question.
        if (!fLine.Global.Json)
            std::cerr << PlanText(plant.Result());
        if (!AskToStart(plant.Result())) {
            fUser.Error("the plan was not confirmed (--yes confirms it); nothing written");
            return exCancelled;
        }
    }
    TPlantRunOptions run;
    // Up to three failures are allowed unless --max-failures is given.
    run.MaxFailures = fLine.MaxFailures.value_or(3);
    run.Canary = fLine.Canary;
    run.SkipIdenticalBlocks = fLine.SkipIdenticalBlocks;
    const TPlantOutcome outcome = plant.Run(run);
    if (outcome == TPlantOutcome::poRefused)
        return exLink; // a controller in use: told, nothing written
    // The outcome is printed even when the run was cancelled or failed. Only then is the exit code
    // picked: cancellation first, then failure, then any report error.
    const int rc = PrintPlant(plant, true);
    if (outcome == TPlantOutcome::poCancelled || fUser.Cancelled())
        return exCancelled;
    if (outcome == TPlantOutcome::poFailed)
        return exModule;
    return rc;
}
