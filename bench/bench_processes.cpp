// Figures of whole programs, each in its own process against a korvo-sim in another: korvombx's CPU
// while a module scan listens, and the desktop window's figures (korvo-bench-window).
#include "BenchCommon.h"
#include "BenchFigures.h"

#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <ctime>
#include <sys/resource.h>
#include <sys/types.h>

namespace bench {

namespace {

constexpr int kListenMs = 12000;
constexpr int kRssModules = 50;
// korvombx's seconds and the floor's in turns: the machine's load drifts over a minute far more than
// between neighbouring seconds, so each side is measured through the same drift.
constexpr int kTurns = 3;
constexpr int kTurnSeconds = 4;
constexpr int kInterleavedListenMs = (kTurns * (2 * kTurnSeconds + 1) + 4) * 1000;

// The least any program can spend on the tunnel's poll: one thread that only polls the controller
// every 10 ms, measured second by second.
void PollFloorSlices(TBarePoller& Poller, int Seconds, std::vector<double>& Slices)
{
    const auto cpu = [] {
        rusage u{};
        getrusage(RUSAGE_THREAD, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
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
            Poller.PollOnce();
        }
        Slices.push_back((cpu() - c0) * 1e5 / (NowMs() - t0));
    }
}

// A process's CPU second by second, and what it spent and how often it woke over them all.
struct TProcessSpan {
    std::vector<double> Slices;
    double Cpu = 0, Ms = 0, WakeUps = 0, Preemptions = 0;

    void Measure(qint64 Pid, int Seconds)
    {
        double cpu = CpuSecondsOf(Pid), t = NowMs();
        const double cpu0 = cpu, t0 = t;
        const TSwitches sw0 = ContextSwitchesOf(Pid);
        for (int i = 0; i < Seconds; ++i) {
            QThread::msleep(1000);
            const double c = CpuSecondsOf(Pid), n = NowMs();
            Slices.push_back((c - cpu) * 1e5 / (n - t));
            cpu = c;
            t = n;
        }
        const TSwitches sw1 = ContextSwitchesOf(Pid);
        Cpu += cpu - cpu0;
        Ms += t - t0;
        WakeUps += sw1.WakeUps - sw0.WakeUps;
        Preemptions += sw1.Preemptions - sw0.Preemptions;
    }
};

// korvombx and the floor in turns: korvombx listens, then stands still (SIGSTOP) while the floor
// polls, then goes on. The first 200 ms after it goes on (its timers catching up) count for neither.
void MeasureInTurns(qint64 Pid, TProcessSpan& Cli, std::vector<double>& Floor)
{
    TBarePoller poller;
    const bool floorOpen = poller.Open();
    for (int turn = 0; turn < kTurns; ++turn) {
        Cli.Measure(Pid, kTurnSeconds);
        if (!floorOpen)
            continue;
        ::kill(pid_t(Pid), SIGSTOP);
        PollFloorSlices(poller, kTurnSeconds, Floor);
        ::kill(pid_t(Pid), SIGCONT);
        QThread::msleep(200);
    }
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
    const int listenMs = OneCpu ? kListenMs : kInterleavedListenMs;
    cli.start(QStringLiteral(KORVOMBX_BIN), {"--timeout-mbx-detection", QString::number(listenMs), "--quiet",
                                              "modules", "--controller", "5"});
    if (!cli.waitForStarted(5000)) {
        std::printf("korvombx idle: korvombx did not start\n");
        return;
    }
    // Well inside the listening (it starts after one ping and lasts listenMs), second by second:
    // the median second leaves out what other programs on this machine did to a few of them.
    QThread::msleep(1500);
    TProcessSpan span;
    std::vector<double> floorSlices;
    if (OneCpu)
        span.Measure(cli.processId(), (kListenMs - 3000) / 1000);
    else
        MeasureInTurns(cli.processId(), span, floorSlices);
    cli.waitForFinished(listenMs + 30000);
    if (OneCpu) {
        Figure("idle_cpu_percent_korvombx_one_cpu", Median(span.Slices), 2, "goal <= 2; all its threads on one CPU");
        return;
    }
    const double median = Median(span.Slices);
    Figure("idle_cpu_percent_korvombx", median, 2, "goal <= 2");
    Note("median second; over all " + std::to_string(span.Slices.size()) + " s: " +
         std::to_string(span.Cpu * 1e5 / span.Ms).substr(0, 4) + " %");
    Figure("idle_wakeups_per_s", span.WakeUps * 1000 / span.Ms, 0,
           "goal <= 110; korvombx modules while it listens to 2 modules, all its threads");
    Note(std::to_string(int(span.Preemptions * 1000 / span.Ms)) +
         " preemptions/s besides (other programs' threads taking its CPU); " +
         std::to_string(int(span.Cpu * 1e6 / std::max(1.0, span.WakeUps))) + " us of CPU per wake-up; exit code " +
         std::to_string(cli.exitCode()));
    const double floor = floorSlices.empty() ? -1 : Median(floorSlices);
    Note("floor: a bare thread that only polls the controller every 10 ms (a blocking socket, no toolkit) "
         "spends " + std::to_string(floor).substr(0, 4) + " % of one core here (median second; " +
         std::to_string(kTurns) + " turns of " + std::to_string(kTurnSeconds) +
         " s each, korvombx stopped meanwhile)");
    Figure("idle_floor_ratio_korvombx", floor > 0 ? median / floor : -1, 2,
           "goal <= 1.5; idle_cpu_percent_korvombx / that floor, measured in turns with it");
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
