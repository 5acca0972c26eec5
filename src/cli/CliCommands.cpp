/*
 * Runs each command-line command against a TWorkflowSession and reports the outcome as a text
 * table or a JSON document, returning an exit code. Run dispatches on the exact command name. The
 * module commands all begin with ScanModules, which opens the link, chooses and holds the
 * controller and scans its modules. It leaves in fScanError why the scan fell short. SelectModules
 * then checks the requested modules in the session in request order, and each module's result is
 * read back through RunStatus and RunDetail. Messages go through TCliUser, whose record of seen
 * messages and cancellation also steers the exit codes.
 */
#include "cli/CliCommands.h"

#include "cli/CliBusQuality.h"
#include "cli/CliOutput.h"
#include "modules/uMBXHelper.h"
#include "platform/Platform.h"
#include "platform/os/OsTerminal.h"
#include "presentation/BusQualityView.h"
#include "presentation/TableRules.h"
#include "presentation/RunTexts.h"
#include "operations/BusQualityMeter.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <cmath>

namespace {

QJsonValue TextOrNull(const std::string& Text)
{
    return Text.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(Text));
}

QString Q(const std::string& Text)
{
    return QString::fromStdString(Text);
}

std::string YesNo(bool Value)
{
    return Value ? "yes" : "no";
}

} // namespace

TCliCommands::TCliCommands(const TCommandLine& Line, TCliUser& User, TWorkflowSession& Session)
    : fLine(Line), fUser(User), fSession(Session)
{
}

int TCliCommands::Run()
{
    // Names are compared as exact strings; anything unknown ends with a usage error.
    const std::string& c = fLine.Command;
    if (c == "controllers")
        return Controllers();
    if (c == "modules")
        return Modules();
    if (c == "send")
        return Send();
    if (c == "read-firmware")
        return ReadBack(false);
    if (c == "read-config")
        return ReadBack(true);
    if (c == "split")
        return Split();
    if (c == "bus-quality")
        return BusQuality();
    if (c == "vars")
        return Vars();
    if (c == "sync-clock")
        return SyncClock();
    if (c == "inventory")
        return Inventory();
    if (c == "verify")
        return Verify();
    if (c == "image")
        return Image();
    if (c == "history")
        return History();
    if (c == "update")
        return Update();
    fUser.Error("unknown command '" + c + "'");
    return exUsage;
}

// ---- controllers ----

int TCliCommands::Controllers()
{
    // A link that cannot be opened must not read as a network where no controller answered.
    if (!fSession.Comm().Open(fSession.EthernetAdapterID())) {
        // The same message serves text and JSON output; the JSON document also gets an empty
        // controller list.
        const std::string error = "the network link cannot be opened" +
                                  (fSession.EthernetAdapterID().empty() ? std::string()
                                                                        : " on adapter " + fSession.EthernetAdapterID());
        fUser.Error(error);
        if (fLine.Global.Json)
            PrintJson(QJsonObject{{"controllers", QJsonArray()}, {"error", Q(error)}});
        return exLink;
    }
    // The test opening is closed again before the scan.
    fSession.Comm().Close();
    const int count = fSession.ScanKorvos();
    TKorvoList& list = fSession.Korvos();
    if (fLine.Global.Json) {
        QJsonArray rows;
        for (int i = 0; i < list.Count(); ++i)
            rows.append(QJsonObject{{"nad", int(list.GetItem(i)->NAD())}, {"ip", Q(list.GetItem(i)->IP())}});
        PrintJson(QJsonObject{{"controllers", rows}});
    } else if (count > 0) {
        TTextTable table({"NAD", "IP"});
        for (int i = 0; i < list.Count(); ++i)
            table.AddRow({std::to_string(list.GetItem(i)->NAD()), list.GetItem(i)->IP()});
        PrintText(table.Text());
    }
    if (count == 0) {
        fUser.Error("no controller answered");
        return exLink;
    }
    // A scan that found controllers still exits as cancelled when the user cancelled.
    return fUser.Cancelled() ? exCancelled : exOK;
}

// ---- modules ----

int TCliCommands::ScanModules()
{
    // Bind to the chosen adapter as a controller scan would; the tunnel reopens this binding.
    if (!fSession.Comm().Open(fSession.EthernetAdapterID())) {
        // Kept in fScanError so the listings and details printed later can say why the scan did
        // not run.
        fScanError = "the network link cannot be opened" +
                     (fSession.EthernetAdapterID().empty() ? std::string() : " on adapter " + fSession.EthernetAdapterID());
        fUser.Error(fScanError);
        return exLink;
    }
    // *fLine.Controller is dereferenced here, so every command that scans modules needs a
    // controller on its command line.
    if (!fSession.ChooseKorvo(*fLine.Controller)) {
        fScanError = "controller " + std::to_string(*fLine.Controller) + " cannot be chosen";
        fUser.Error(fScanError);
        return exLink;
    }
    // The controller is this command's from its module scan to its end: no other program may take
    // it between the scan and the run. Another program holding it ends the command at once.
    if (!fSession.HoldKorvo("korvombx " + fLine.Command)) {
        // The refusal text is taken from the last message the user saw instead of being printed a
        // second time.
        fScanError = fUser.LastMessage();
        return exLink;
    }
    return ExitForScan(ScanMBXDevices(fSession));
}

int TCliCommands::ExitForScan(TRunResult Result)
{
    // Cleared first, so only this scan's outcome remains.
    fScanError.clear();
    // A cancel by the user counts even when the scan itself reports another result.
    if (Result == TRunResult::rrCancelled || fUser.Cancelled()) {
        fScanError = "cancelled";
        return exCancelled;
    }
    if (Result == TRunResult::rrDone)
        return exOK;
    // The session tells a connection failure itself; anything else is told here.
    if (fUser.MessageSeen(wftext::ErrorConnecting)) {
        fScanError = wftext::ErrorConnecting;
    } else {
        fScanError = "the module scan behind controller " + std::to_string(*fLine.Controller) + " failed";
        fUser.Error(fScanError);
    }
    return exLink;
}

std::string TCliCommands::StatusText(const TMBXDevice* Device) const
{
    return Device ? fSession.ModuleStatusText(*Device) : std::string();
}

std::string TCliCommands::RunStatus(const TMBXDevice* Device) const
{
    // A module the run never reached keeps its scan status; it was not written or read.
    const bool reached = Device && fUser.Touched(Device) && fSession.LastRun().Reached.count(Device) > 0;
    return reached ? StatusText(Device) : std::string();
}

std::string TCliCommands::RunDetail(const TSelected& Selected, bool Started, const char* NotDone) const
{
    // Precedence: a selection problem, then the scan failure when the run never started, then the
    // bare NotDone text, then the session's detail, e.g. "not sent (module scan: cancelled)" after
    // a cancelled scan.
    if (!Selected.Problem.empty())
        return Selected.Problem;
    if (!Started && !fScanError.empty())
        return std::string(NotDone) + " (module scan: " + fScanError + ")";
    if (!Started || RunStatus(Selected.Device).empty())
        return NotDone;
    return fSession.StatusDetail(Selected.Device);
}

QJsonObject TCliCommands::ModuleJson(const TMBXDevice& d) const
{
    // Hidden card fields are written as null, not left out, so every row has the same keys.
    const bool hide = HidesCardFields(d);
    return QJsonObject{
        {"nad", int(d.NAD())},
        {"card_id", int(d.CardID())},
        {"card_name", Q(CardIdToName(d.CardID()))},
        {"serial", hide ? QJsonValue(QJsonValue::Null) : QJsonValue(int(d.Serial()))},
        {"version", hide ? QJsonValue(QJsonValue::Null) : TextOrNull(d.Version())},
        {"transfer_date", hide ? QJsonValue(QJsonValue::Null) : TextOrNull(TransferDateIso(d))},
        {"messages", int(d.MessageCount())},
        {"status", Q(StatusText(&d))},
        {"duplicate", d.Duplicate()},
        {"bootloader", d.BootloaderActive()},
    };
}

void TCliCommands::PrintModules()
{
    const auto& list = fSession.Modules().List();
    if (fLine.Global.Json) {
        QJsonArray rows;
        for (const TMBXDevice* d : list)
            rows.append(ModuleJson(*d));
        // A scan that did not run to its end says so: its list is what was found before.
        PrintJson(QJsonObject{{"controller", int(*fLine.Controller)}, {"modules", rows}, {"error", TextOrNull(fScanError)}});
        return;
    }
    // An empty list after a failed scan prints nothing more, since the failure was already
    // reported.
    if (list.empty()) {
        if (fScanError.empty())
            fUser.Note("no module answered behind controller " + std::to_string(*fLine.Controller));
        return;
    }
    TTextTable table({"NAD", "Card id", "Type", "Serial", "Firmware", "Transfer date", "Messages", "Status",
                      "Duplicate", "Boot loader"});
    for (const TMBXDevice* d : list) {
        // The table cells use the module cell texts from ModuleCellText, with 0 passed as its last
        // argument.
        const auto cell = [&](int Column) { return ModuleCellText(fSession, *d, Column, 0); };
        table.AddRow({cell(mcNAD), std::to_string(d->CardID()), cell(mcType), cell(mcSerial), cell(mcFirmware),
                      cell(mcTransferDate), std::to_string(d->MessageCount()), cell(mcStatus),
                      YesNo(d->Duplicate()), YesNo(d->BootloaderActive())});
    }
    PrintText(table.Text());
}

int TCliCommands::Modules()
{
    // The list is printed even after a failed scan, showing what was found; the exit code stays
    // the scan's.
    const int rc = ScanModules();
    PrintModules();
    return rc;
}

// ---- choosing the modules of a run ----

bool TCliCommands::SelectModules(std::vector<TSelected>& Selected, bool WithNewNADs)
{
    Selected.clear();
    // Every module is unchecked first, so only the requested ones end up checked.
    fSession.CheckAllModules(false);
    bool ok = true;
    int position = 0;
    for (const TModuleRequest& request : fLine.Modules) {
        // Problem starts empty; any branch below that sets it marks this request as refused.
        TSelected s{request, fSession.Modules().FindByNAD(request.NAD), {}};
        TMBXDevice* d = s.Device;
        if (!d) {
            s.Problem = "no module answered under this NAD";
        } else if (!ModuleRefusal(*d).empty()) {
            s.Problem = ModuleRefusal(*d);
        } else if (!fSession.SetChecked(d, true)) {
            if (!d->VersionSupported())
                s.Problem = "its firmware is too old for its boot loader (unsupported)";
            else if (fSession.Configuration() && !d->CanAcceptConfig())
                s.Problem = "its card type (" + CardIdToName(d->CardID()) + ") takes no configuration";
            else
                s.Problem = "it cannot be selected";
        } else if (WithNewNADs && request.NewNAD != 0 && !NewNADEditable(*d, true)) {
            s.Problem = "its firmware is too old for its boot loader (unsupported)";
        } else {
            // Accepted modules are moved to the top in request order: requests for NADs 7 then 3
            // put module 7 at index 0 and module 3 at index 1.
            const int from = fSession.Modules().IndexOf(d);
            if (from != position)
                fSession.MoveModule(from, position);
            ++position;
            if (WithNewNADs)
                d->SetNewNAD(request.NewNAD);
        }
        if (!s.Problem.empty()) {
            // The loop goes on after a refusal, so every problem is reported in one pass.
            ok = false;
            fUser.Error("module " + std::to_string(request.NAD) + ": " + s.Problem);
        }
        Selected.push_back(std::move(s));
    }
    // A single refused request unchecks every module again.
    if (!ok)
        fSession.CheckAllModules(false);
    return ok;
}

int TCliCommands::ExitForRun(TRunResult Result, const std::vector<TSelected>& Selected)
{
    // Checks in order: cancelled; refused, as a usage error when duplicating NADs were reported
    // and a module error otherwise; any selected module not ending ok; then done or a module
    // error.
    if (Result == TRunResult::rrCancelled || fUser.Cancelled())
        return exCancelled;
    if (Result == TRunResult::rrRefused)
        return fUser.MessageSeen(wftext::DuplicatingNADs) ? exUsage : exModule;
    for (const TSelected& s : Selected)
        if (RunStatus(s.Device) != MBXStatusTextOf(TMBXStatus::isOK))
            return exModule;
    return Result == TRunResult::rrDone ? exOK : exModule;
}

// The run's summary as the window shows it: what did not end "ok", what is left to do, the files.
void TCliCommands::PrintRunSummary()
{
    const std::string summary = RunSummary(fSession);
    if (!summary.empty())
        fUser.Note(summary);
}

// ---- send ----

int TCliCommands::Send()
{
    // The input files are checked before any network work, so a refused file never opens the link.
    if (!fLine.Firmware.empty() && !fSession.OpenFirmware(fLine.Firmware)) {
        fUser.Error("firmware file refused: " + fLine.Firmware +
                    " (it must be a readable Intel HEX file named *.hex whose image holds the firmware header)");
        return exInputFile;
    }
    if (!fLine.Config.empty() && !fSession.OpenConfiguration(fLine.Config)) {
        fUser.Error("configuration file refused: " + fLine.Config + " (it must be a readable *.ini file of at most " +
                    std::to_string(MaxConfigurationSize) + " bytes)");
        return exInputFile;
    }

    std::vector<TSelected> selected;
    int rc = ScanModules();
    bool started = false;
    TRunResult result = TRunResult::rrRefused;
    if (rc == exOK && SelectModules(selected, true)) {
        // Tells WriteNewNADs whether any NAD is to be written, alongside whether firmware and a
        // configuration were given.
        const bool anyNewNAD = std::any_of(fLine.Modules.begin(), fLine.Modules.end(),
                                           [](const TModuleRequest& m) { return m.NewNAD != 0; });
        // The parallel-send setting changes only when the command line gives one.
        if (fLine.Parallel)
            fSession.SetParallelSends(*fLine.Parallel);
        fSession.SetSkipIdenticalBlocks(fLine.SkipIdenticalBlocks);
        fUser.BeginRun();
        result = WriteNewNADs(fSession, {anyNewNAD, !fLine.Firmware.empty(), !fLine.Config.empty()});
        started = true;
        rc = ExitForRun(result, selected);
    } else if (rc == exOK) {
        // A good scan followed by a refused selection exits as a module error.
        rc = exModule;
    }

    QJsonArray rows;
    TTextTable table({"NAD", "New NAD", "Status", "Detail"});
    for (size_t i = 0; i < fLine.Modules.size(); ++i) {
        const TModuleRequest& request = fLine.Modules[i];
        // selected may be shorter than the requests, or empty when the scan failed before
        // selection; such rows get no device, and their detail comes from the scan error.
        const TSelected s = i < selected.size() ? selected[i] : TSelected{request, nullptr, {}};
        const std::string status = started ? RunStatus(s.Device) : std::string();
        const std::string detail = RunDetail(s, started, "not sent");
        const auto& confirmed = fSession.LastRun().ConfirmedVersions;
        // The firmware version after the run is given only for modules whose version was
        // confirmed.
        const auto version = started && s.Device ? confirmed.find(s.Device) : confirmed.end();
        rows.append(QJsonObject{{"nad", int(request.NAD)},
                                {"new_nad", request.NewNAD ? QJsonValue(int(request.NewNAD)) : QJsonValue(QJsonValue::Null)},
                                {"status", Q(status)},
                                {"firmware_after", version == confirmed.end() ? QJsonValue(QJsonValue::Null)
                                                                              : Q(version->second)},
                                {"detail", TextOrNull(detail)}});
        // An empty status shows as "-", and a NewNAD of 0 as an empty cell.
        table.AddRow({std::to_string(request.NAD), request.NewNAD ? std::to_string(request.NewNAD) : "",
                      status.empty() ? "-" : status, detail});
    }
    if (fLine.Global.Json)
        PrintJson(QJsonObject{{"controller", int(*fLine.Controller)}, {"modules", rows}});
    else
        PrintText(table.Text());
    // The summary follows only a run that started.
    if (started)
        PrintRunSummary();
    return rc;
}

// ---- read-firmware / read-config ----

int TCliCommands::ReadBack(bool Configuration)
{
    // A relative output folder is resolved against the current directory; mkpath also succeeds
    // when the folder already exists.
    const QString folder = QDir(Q(fLine.OutDir)).absolutePath();
    if (!QDir().mkpath(folder)) {
        fUser.Error("cannot create the folder " + fLine.OutDir);
        return exUsage;
    }
    // Configurations are read back as .ini files, firmware as .bin files.
    const std::string ext = Configuration ? ".ini" : ".bin";

    std::vector<TSelected> selected;
    int rc = ScanModules();
    bool started = false;
    if (rc == exOK && SelectModules(selected, false)) {
        fUser.BeginRun();
        const TRunResult result = Configuration ? ReadConfiguration(fSession, folder.toStdString())
                                                : ReadFirmware(fSession, folder.toStdString());
        started = true;
        rc = ExitForRun(result, selected);
    } else if (rc == exOK) {
        rc = exModule;
    }

    QJsonArray rows;
    TTextTable table({"NAD", "Status", "File", "Detail"});
    for (size_t i = 0; i < fLine.Modules.size(); ++i) {
        const TModuleRequest& request = fLine.Modules[i];
        const TSelected s = i < selected.size() ? selected[i] : TSelected{request, nullptr, {}};
        const TMBXDevice* d = s.Device;
        const std::string status = started ? RunStatus(d) : std::string();
        // A file name is listed only for modules that ended ok.
        const bool ok = d && status == MBXStatusTextOf(TMBXStatus::isOK);
        const std::string file = ok ? ReadBackFileName(folder.toStdString(), d->CardID(), d->NAD(), ext) : std::string();
        const std::string detail = RunDetail(s, started, "not read");
        rows.append(QJsonObject{{"nad", int(request.NAD)},
                                {"status", Q(status)},
                                {"file", TextOrNull(file)},
                                {"detail", TextOrNull(detail)}});
        table.AddRow({std::to_string(request.NAD), status.empty() ? "-" : status, file, detail});
    }
    if (fLine.Global.Json)
        PrintJson(QJsonObject{{"controller", int(*fLine.Controller)}, {"modules", rows}});
    else
        PrintText(table.Text());
    if (started)
        PrintRunSummary();
    return rc;
}

// ---- split ----

int TCliCommands::Split()
{
    int rc = ScanModules();
    if (rc != exOK) {
        PrintModules();
        return rc;
    }
    // Split works on the first requested module only; front() needs at least one request.
    const int32_t nad = fLine.Modules.front().NAD;
    TMBXDevice* d = fSession.Modules().FindByNAD(nad);
    // Only a NAD answered by more than one module can be split; both refusals still print the
    // module list.
    if (!d || !d->Duplicate()) {
        fUser.Error("module " + std::to_string(nad) +
                    (d ? ": only one module answers under this NAD; there is nothing to split"
                       : ": no module answered under this NAD"));
        PrintModules();
        return exModule;
    }
    fSession.CheckAllModules(false);
    // Only this module is checked before SplitModule runs.
    fSession.SetChecked(d, true);
    // The result goes through ExitForScan, so a failure sets fScanError and shows as the error of
    // the printed list.
    rc = ExitForScan(SplitModule(fSession, d));
    PrintModules();
    return rc;
}

// ---- bus-quality ----

int TCliCommands::BusQuality()
{
    std::vector<TSelected> selected;
    int rc = ScanModules();
    if (rc != exOK)
        return rc;
    // SelectModules has already reported each refusal.
    if (!SelectModules(selected, false))
        return exModule;
    std::unique_ptr<TBusQualityMeter> meter = StartBusTest(fSession);
    if (!meter) {
        fUser.Error("the bus quality measurement cannot start");
        return exLink;
    }
    // The duration in milliseconds: 30 s gives 30000.
    const uint32_t total = uint32_t(fLine.Seconds) * 1000u;
    const int64_t start = platform::TickCount();
    // On a terminal the figures are redrawn at every cycle's end, in place of the progress bar.
    TBusQualityLive live(!fLine.Global.Quiet && os::IsTerminal(os::TStdStream::Error));
    int cycles = 0;
    const auto secondsLeft = [&] {
        // Rounds the time left up to whole seconds: 29001 ms gives 30 and 1 ms gives 1; past the
        // end the value falls to 0 or below, which the caller clamps.
        return int((int64_t(total) - (platform::TickCount() - start) + 999) / 1000);
    };
    // Called by the meter at the end of each cycle; cycles counts from 1.
    meter->OnUpdate = [&] { live.Show(*meter, ++cycles, std::max(0, secondsLeft())); };
    if (live.Drawing())
        live.Show(*meter, 0, fLine.Seconds);
    else
        fUser.ProgressShow("Bus Quality",
                           "Measuring bus quality (" + std::to_string(selected.size()) + " module(s), " +
                               std::to_string(fLine.Seconds) + " s)...",
                           true, false);
    for (;;) {
        const int64_t elapsed = platform::TickCount() - start;
        // An interrupt ends the wait early, just like reaching the time limit.
        if (elapsed >= total || InterruptRequested())
            break;
        if (!live.Drawing())
            fUser.Tick(uint32_t(elapsed), total);
        // Events are processed on each pass of the wait, with a 2 ms sleep between passes.
        platform::ProcessMessages();
        platform::SleepMs(2);
    }
    meter->Stop();
    // OnUpdate is cleared after stopping, because it captures locals of this function.
    meter->OnUpdate = nullptr;
    // Erased before the result prints, so the final table takes the place of the live drawing.
    live.Erase();
    fUser.ProgressHide();

    // An Ethernet quality of 0 is taken to mean the controller never answered.
    const std::string error = meter->EthQuality() == 0 ? "controller " + std::to_string(*fLine.Controller) +
                                                             " did not answer during the measurement"
                                                       : std::string();
    // The figures are printed even after an error or a cancel; the JSON document carries the
    // error.
    PrintBusQualityResult(*meter, *fLine.Controller, fLine.Global.Json, error);
    // A cancel takes precedence over the controller error.
    if (fUser.Cancelled())
        return exCancelled;
    if (!error.empty()) {
        fUser.Error(error);
        return exLink;
    }
    return exOK;
}
