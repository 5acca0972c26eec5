/*
 * Measurement helpers for the benchmark programs: figure lines, clocks, nearest-rank percentiles,
 * and CPU time, peak memory, context switches and load read from Linux's /proc for this process or
 * another. Each /proc reader returns a marker (-1, "unknown", an empty map or zero counts) when
 * its file cannot be read, so a figure degrades instead of aborting the run. TBarePoller builds
 * its request once in Open and repeats it in PollOnce. TSimProcess writes a configuration file,
 * starts the simulator on it and waits for its ready word; on destruction it stops the process and
 * deletes the file.
 */
#include "BenchCommon.h"

#include "link/uOBus.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

void Figure(const std::string& Name, double Value, int Decimals, const std::string& Goal)
{
    // %.*f takes its precision from Decimals: Figure("x", 0.12345, 3, "g") prints "x: 0.123  (g)".
    std::printf("%s: %.*f  (%s)\n", Name.c_str(), Decimals, Value, Goal.c_str());
    std::fflush(stdout);
}

void Note(const std::string& Text)
{
    std::printf("  # %s\n", Text.c_str());
    std::fflush(stdout);
}

double NowMs()
{
    using namespace std::chrono;
    // Only the difference of two calls means anything; the steady clock's epoch is unspecified,
    // but the clock never jumps back.
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double CpuSecondsSelf()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Children are not counted, so a simulator in its own process stays out of this figure; 1 s
    // 600000 us user plus 0 s 500000 us system gives 1 + 1.1 = 2.1 s.
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::map<qint64, double> ThreadCpuSecondsOf(qint64 Pid)
{
    // The scheduler's own account (milliseconds with six decimals) is finer than the tick counts
    // of /proc/PID/stat.
    const QString base = QString("/proc/%1/task").arg(Pid);
    std::map<qint64, double> threads;
    for (const QString& task : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(base + "/" + task + "/sched");
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith("se.sum_exec_runtime"))
                threads[task.toLongLong()] = line.mid(line.indexOf(':') + 1).trimmed().toDouble() / 1000.0;
    }
    return threads;
}

double CpuSecondsOf(qint64 Pid)
{
    const std::map<qint64, double> threads = ThreadCpuSecondsOf(Pid);
    double seconds = 0;
    for (const auto& [tid, s] : threads)
        seconds += s;
    // -1 separates an unreadable process from one that used no time.
    return threads.empty() ? -1 : seconds;
}

double PeakResidentMiB()
{
    return PeakResidentMiBOf(0);
}

double PeakResidentMiBOf(qint64 Pid)
{
    QFile f(Pid == 0 ? QStringLiteral("/proc/self/status") : QString("/proc/%1/status").arg(Pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

std::string LoadAverage()
{
    QFile f("/proc/loadavg");
    if (!f.open(QIODevice::ReadOnly))
        return "unknown";
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.size() < 3 ? "unknown" : (parts[0] + ", " + parts[1] + ", " + parts[2]).toStdString();
}

TSwitches ContextSwitchesOf(qint64 Pid)
{
    const QString base = Pid == 0 ? QStringLiteral("/proc/self/task") : QString("/proc/%1/task").arg(Pid);
    TSwitches total;
    for (const QString& task : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(base + "/" + task + "/status");
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:"))
                total.WakeUps += line.mid(line.indexOf(':') + 1).trimmed().toDouble();
            else if (line.startsWith("nonvoluntary_ctxt_switches:"))
                total.Preemptions += line.mid(line.indexOf(':') + 1).trimmed().toDouble();
    }
    return total;
}

void PinToOneCpu()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
        return;
    // The lowest allowed CPU wins: an allowed set {2, 3} pins to 2. If the mask could not be read
    // above, the process stays unpinned.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            // Pid 0 is the calling thread; threads started later inherit this mask, while threads
            // already running keep theirs.
            sched_setaffinity(0, sizeof(one), &one);
            return;
        }
}

double Median(std::vector<double> Values)
{
    // Nearest rank, not an average of the two middles: {1, 2, 3, 4} gives index lround(1.5) = 2,
    // so 3.
    return Percentile(std::move(Values), 50);
}

double Percentile(std::vector<double> Values, double P)
{
    if (Values.empty())
        return std::nan("");
    std::sort(Values.begin(), Values.end());
    // The index is clamped to the last element, so a P of 100 gives the maximum; for 1000 values
    // p99 is index lround(0.99 * 999) = 989.
    const size_t i = std::min(Values.size() - 1, size_t(std::lround(P / 100.0 * double(Values.size() - 1))));
    return Values[i];
}

bool TBarePoller::Open()
{
    fFd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fFd < 0)
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{0, 200000};
    setsockopt(fFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(obus::KorvoPort);
    inet_pton(AF_INET, "127.0.0.2", &peer.sin_addr);
    fFrame.assign(obus::MaxRequestFrame, 0); // the arguments: a payload of 0 bytes
    uint16_t len = 2;
    if (bind(fFd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(fFd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0 ||
        !BuildFrame(obus::PCNAD, 5, 128, TMessageDirection::md_REQ, TMessageType::mt_COMMAND, fFrame.data(), len, 0))
        return false;
    // BuildFrame leaves the frame's length in len; trimming the buffer to it makes PollOnce send
    // just the frame.
    fFrame.resize(len);
    return true;
}

void TBarePoller::PollOnce()
{
    if (send(fFd, fFrame.data(), fFrame.size(), 0) < 0)
        return;
    uint8_t answer[2048];
    // The answer is dropped. With the 200 ms receive time-out set in Open, a lost answer costs one
    // 200 ms poll rather than a hang.
    recv(fFd, answer, sizeof(answer), 0);
}

TBarePoller::~TBarePoller()
{
    if (fFd >= 0)
        close(fFd);
}

bool TSimProcess::Start(const sim::SimConfig& Config, const QStringList& Args)
{
    QTemporaryFile file(QStringLiteral("korvo-bench-sim-XXXXXX.json"));
    // The file has to outlive this object while the simulator runs; the destructor removes it
    // through fConfigPath.
    file.setAutoRemove(false);
    if (!file.open())
        return false;
    const std::string json = sim::SimConfigToJson(Config);
    file.write(json.data(), qint64(json.size()));
    file.close();
    fConfigPath = file.fileName().toStdString();
    fProcess = std::make_unique<QProcess>();
    fProcess->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    fProcess->start(QStringLiteral(KORVOSIM_BIN), QStringList{QStringLiteral("--config"), file.fileName()} + Args);
    if (!fProcess->waitForStarted(5000))
        return false;
    // It says "serving" once every socket is bound.
    const double end = NowMs() + 5000;
    QByteArray out;
    // Output is accumulated, so a ready word split across two reads is still found; the loop gives
    // up after 5 s.
    while (NowMs() < end && !out.contains("serving")) {
        fProcess->waitForReadyRead(100);
        out += fProcess->readAllStandardOutput();
    }
    return out.contains("serving");
}

TSimProcess::~TSimProcess()
{
    if (fProcess) {
        fProcess->terminate();
        if (!fProcess->waitForFinished(3000))
            fProcess->kill();
        fProcess->waitForFinished(1000);
    }
    if (!fConfigPath.empty())
        std::remove(fConfigPath.c_str());
}

sim::SimConfig OneController(int ModuleCount, uint32_t FirstNAD)
{
    sim::SimConfig c;
    sim::SimControllerConfig k;
    k.nad = 5;
    k.ip = "127.0.0.2";
    for (int i = 0; i < ModuleCount; ++i) {
        sim::SimModuleConfig m;
        // ModuleCount 3 with FirstNAD 10 gives NADs 10, 11, 12 with serials 1000, 1001, 1002.
        m.nad = FirstNAD + uint32_t(i);
        m.cardId = 29;
        m.serial = 1000 + uint32_t(i);
        k.modules.push_back(m);
    }
    c.controllers.push_back(k);
    return c;
}

} // namespace bench
