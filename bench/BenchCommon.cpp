#include "BenchCommon.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace bench {

void Figure(const std::string& Name, double Value, int Decimals, const std::string& Goal)
{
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
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double CpuSecondsSelf()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double CpuSecondsOf(qint64 Pid)
{
    QFile f(QString("/proc/%1/stat").arg(Pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = f.readAll();
    // The command name may hold blanks; the fields we want follow its closing parenthesis.
    const int close = text.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    if (fields.size() < 13)
        return -1;
    const double ticks = fields[11].toDouble() + fields[12].toDouble();
    return ticks / double(sysconf(_SC_CLK_TCK));
}

double PeakResidentMiB()
{
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

double ContextSwitchesOf(qint64 Pid)
{
    const QString base = Pid == 0 ? QStringLiteral("/proc/self/task") : QString("/proc/%1/task").arg(Pid);
    double total = 0;
    for (const QString& task : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(base + "/" + task + "/status");
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                total += line.mid(line.indexOf(':') + 1).trimmed().toDouble();
    }
    return total;
}

double Median(std::vector<double> Values)
{
    return Percentile(std::move(Values), 50);
}

double Percentile(std::vector<double> Values, double P)
{
    if (Values.empty())
        return std::nan("");
    std::sort(Values.begin(), Values.end());
    const size_t i = std::min(Values.size() - 1, size_t(std::lround(P / 100.0 * double(Values.size() - 1))));
    return Values[i];
}

bool TSimProcess::Start(const sim::SimConfig& Config)
{
    QTemporaryFile file(QStringLiteral("korvo-bench-sim-XXXXXX.json"));
    file.setAutoRemove(false);
    if (!file.open())
        return false;
    const std::string json = sim::SimConfigToJson(Config);
    file.write(json.data(), qint64(json.size()));
    file.close();
    fConfigPath = file.fileName().toStdString();
    fProcess = std::make_unique<QProcess>();
    fProcess->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    fProcess->start(QStringLiteral(KORVOSIM_BIN), {QStringLiteral("--config"), file.fileName()});
    if (!fProcess->waitForStarted(5000))
        return false;
    // It says "serving" once every socket is bound.
    const double end = NowMs() + 5000;
    QByteArray out;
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
        m.nad = FirstNAD + uint32_t(i);
        m.cardId = 29;
        m.serial = 1000 + uint32_t(i);
        k.modules.push_back(m);
    }
    c.controllers.push_back(k);
    return c;
}

} // namespace bench
