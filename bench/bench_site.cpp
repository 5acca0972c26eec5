// A whole site: sim/plant-64x8.json (64 controllers with 8 modules each, 100 kbit/s buses, idle
// for a minute before) served by korvo-sim in its own process and updated by korvombx in another,
// as a user would run it. The write of the site (8 at once per bus) against one module alone; the
// dry run's plan against one controller's module scan; korvombx's CPU and peak memory over the
// site's write; korvo-sim's own CPU meanwhile, and then the same write with the simulator in this
// process as the tests host it, so that a simulator that cannot keep up shows either way.
#include "BenchCommon.h"
#include "BenchFigures.h"

#include "Fixtures.h"
#include "sim/SimConfig.h"
#include "sim/Simulator.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace bench {

namespace {

constexpr size_t kImageSize = 8192;
constexpr int kParallel = 8;
constexpr int kRunLimitMs = 20 * 60 * 1000;
const QStringList kIdleSim = {"--idle", "60"};

sim::SimConfig SiteConfig()
{
    std::ifstream in(std::string(KORVO_SOURCE_DIR) + "/sim/plant-64x8.json");
    std::stringstream text;
    text << in.rdbuf();
    sim::SimConfig config;
    std::string error;
    if (!sim::SimConfigFromJson(text.str(), config, error))
        std::printf("plant-site: plant-64x8.json: %s\n", error.c_str());
    return config;
}

// What korvombx and korvo-sim had used at one moment of a run.
struct TSample {
    double Ms = 0;
    double CliCpu = 0;
    double SimCpu = 0;
    std::map<qint64, double> SimThreads;
    double CliPeakMiB = 0;
};

struct TCliRun {
    int ExitCode = -1;
    double StartMs = 0;
    double EndMs = 0;
    std::vector<std::pair<double, QString>> Lines; // standard error, each with the time it came
    QByteArray Out;
    std::vector<TSample> Samples;
};

// korvombx with Args against the running simulator (korvo-sim, or with none the one this process
// hosts), its standard error read line by line as it comes and both processes sampled every 250 ms.
TCliRun RunCli(const QStringList& Args, TSimProcess* Sim, const QString& DataHome)
{
    TCliRun r;
    QProcess cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", DataHome); // the service history of these runs goes there
    cli.setProcessEnvironment(env);
    r.StartMs = NowMs();
    cli.start(QStringLiteral(KORVOMBX_BIN), Args);
    if (!cli.waitForStarted(5000))
        return r;
    cli.closeWriteChannel();
    const qint64 pid = cli.processId();
    const qint64 simPid = Sim ? Sim->ProcessId() : QCoreApplication::applicationPid();
    double nextSample = 0;
    while (cli.state() != QProcess::NotRunning && NowMs() - r.StartMs < kRunLimitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (Sim)
            Sim->DiscardOutput();
        cli.setReadChannel(QProcess::StandardError);
        while (cli.canReadLine())
            r.Lines.push_back({NowMs(), QString::fromUtf8(cli.readLine()).trimmed()});
        if (NowMs() >= nextSample) {
            nextSample = NowMs() + 250;
            TSample s{NowMs(), CpuSecondsOf(pid), CpuSecondsOf(simPid), ThreadCpuSecondsOf(simPid),
                      PeakResidentMiBOf(pid)};
            if (s.CliCpu >= 0)
                r.Samples.push_back(std::move(s));
        }
        QThread::msleep(5);
    }
    if (cli.state() != QProcess::NotRunning) {
        cli.kill();
        cli.waitForFinished(5000);
    }
    cli.waitForFinished(5000);
    r.EndMs = NowMs();
    r.ExitCode = cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
    cli.setReadChannel(QProcess::StandardError);
    while (cli.canReadLine())
        r.Lines.push_back({NowMs(), QString::fromUtf8(cli.readLine()).trimmed()});
    r.Out = cli.readAllStandardOutput();
    return r;
}

// The write phase of an update run, told by its own lines: each module's line comes when it ended,
// and the report gives how long it ran, so the first start and the last end are known.
struct TWritePhase {
    double StartMs = -1;
    double EndMs = -1;
    int Ok = 0;
    int Ended = 0;
    double Ms() const { return StartMs >= 0 && EndMs > StartMs ? EndMs - StartMs : -1; }
};

TWritePhase WritePhase(const TCliRun& Run)
{
    std::map<std::pair<int, int>, double> seconds;
    for (const QJsonValue& v : QJsonDocument::fromJson(Run.Out).object()["modules"].toArray()) {
        const QJsonObject m = v.toObject();
        seconds[{m["controller"].toInt(), m["nad"].toInt()}] = m["seconds"].toDouble();
    }
    static const QRegularExpression line("^controller (\\d+) module (\\d+): (\\w+)");
    TWritePhase w;
    for (const auto& [at, text] : Run.Lines) {
        const QRegularExpressionMatch m = line.match(text);
        if (!m.hasMatch())
            continue;
        const auto it = seconds.find({m.captured(1).toInt(), m.captured(2).toInt()});
        if (it == seconds.end())
            continue;
        ++w.Ended;
        w.Ok += m.captured(3) == "ok";
        const double start = at - it->second * 1000;
        w.StartMs = w.StartMs < 0 ? start : std::min(w.StartMs, start);
        w.EndMs = std::max(w.EndMs, at);
    }
    return w;
}

// The sample nearest to a moment.
const TSample* At(const std::vector<TSample>& Samples, double Ms)
{
    const TSample* best = nullptr;
    for (const TSample& s : Samples)
        if (!best || std::abs(s.Ms - Ms) < std::abs(best->Ms - Ms))
            best = &s;
    return best;
}

struct TShares {
    double Cli = -1;
    double Sim = -1;
    double SimBusiestThread = -1;
};

// CPU of both processes between two moments, as shares of one core in %.
TShares CpuShares(const std::vector<TSample>& Samples, double FromMs, double ToMs)
{
    TShares r;
    const TSample* a = At(Samples, FromMs);
    const TSample* b = At(Samples, ToMs);
    if (!a || !b || b->Ms - a->Ms < 500)
        return r;
    const double span = (b->Ms - a->Ms) / 1000.0;
    r.Cli = (b->CliCpu - a->CliCpu) / span * 100;
    r.Sim = (b->SimCpu - a->SimCpu) / span * 100;
    for (const auto& [tid, seconds] : b->SimThreads) {
        const auto before = a->SimThreads.find(tid);
        r.SimBusiestThread = std::max(r.SimBusiestThread,
                                      (seconds - (before == a->SimThreads.end() ? 0 : before->second)) / span * 100);
    }
    return r;
}

std::string Fixed(double Value, int Decimals)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.*f", Decimals, Value);
    return text;
}

QStringList UpdateArgs(const QString& Folder, const QStringList& More)
{
    return QStringList{"--json", "update", "--firmware-dir", Folder} + More;
}

int CountActions(const QByteArray& Json, const QString& Action)
{
    int n = 0;
    for (const QJsonValue& v : QJsonDocument::fromJson(Json).object()["modules"].toArray())
        n += v.toObject()["action"].toString() == Action;
    return n;
}

// One module alone: the site's first controller with its first module only.
double OneModuleMs(const sim::SimConfig& Site, const QString& Folder, const QString& DataHome)
{
    sim::SimConfig one;
    one.controllers.push_back(Site.controllers.front());
    one.controllers.front().modules.resize(1);
    TSimProcess sim;
    if (!sim.Start(one, kIdleSim)) {
        std::printf("plant-site: korvo-sim did not start\n");
        return -1;
    }
    const TCliRun run = RunCli(UpdateArgs(Folder, {"--yes"}), &sim, DataHome);
    const TWritePhase w = WritePhase(run);
    if (run.ExitCode != 0 || w.Ok != 1)
        std::printf("plant-site: one module: exit code %d, %d ok\n", run.ExitCode, w.Ok);
    return w.Ms();
}

// The same write with the site served by this process, as the tests host the simulator: its CPU
// (with this process's sampling, which is little) and the write's time.
void InProcessSite(const sim::SimConfig& Site, const QString& Folder, const QString& DataHome)
{
    sim::TSimulator simulator(Site);
    std::string error;
    if (!simulator.Start(&error)) {
        std::printf("plant-site: the in-process simulator did not start: %s\n", error.c_str());
        return;
    }
    for (size_t i = 0; i < simulator.ControllerCount(); ++i)
        simulator.Controller(i).FillBacklogAsIdle(60000);
    const TCliRun run =
        RunCli(UpdateArgs(Folder, {"--yes", "--parallel", QString::number(kParallel), "--max-failures", "512"}), nullptr,
               DataHome);
    const TWritePhase w = WritePhase(run);
    const TShares cpu = CpuShares(run.Samples, w.StartMs, w.EndMs);
    Note("with the simulator in this process instead: the write " + std::to_string(int(w.Ms())) + " ms, " +
         std::to_string(w.Ok) + " ok; the simulator " + Fixed(cpu.Sim, 1) + " % of one core, korvombx " +
         Fixed(cpu.Cli, 1) + " %");
}

// The dry run as a user runs it (korvombx finds the controllers itself) against one controller's
// module scan, and the same plan with the controllers named.
void PlanFigures(const sim::SimConfig& Site, const QString& Folder, const QString& DataHome, TSimProcess& Sim)
{
    const TCliRun scan = RunCli({"--json", "modules", "--controller", "1"}, &Sim, DataHome);
    const TCliRun plan = RunCli(UpdateArgs(Folder, {"--dry-run"}), &Sim, DataHome);
    const double scanMs = scan.EndMs - scan.StartMs;
    const double planMs = plan.EndMs - plan.StartMs;
    Figure("site_plan_ratio", scan.ExitCode == 0 && plan.ExitCode == 0 ? planMs / scanMs : -1, 3,
           "goal <= 1.5; korvombx update --dry-run over 64 controllers / korvombx modules of one controller");
    Note("dry run " + std::to_string(int(planMs)) + " ms (" + std::to_string(CountActions(plan.Out, "update")) +
         " modules to update), module scan " + std::to_string(int(scanMs)) + " ms; both whole korvombx runs");
    // The controller scan (TimeoutKorvoScan) is the dry run's alone: the same plan for the 64
    // controllers named shows what the rest costs.
    QStringList named{"--dry-run"};
    for (const auto& c : Site.controllers)
        named << "--controller" << QString::number(c.nad);
    const TCliRun namedPlan = RunCli(UpdateArgs(Folder, named), &Sim, DataHome);
    const double namedMs = namedPlan.EndMs - namedPlan.StartMs;
    Note("the same dry run with the 64 controllers named (no controller scan): " + std::to_string(int(namedMs)) +
         " ms, " + Fixed(namedMs / scanMs, 3) + " x the module scan");
}

// The whole site written against one module alone, korvombx's CPU and memory meanwhile, and
// korvo-sim's own CPU; a dry run afterwards finds every module up to date.
void WriteFigures(const QString& Folder, const QString& DataHome, TSimProcess& Sim, double OneMs)
{
    const TCliRun run = RunCli(
        UpdateArgs(Folder, {"--yes", "--parallel", QString::number(kParallel), "--max-failures", "512"}), &Sim, DataHome);
    const TWritePhase w = WritePhase(run);
    Figure("site_ratio", OneMs > 0 && w.Ms() > 0 ? w.Ms() / OneMs : -1, 3,
           "goal <= 1.2; 64 controllers x 8 modules x 8 KiB, 8 at once per 100 kbit/s bus / one module alone");
    const TShares cpu = CpuShares(run.Samples, w.StartMs, w.EndMs);
    Figure("site_cpu_percent", cpu.Cli, 1, "goal <= 50; korvombx over the site's write, share of one core");
    Figure("site_peak_rss_mib", run.Samples.empty() ? -1 : run.Samples.back().CliPeakMiB, 1,
           "goal <= 200; korvombx, the whole command");
    Note("the site's write " + std::to_string(int(w.Ms())) + " ms, one module alone " + std::to_string(int(OneMs)) +
         " ms; " + std::to_string(w.Ok) + " of " + std::to_string(w.Ended) + " ended ok, exit code " +
         std::to_string(run.ExitCode) + "; whole command " + std::to_string(int(run.EndMs - run.StartMs)) + " ms");
    Note("korvo-sim meanwhile: " + Fixed(cpu.Sim, 1) + " % of one core, its busiest thread " +
         Fixed(cpu.SimBusiestThread, 1) + " %");
    const TCliRun again = RunCli(UpdateArgs(Folder, {"--dry-run"}), &Sim, DataHome);
    Note(std::to_string(CountActions(again.Out, "up to date")) + " modules up to date when planned again");
}

} // namespace

void SiteFigures()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("firmware");
    QDir().mkpath(folder);
    for (const int card : {29, 35, 107})
        testsupport::WriteHexFile((folder + QString("/card%1-3.4.hex").arg(card)).toStdString(),
                                  testsupport::FirmwareImage(kImageSize, uint16_t(card), 3, 4));
    const QString dataHome = dir.filePath("data");
    const sim::SimConfig site = SiteConfig();
    Note("load average before: " + LoadAverage());
    const double oneMs = OneModuleMs(site, folder, dataHome);
    {
        TSimProcess sim;
        if (!sim.Start(site, kIdleSim)) {
            std::printf("plant-site: korvo-sim did not start\n");
            return;
        }
        PlanFigures(site, folder, dataHome, sim);
        WriteFigures(folder, dataHome, sim, oneMs);
    }
    InProcessSite(site, folder, dataHome);
    Note("load average after: " + LoadAverage());
}

} // namespace bench
