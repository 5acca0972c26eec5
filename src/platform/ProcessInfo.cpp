#include "platform/ProcessInfo.h"

#include <QString>
#include <QSysInfo>
#include <QtGlobal>

#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace platform {

std::string ComputerName()
{
    const std::string name = QSysInfo::machineHostName().toStdString();
    return name.empty() ? "unknown" : name;
}

std::string OsUserName()
{
#ifdef _WIN32
    const std::string name = qEnvironmentVariable("USERNAME").toStdString();
#else
    std::string name;
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name)
        name = pw->pw_name;
    if (name.empty())
        name = qEnvironmentVariable("USER").toStdString();
#endif
    return name.empty() ? "unknown" : name;
}

int64_t CurrentProcessId()
{
#ifdef _WIN32
    return int64_t(GetCurrentProcessId());
#else
    return int64_t(getpid());
#endif
}

#ifdef _WIN32

std::string ProcessStartMark(int64_t Pid)
{
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(Pid));
    if (!h)
        return {};
    FILETIME created{}, exited{}, kernel{}, user{};
    std::string mark;
    if (GetProcessTimes(h, &created, &exited, &kernel, &user))
        mark = std::to_string((uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime);
    CloseHandle(h);
    return mark;
}

bool ProcessAlive(int64_t Pid, const std::string& StartMark)
{
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(Pid));
    if (!h)
        return GetLastError() == ERROR_ACCESS_DENIED; // exists, but belongs to someone else
    DWORD code = 0;
    const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return running && (StartMark.empty() || ProcessStartMark(Pid) == StartMark);
}

#else

namespace {
// Fields 3 (state) and 22 (start time) of /proc/<pid>/stat; the command name before them may hold
// blanks and brackets, so the fields are counted from the last ')'. False without such a file.
bool ReadProcStat(int64_t Pid, char& State, std::string& Start)
{
    if (Pid <= 0)
        return false;
    std::ifstream in("/proc/" + std::to_string(Pid) + "/stat");
    std::string text;
    if (!in || !std::getline(in, text))
        return false;
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 3)
            State = field.empty() ? '?' : field[0];
        if (i == 22)
            Start = field;
    }
    return !Start.empty();
}
} // namespace

std::string ProcessStartMark(int64_t Pid)
{
    char state = '?';
    std::string start;
    return ReadProcStat(Pid, state, start) ? start : std::string();
}

bool ProcessAlive(int64_t Pid, const std::string& StartMark)
{
    if (Pid <= 0 || Pid > INT32_MAX)
        return false;
    // EPERM: the process exists but belongs to another user.
    if (kill(pid_t(Pid), 0) != 0 && errno != EPERM)
        return false;
    char state = '?';
    std::string start;
    if (!ReadProcStat(Pid, state, start))
        return true; // without /proc the id alone has to do
    // A killed process that its parent has not yet collected is gone all the same.
    return state != 'Z' && state != 'X' && (StartMark.empty() || start == StartMark);
}

#endif

} // namespace platform
