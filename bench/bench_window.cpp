// korvo-bench-window: figures of the desktop program's main window, driven offscreen through its
// actions against a korvo-sim that korvo-bench has started (controller NAD 5 on 127.0.0.2). One
// figure per process, so that the CPU and the memory counted are this window's alone:
//   korvo-bench-window idle     CPU while the window sits unconnected, and while it is connected to a
//                               quiet bus (the module scan's listening)
//   korvo-bench-window stall    the longest gap between two event-loop passes during a firmware write
//   korvo-bench-window rss      the peak resident size after a module scan
#include "BenchCommon.h"

#include "app/fMain.h"
#include "link/uCommSettings.h"
#include "modules/uMBXHelper.h"
#include "uModuleModel.h"

#include "AppDriver.h"
#include "Fixtures.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t kImageSize = 8192;
constexpr double kPauseMs = 500; // the blocking pause after starting the boot loader and after each block

// Lets the window live in its own event loop for Ms milliseconds, as it does between commands.
void Idle(int Ms)
{
    QEventLoop loop;
    QTimer::singleShot(Ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A box the run did not expect is answered (so the figure still comes) and reported.
std::unique_ptr<apptest::TModalAnswerer> AnswerBoxes()
{
    return std::make_unique<apptest::TModalAnswerer>([](QWidget* W) {
        auto* box = qobject_cast<QMessageBox*>(W);
        if (!box)
            return false;
        bench::Note("message box: " + box->text().toStdString());
        box->accept();
        return true;
    });
}

std::unique_ptr<TfmMain> NewWindow()
{
    std::unique_ptr<TfmMain> w = CreateMainForm();
    w->show();
    Idle(300);
    return w;
}

// The window's module scan listens Ms; its other settings stay as it loaded them.
void SetDetectionMs(TfmMain& W, int32_t Ms)
{
    TCommSettings settings = W.Session().CommSettings();
    settings.TimeoutMBXDetection = Ms;
    W.Session().SetCommSettings(settings);
}

// The controller scan and the choice of controller 5, as the clicks would do them.
bool ChooseController(TfmMain& W)
{
    W.acScanKorvos->trigger();
    for (int r = 0; r < W.KorvoModel()->rowCount(); ++r)
        if (W.KorvoModel()->index(r, 0).data().toString().endsWith("  5")) {
            W.vstKorvosClick(r);
            W.ActionList1Update();
            return W.acScanMBXDevices->isEnabled();
        }
    return false;
}

int RunIdle(bool OneCpu)
{
    auto w = NewWindow();
    // Second by second: the median second leaves out what other programs on this machine did to a
    // few of them.
    double cpu0 = 0, t0 = 0, cpu = 0, t = 0;
    bench::TSwitches sw0;
    std::vector<double> slices;
    QTimer second;
    second.setInterval(1000);
    QObject::connect(&second, &QTimer::timeout, [&] {
        const double c = bench::CpuSecondsSelf(), n = bench::NowMs();
        slices.push_back((c - cpu) * 1e5 / (n - t));
        cpu = c;
        t = n;
    });
    const auto start = [&] {
        cpu = cpu0 = bench::CpuSecondsSelf();
        t = t0 = bench::NowMs();
        sw0 = bench::ContextSwitchesOf(0);
        slices.clear();
        second.start();
    };
    double connected = -1, connectedWakes = -1; // the connected figures, for the floor's comparison
    const auto report = [&](const char* Name) {
        second.stop();
        const double all = bench::CpuSecondsSelf() - cpu0, ms = bench::NowMs() - t0;
        const bench::TSwitches sw = bench::ContextSwitchesOf(0);
        const double wakes = sw.WakeUps - sw0.WakeUps;
        connected = bench::Median(slices);
        connectedWakes = wakes * 1000 / ms;
        bench::Figure(Name, bench::Median(slices), 2, "goal <= 2");
        bench::Note("median second; over all " + std::to_string(int(ms / 1000)) + " s: " +
                    std::to_string(all * 1e5 / ms).substr(0, 4) + " %, " + std::to_string(int(wakes * 1000 / ms)) +
                    " wake-ups/s (and " + std::to_string(int((sw.Preemptions - sw0.Preemptions) * 1000 / ms)) +
                    " preemptions/s), " + std::to_string(int(all * 1e6 / std::max(1.0, wakes))) + " us of CPU per wake-up");
    };
    if (!OneCpu) {
        start();
        Idle(5000);
        report("idle_cpu_percent_window_unconnected");
    }
    if (!ChooseController(*w)) {
        std::fprintf(stderr, "idle: controller 5 did not answer\n");
        return 1;
    }
    // The module scan listens for its detection time while connected; measure 10 s in its middle.
    SetDetectionMs(*w, 12000);
    QTimer::singleShot(1000, start);
    QTimer::singleShot(11000, [&] {
        if (OneCpu) {
            second.stop();
            bench::Figure("idle_cpu_percent_window_one_cpu", bench::Median(slices), 2,
                          "goal <= 2; all its threads on one CPU");
        } else {
            report("idle_cpu_percent_window");
        }
    });
    w->acScanMBXDevices->trigger();
    if (OneCpu)
        return 0;

    // The floor under the connected figure: this same program, its window open, doing nothing but
    // one plain exchange with the controller on a 10 ms timer of the toolkit.
    bench::TBarePoller poller;
    if (poller.Open()) {
        QTimer poll;
        poll.setTimerType(Qt::PreciseTimer);
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] { poller.PollOnce(); });
        poll.start();
        start();
        Idle(8000);
        poll.stop();
        const double floor = bench::Median(slices);
        bench::Note("floor: the window with nothing but a plain 10 ms poll on the toolkit's timer spends " +
                    std::to_string(floor).substr(0, 4) + " % of one core here (median second)");
        second.stop();
        bench::Figure("idle_wakeups_per_s_window", connectedWakes, 0,
                      "goal <= 110; the window connected and listening, all its threads");
        bench::Figure("idle_floor_ratio_window", floor > 0 && connected >= 0 ? connected / floor : -1, 2,
                      "goal <= 1.5; idle_cpu_percent_window / the floor measured in the same run");
    }
    return 0;
}

// Every event-loop pass of the window's thread runs due timers; a 1 ms timer notes how long it was
// kept waiting.
class TGapWatch {
public:
    TGapWatch()
    {
        fTimer.setTimerType(Qt::PreciseTimer);
        fTimer.setInterval(1);
        QObject::connect(&fTimer, &QTimer::timeout, [this] { Tick(); });
    }
    void Start()
    {
        fStart = fLast = bench::NowMs();
        fLastCpu = ThreadCpuMs();
        fTimer.start();
    }
    void Stop() { fTimer.stop(); }
    std::vector<double> gaps; // longer than 2 ms
    std::vector<double> when; // where each began, ms after Start
    std::vector<double> busy; // how much of it the thread spent running, ms

private:
    static double ThreadCpuMs()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
    }
    void Tick()
    {
        const double now = bench::NowMs(), cpu = ThreadCpuMs();
        if (now - fLast > 2) {
            gaps.push_back(now - fLast);
            when.push_back(fLast - fStart);
            busy.push_back(cpu - fLastCpu);
        }
        fLast = now;
        fLastCpu = cpu;
    }
    QTimer fTimer;
    double fStart = 0, fLast = 0, fLastCpu = 0;
};

int RunStall()
{
    auto w = NewWindow();
    SetDetectionMs(*w, 1000);
    if (!ChooseController(*w)) {
        std::fprintf(stderr, "stall: controller 5 did not answer\n");
        return 1;
    }
    w->acScanMBXDevices->trigger();
    QTemporaryDir dir;
    const QString hex = dir.filePath("fw8k.hex");
    testsupport::WriteHexFile(hex.toStdString(), testsupport::FirmwareImage(kImageSize, 29, 3));
    w->ChooseOpenFile = [hex](const QString&, const QString&) { return hex; };
    w->acOpenFirmware->trigger();
    w->ActionList1Update();
    if (w->ModuleModel()->rowCount() != 1 || !w->acWriteNewNADs->isEnabled()) {
        std::fprintf(stderr, "stall: the module or the firmware is missing\n");
        return 1;
    }
    const auto boxes = AnswerBoxes();
    TGapWatch watch;
    watch.Start();
    const double start = bench::NowMs();
    w->acWriteNewNADs->trigger();
    const double wall = bench::NowMs() - start;
    watch.Stop();
    // A gap that holds one of the blocking pauses counts only what lies around the pause.
    struct TStall {
        double ms, at, running;
        bool operator<(const TStall& o) const { return ms < o.ms; }
    };
    std::vector<TStall> stalls;
    int pauses = 0;
    for (size_t i = 0; i < watch.gaps.size(); ++i) {
        double g = watch.gaps[i];
        if (g >= kPauseMs) {
            ++pauses;
            g -= kPauseMs;
        }
        stalls.push_back({g, watch.when[i], watch.busy[i]});
    }
    std::sort(stalls.rbegin(), stalls.rend());
    const double worst = stalls.empty() ? 0 : stalls.front().ms;
    std::string longest;
    for (size_t i = 0; i < std::min<size_t>(5, stalls.size()); ++i) {
        char text[96];
        std::snprintf(text, sizeof(text), "%s%.1f at %.2f s (%.1f running)", i ? ", " : "", stalls[i].ms,
                      stalls[i].at / 1000, stalls[i].running);
        longest += text;
    }
    const QString status = w->ModuleModel()->index(0, mcStatus).data().toString();
    bench::Figure("ui_stall_ms_max", worst, 1, "goal <= 20");
    // The run's own pauses: the blocking ones and the 200 ms settling after each boot loader start.
    const double floor = kPauseMs * double(kImageSize / 128 + 2) + 2 * 200;
    bench::Note("firmware write of " + std::to_string(kImageSize) + " bytes in " + std::to_string(int(wall)) +
                " ms (" + std::to_string(wall / floor).substr(0, 5) + " x its pauses), module status \"" +
                status.toStdString() + "\", " + std::to_string(pauses) +
                " gaps held a mandated pause (" + std::to_string(kImageSize / 128 + 2) +
                " expected: one per block and two boot loader starts); longest gaps (ms): " + longest);
    return 0;
}

int RunRss(int Modules)
{
    const auto boxes = AnswerBoxes();
    auto w = NewWindow();
    if (!ChooseController(*w)) {
        std::fprintf(stderr, "rss: controller 5 did not answer\n");
        return 1;
    }
    w->acScanMBXDevices->trigger();
    Idle(200);
    bench::Figure("peak_rss_mib", bench::PeakResidentMiB(), 1, "no goal set");
    bench::Note("after a module scan that listed " + std::to_string(w->ModuleModel()->rowCount()) + " of " +
                std::to_string(Modules) + " modules");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "";
    const bool oneCpu = argc > 3 && std::strcmp(argv[3], "one-cpu") == 0;
    if (oneCpu)
        bench::PinToOneCpu(); // before any thread starts, so that every one inherits it
    LoadDefaultCardDescriptions();
    QApplication app(argc, argv);
    if (std::strcmp(mode, "idle") == 0)
        return RunIdle(oneCpu);
    if (std::strcmp(mode, "stall") == 0)
        return RunStall();
    if (std::strcmp(mode, "rss") == 0)
        return RunRss(argc > 2 ? std::atoi(argv[2]) : 0);
    std::fprintf(stderr, "usage: korvo-bench-window idle|stall|rss [MODULES [one-cpu]]\n");
    return 2;
}
