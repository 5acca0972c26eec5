#include "platform/Platform.h"
#include "platform/Utf8Path.h"

#include "platform/os/OsProcess.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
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

void ProcessMessagesWaiting(int maxMs)
{
    if (!QCoreApplication::instance()) {
        SleepMs(maxMs);
        return;
    }
    if (maxMs <= 0) {
        ProcessMessages();
        return;
    }
    // The toolkit's own wait ends with the first event; this timer is that event at the latest.
    QTimer latest;
    latest.setSingleShot(true);
    latest.setTimerType(Qt::PreciseTimer);
    latest.start(maxMs);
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
