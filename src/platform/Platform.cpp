#include "platform/Platform.h"
#include "platform/Utf8Path.h"

#include "platform/os/OsProcess.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace platform {

int64_t TickCount()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SleepMs(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void ProcessMessages()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

namespace {

// The waits' stand-in timer of the application's thread, made once: a wait loop calls
// ProcessMessagesWaiting on every turn of the event loop, and a timer made, registered and thrown
// away each time cost more than the turn's own work. It stays armed after a wait: the next wait
// keeps it when it asks for the same moment, so that a loop of waits registers it once per
// deadline. Armed with no wait left, it fires once more into an idle event loop. A wait inside a
// wait (an event handler that waits) has a timer of its own.
QPointer<QTimer> gStandIn;
int64_t gStandInDue = 0; // TickCount when it falls due
int gWaitDepth = 0;

void WaitWithTimer(int maxMs)
{
    QTimer latest;
    latest.setSingleShot(true);
    latest.setTimerType(Qt::PreciseTimer);
    latest.start(maxMs);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

} // namespace

void ProcessMessagesWaiting(int maxMs)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        SleepMs(maxMs);
        return;
    }
    if (maxMs <= 0) {
        ProcessMessages();
        return;
    }
    // The toolkit's own wait ends with the first event; the timer is that event at the latest.
    if (QThread::currentThread() != app->thread() || gWaitDepth > 0) {
        WaitWithTimer(maxMs);
        return;
    }
    if (!gStandIn) {
        gStandIn = new QTimer(app);
        gStandIn->setSingleShot(true);
        gStandIn->setTimerType(Qt::PreciseTimer);
    }
    // A loop of waits toward one deadline asks for the same moment each time (give or take the
    // millisecond the clock may turn between its reading and this one).
    const int64_t due = TickCount() + maxMs;
    if (!gStandIn->isActive() || gStandInDue > due || gStandInDue < due - 2) {
        gStandIn->start(maxMs);
        gStandInDue = due;
    }
    ++gWaitDepth;
    struct TLeave {
        ~TLeave() { --gWaitDepth; }
    } leave;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

std::string LogTimeStamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz ")).toStdString();
}

std::string TraceTimeStamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz")).toStdString();
}

std::string ExeDir()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath().toStdString();
    const std::string path = os::ExecutablePath();
    if (path.empty())
        return ".";
    return QFileInfo(QString::fromStdString(path)).absolutePath().toStdString();
}

std::string ExeFile(const std::string& name)
{
    return ExeDir() + "/" + name;
}

void AppendLogLine(const std::string& path, const std::string& text)
{
    static std::mutex logLock;
    std::lock_guard<std::mutex> guard(logLock);
    std::string line = LogTimeStamp() + text + "\n";
    std::ofstream out(PathFromUtf8(path), std::ios::binary | std::ios::app);
    out.write(line.data(), std::streamsize(line.size()));
}

std::string BytesToHexText(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    return out;
}

} // namespace platform

#include <QLocale>

namespace platform {
std::string FormatLocalDateTime(int year, int month, int day, int hour, int minute, int second, bool withTime)
{
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid())
        return {};
    const QLocale locale = QLocale::system();
    QString text = locale.toString(date, QLocale::ShortFormat);
    if (withTime)
        text += QLatin1Char(' ') + locale.toString(time, QLocale::LongFormat);
    return text.toStdString();
}
}

namespace platform {
std::u16string Utf8ToUtf16(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdU16String();
}
}
