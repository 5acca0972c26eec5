// Figures of whole programs, each in its own process against a korvo-sim in another: korvombx's CPU
// while a module scan listens, and the desktop window's figures (korvo-bench-window).
#include "BenchCommon.h"
#include "BenchFigures.h"

#include <QProcess>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace bench {

namespace {

constexpr int kListenMs = 12000;
constexpr int kRssModules = 50;

// What one thread waking another costs this machine: two threads handing a turn back and forth.
double BareWakeUpCostUs()
{
    constexpr int kTurns = 20000;
    std::mutex lock;
    std::condition_variable turn;
    int next = 0; // whose turn: 0 or 1
    const double cpu0 = CpuSecondsSelf();
    std::thread other([&] {
        for (int i = 0; i < kTurns; ++i) {
            std::unique_lock<std::mutex> l(lock);
            turn.wait(l, [&] { return next == 1; });
            next = 0;
            turn.notify_one();
        }
    });
    for (int i = 0; i < kTurns; ++i) {
        std::unique_lock<std::mutex> l(lock);
        next = 1;
        turn.notify_one();
        turn.wait(l, [&] { return next == 0; });
    }
    other.join();
    return (CpuSecondsSelf() - cpu0) * 1e6 / (2.0 * kTurns);
}

void CliIdleFigure()
{
    TSimProcess sim;
    if (!sim.Start(OneController(2))) {
        std::printf("korvombx idle: korvo-sim did not start\n");
        return;
    }
    QProcess cli;
    cli.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    cli.start(QStringLiteral(KORVOMBX_BIN), {"--timeout-mbx-detection", QString::number(kListenMs), "--quiet",
                                              "modules", "--controller", "5"});
    if (!cli.waitForStarted(5000)) {
        std::printf("korvombx idle: korvombx did not start\n");
        return;
    }
    // Well inside the listening: it starts after one ping and lasts kListenMs.
    QThread::msleep(1500);
    const double cpu0 = CpuSecondsOf(cli.processId()), t0 = NowMs(), sw0 = ContextSwitchesOf(cli.processId());
    QThread::msleep(kListenMs - 3000);
    const double cpu1 = CpuSecondsOf(cli.processId()), t1 = NowMs(), sw1 = ContextSwitchesOf(cli.processId());
    cli.waitForFinished(kListenMs + 30000);
    const QByteArray out = cli.readAllStandardOutput();
    Figure("idle_cpu_percent_korvombx", (cpu1 - cpu0) * 1e5 / (t1 - t0), 2, "goal <= 2");
    Note("korvombx modules while it listens " + std::to_string(kListenMs) + " ms to 2 modules: " +
         std::to_string(int((sw1 - sw0) * 1000 / (t1 - t0))) + " wake-ups/s, " +
         std::to_string(int((cpu1 - cpu0) * 1e6 / std::max(1.0, sw1 - sw0))) + " us of CPU per wake-up; exit code " +
         std::to_string(cli.exitCode()));
    // Every 10 ms poll of the tunnel wakes three threads' worth: the timer, the listener with the
    // answer, and the exchange it hands the answer to.
    const double bare = BareWakeUpCostUs();
    Note("floor: a bare wake-up costs " + std::to_string(int(bare)) + " us of CPU here; the 300 wake-ups/s of the " +
         "10 ms poll alone come to " + std::to_string(300 * bare / 1e4).substr(0, 4) + " % of one core");
}

void WindowFigure(const char* Mode, int Modules)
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
    window.start(QStringLiteral(KORVOBENCH_WINDOW_BIN), {Mode, QString::number(Modules)});
    if (!window.waitForFinished(180000) || window.exitCode() != 0)
        std::printf("window %s: korvo-bench-window failed (exit code %d)\n", Mode, window.exitCode());
}

} // namespace

void ProcessFigures()
{
    CliIdleFigure();
    WindowFigure("idle", 2);
    WindowFigure("stall", 1);
    WindowFigure("rss", kRssModules);
}

} // namespace bench
