// korvombx update: the plant update from the command line. The engine plans and runs; this file
// shows the plan, asks for the confirmation, draws the progress and prints the outcome.
#include "cli/CliCommands.h"

#include "cli/CliOutput.h"
#include "platform/Platform.h"
#include "platform/os/OsTerminal.h"
#include "stores/HistoryStore.h"
#include "plant/PlantHistory.h"
#include "plant/PlantUpdate.h"
#include "presentation/TableExport.h"

#include <QJsonArray>

#include <cstdio>
#include <iostream>


namespace {

QString Q(const std::string& Text)
{
    return QString::fromStdString(Text);
}

std::string Duration(double Seconds)
{
    const long s = long(Seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof(text), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof(text), "%ld:%02ld", s / 60, s % 60);
    return text;
}

// The plant's progress: on a terminal one line per controller and one per running module, redrawn
// in place; otherwise one line per module that ended.
class TPlantCliUser : public IWorkflowUser, public IPlantUpdateListener {
public:
    TPlantCliUser(TCliUser& Cli, bool Terminal, bool Quiet) : fCli(Cli), fTerminal(Terminal && !Quiet), fQuiet(Quiet) {}
    void SetPlant(const TPlantUpdate* Plant) { fPlant = Plant; }

    void ProgressShow(const std::string&, const std::string& Text, bool, bool) override { fStep = Text; }
    void Progress(uint32_t, uint32_t, bool& Cancel) override
    {
        if (InterruptRequested())
            Cancel = true;
        const int64_t now = platform::TickCount();
        if (fTerminal && now - fLastDraw >= 250) {
            fLastDraw = now;
            Draw();
        }
    }
    void ProgressHide() override { Erase(); }
    void RowStatusChanged(const TMBXDevice&) override {}
    void ModulesChanged() override {}
    bool ConfirmWarning(const std::string&) override { return false; }
    void ShowMessage(const std::string& Text, TMessageKind) override
    {
        Erase();
        fCli.Note(Text);
    }

    void ModuleStarted(const TPlantModuleRecord&) override {}
    void ModuleEnded(const TPlantModuleRecord& R) override
    {
        if (fTerminal || fQuiet)
            return;
        std::cerr << "controller " << R.ControllerNAD << " module " << R.ModuleNAD << ": " << R.Result
                  << (R.Reason.empty() ? "" : " (" + R.Reason + ")") << "\n";
    }

private:
    void Draw()
    {
        if (!fPlant)
            return;
        Erase();
        const TPlantPlan& p = fPlant->Result();
        std::vector<std::string> lines;
        const int done = p.Count(TPlantResult::prOk) + p.Count(TPlantResult::prFailed) + p.Count(TPlantResult::prCancelled);
        const int running = p.Count(TPlantResult::prRunning);
        lines.push_back(fStep + " " + std::to_string(done) + " done, " + std::to_string(running) + " running, " +
                        std::to_string(p.Count(TPlantResult::prPending)) + " left, about " +
                        Duration(fPlant->SecondsLeft()) + " to go");
        for (size_t c = 0; c < p.Controllers.size(); ++c) {
            int ok = 0, failed = 0, run = 0, left = 0;
            for (const TPlantModule& m : p.Modules) {
                if (m.Controller != int(c))
                    continue;
                ok += m.Result == TPlantResult::prOk;
                failed += m.Result == TPlantResult::prFailed || m.Result == TPlantResult::prCancelled;
                run += m.Result == TPlantResult::prRunning;
                left += m.Result == TPlantResult::prPending;
            }
            lines.push_back("  controller " + std::to_string(p.Controllers[c].NAD) + ": " + std::to_string(ok) + " ok, " +
                            std::to_string(failed) + " failed, " + std::to_string(run) + " running, " +
                            std::to_string(left) + " left");
            for (const TPlantModule& m : p.Modules)
                if (m.Controller == int(c) && m.Result == TPlantResult::prRunning)
                    lines.push_back("    module " + std::to_string(m.NAD) + " " + m.CardName + " " +
                                    std::to_string(m.Percent) + "%");
        }
        for (const std::string& l : lines)
            std::cerr << "\r\033[K" << l << "\n";
        fDrawn = int(lines.size());
        std::cerr << std::flush;
    }
    void Erase()
    {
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

bool AskToStart(const TPlantPlan& p)
{
    if (!os::IsTerminal(os::TStdStream::Input))
        return false;
    std::cerr << "Write " << p.ToWrite() << " modules (" << p.Blocks << " blocks, about " << Duration(p.EstimateSeconds)
              << ")? [y/N] " << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    return answer == "y" || answer == "Y" || answer == "yes";
}

} // namespace

int TCliCommands::Update()
{
    if (fSession.Comm().DirectConnection() && fLine.Controllers.size() != 1) {
        fUser.Error("a direct cable reaches one controller: name it with one --controller");
        return exUsage;
    }
    const bool terminal = os::IsTerminal(os::TStdStream::Error);
    TPlantCliUser user(fUser, terminal, fLine.Global.Quiet);
    TPlantUpdate plant(user, [&](IWorkflowUser& u) { return MakeSessionLike(fSession, u); }, fSession.CommSettings());
    TPlantHistory history(fHistory, &user);
    plant.SetListener(&history);
    user.SetPlant(&plant);

    TPlanOptions options;
    options.Parallel = fLine.Parallel.value_or(fSession.ParallelSends());
    options.Force = fLine.Force;
    options.AllowDowngrade = fLine.AllowDowngrade;
    const TPlantOutcome planned = plant.Plan(fLine.FirmwareDir, fLine.Controllers, options);
    for (const TRefusedFirmware& r : plant.Library().Refused())
        fUser.Note("refused " + r.FileName + ": " + r.Reason);
    if (planned == TPlantOutcome::poNoImage) {
        fUser.Error(plant.Library().Error().empty() ? "the folder " + fLine.FirmwareDir + " has no usable image"
                                                    : plant.Library().Error());
        if (fLine.Global.Json)
            PrintJson(PlantJson(plant));
        return exInputFile;
    }
    if (planned == TPlantOutcome::poRefused)
        return exLink;
    if (planned == TPlantOutcome::poCancelled)
        return exCancelled;

    const auto output = [&] {
        int rc = exOK;
        std::string error;
        const TTextRows rows = PlantRows(plant.Result());
        if (!fLine.ReportFile.empty() && !SaveTextFile(fLine.ReportFile, DelimitedText(rows, CsvFormat), error)) {
            fUser.Error(error);
            rc = exUsage;
        }
        if (fLine.Global.Json) {
            PrintJson(PlantJson(plant));
            return rc;
        }
        TTextTable table(rows.front());
        for (size_t i = 1; i < rows.size(); ++i)
            table.AddRow(rows[i]);
        PrintText(table.Text() + PlanSummary(plant.Result()));
        return rc;
    };
    if (planned == TPlantOutcome::poNoController) {
        output();
        fUser.Error("no controller answered");
        return exLink;
    }
    if (fLine.DryRun || plant.Result().ToWrite() == 0)
        return output();
    if (!fLine.Yes) {
        if (!fLine.Global.Json) {
            TTextTable table(PlantRows(plant.Result()).front());
            const TTextRows rows = PlantRows(plant.Result());
            for (size_t i = 1; i < rows.size(); ++i)
                table.AddRow(rows[i]);
            std::cerr << table.Text() << PlanSummary(plant.Result());
        }
        if (!AskToStart(plant.Result())) {
            fUser.Error("the plan was not confirmed (--yes confirms it); nothing written");
            return exCancelled;
        }
    }
    TPlantRunOptions run;
    run.MaxFailures = fLine.MaxFailures.value_or(3);
    run.Canary = fLine.Canary;
    run.SkipIdenticalBlocks = fLine.SkipIdenticalBlocks;
    const TPlantOutcome outcome = plant.Run(run);
    if (outcome == TPlantOutcome::poRefused)
        return exLink; // a controller in use: told, nothing written
    const int rc = output();
    if (outcome == TPlantOutcome::poCancelled || fUser.Cancelled())
        return exCancelled;
    if (outcome == TPlantOutcome::poFailed)
        return exModule;
    return rc;
}
