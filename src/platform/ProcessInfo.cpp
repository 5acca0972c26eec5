#include "platform/ProcessInfo.h"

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

} // namespace platform
