#include "platform/ProcessInfo.h"

#include <QDir>
#include <QStandardPaths>
#include <QString>
#include <QSysInfo>
#include <QtGlobal>

#include "platform/os/OsProcess.h"

namespace platform {

std::string ComputerName()
{
    const std::string name = QSysInfo::machineHostName().toStdString();
    return name.empty() ? "unknown" : name;
}

std::string OsUserName()
{
    std::string name = os::LoginUserName();
    if (name.empty())
        name = qEnvironmentVariable(
#ifdef _WIN32
                   "USERNAME"
#else
                   "USER"
#endif
                   ).toStdString();
    return name.empty() ? "unknown" : name;
}

int64_t CurrentProcessId()
{
    return os::CurrentProcessId();
}

std::string ProcessStartMark(int64_t Pid)
{
    return os::ProcessStartMark(Pid);
}

bool ProcessAlive(int64_t Pid, const std::string& StartMark)
{
    return os::ProcessAlive(Pid, StartMark);
}

std::string RuntimeFolder()
{
#ifndef _WIN32
    // Without XDG_RUNTIME_DIR Qt would warn on standard error, which korvombx keeps for its own
    // lines, and make a folder of its own under the temp folder.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return QDir::tempPath().toStdString();
#endif
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return folder.isEmpty() || !QDir().mkpath(folder) ? QDir::tempPath().toStdString() : folder.toStdString();
}

} // namespace platform
