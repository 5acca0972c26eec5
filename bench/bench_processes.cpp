// Figures of whole programs, each in its own process against a korvo-sim in another: korvombx's CPU
// while a module scan listens, and the desktop window's figures (korvo-bench-window).
#include "BenchCommon.h"
#include "BenchFigures.h"

#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>

namespace bench {

namespace {

constexpr int kListenMs = 12000;
constexpr int kRssModules = 50;

// The least any program can spend on the tunnel's poll: one thread that only polls the controller
// every 10 ms, measured second by second.
double PollFloorPercent(int Seconds)
{
    TBarePoller poller;
    if (!poller.Open())
        return -1;
    const auto cpu = [] {
        rusage u{};
        getrusage(RUSAGE_THREAD, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    std::vector<double> slices;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int second = 0; second < Seconds; ++second) {
        const double c0 = cpu(), t0 = NowMs();
        for (int i = 0; i < 100; ++i) {
            next.tv_nsec += 10000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            poller.PollOnce();
        }
        slices.push_back((cpu() - c0) * 1e5 / (NowMs() - t0));
    }
    return Median(slices);
}

void CliIdleFigure(bool OneCpu)
{
    TSimProcess sim;
    if (!sim.Start(OneController(2))) {
        std::printf("korvombx idle: korvo-sim did not start\n");
        return;
    }
    QProcess cli;
    cli.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (OneCpu)
        cli.setChildProcessModifier([] { PinToOneCpu(); });
    cli.start(QStringLiteral(KORVOMBX_BIN), {"--timeout-mbx-detection", QString::number(kListenMs), "--quiet",
                                              "modules", "--controller", "5"});
    if (!cli.waitForStarted(5000)) {
        std::printf("korvombx idle: korvombx did not start\n");
        return;
    }
    // Well inside the listening (it starts after one ping and lasts kListenMs), second by second:
    // the median second leaves out what other programs on this machine did to a few of them.
    QThread::msleep(1500);
    std::vector<double> slices;
    double cpu = CpuSecondsOf(cli.processId()), t = NowMs();
    const double cpu0 = cpu, t0 = t;
    const TSwitches sw0 = ContextSwitchesOf(cli.processId());
    for (int i = 0; i < (kListenMs - 3000) / 1000; ++i) {
        QThread::msleep(1000);
        const double c = CpuSecondsOf(cli.processId()), n = NowMs();
        slices.push_back((c - cpu) * 1e5 / (n - t));
        cpu = c;
        t = n;
    }
    const double cpu1 = cpu, t1 = t;
    const TSwitches sw1 = ContextSwitchesOf(cli.processId());
    cli.waitForFinished(kListenMs + 30000);
    if (OneCpu) {
        Figure("idle_cpu_percent_korvombx_one_cpu", Median(slices), 2, "goal <= 2; all its threads on one CPU");
        return;
    }
    const double median = Median(slices);
    Figure("idle_cpu_percent_korvombx", median, 2, "goal <= 2");
    Note("median second; over all " + std::to_string(slices.size()) + " s: " +
         std::to_string((cpu1 - cpu0) * 1e5 / (t1 - t0)).substr(0, 4) + " %");
    const double wakes = sw1.WakeUps - sw0.WakeUps;
    Figure("idle_wakeups_per_s", wakes * 1000 / (t1 - t0), 0,
           "goal <= 110; korvombx modules while it listens to 2 modules, all its threads");
    Note(std::to_string(int((sw1.Preemptions - sw0.Preemptions) * 1000 / (t1 - t0))) +
         " preemptions/s besides (other programs' threads taking its CPU); " +
         std::to_string(int((cpu1 - cpu0) * 1e6 / std::max(1.0, wakes))) + " us of CPU per wake-up; exit code " +
         std::to_string(cli.exitCode()));
    const double floor = PollFloorPercent(9);
    Note("floor: a bare thread that only polls the controller every 10 ms (a blocking socket, no toolkit) "
         "spends " + std::to_string(floor).substr(0, 4) + " % of one core here (median second)");
    Figure("idle_floor_ratio_korvombx", floor > 0 ? median / floor : -1, 2,
           "goal <= 1.5; idle_cpu_percent_korvombx / that floor, measured in the same run");
}

void WindowFigure(const char* Mode, int Modules, const char* Option = "")
{
    TSimProcess sim;
    if (!sim.Start(OneController(Modules))) {
        std::printf("window %s: korvo-sim did not start\n", Mode);
        return;
    }
    QProcess window;
    window.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    window.setProcessEnvironment(env);
    window.start(QStringLiteral(KORVOBENCH_WINDOW_BIN), {Mode, QString::number(Modules), Option});
    if (!window.waitForFinished(180000) || window.exitCode() != 0)
        std::printf("window %s: korvo-bench-window failed (exit code %d)\n", Mode, window.exitCode());
}

} // namespace

void ProcessFigures()
{
    CliIdleFigure(false);
    WindowFigure("idle", 2);
    // Handing each answer from the listener to the waiting thread wakes a second CPU when they run
    // apart, which a virtual machine charges dearly for: the same figures with one CPU show that part.
    CliIdleFigure(true);
    WindowFigure("idle", 2, "one-cpu");
    WindowFigure("stall", 1);
    WindowFigure("rss", kRssModules);
}

} // namespace bench
