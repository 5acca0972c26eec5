#include "platform/os/OsProcess.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fstream>
#include <pwd.h>
#include <signal.h>
#include <sstream>
#include <unistd.h>

#include <vector>

namespace os {

std::string ExecutablePath()
{
    // Linux names the executable through /proc; a path longer than the buffer is retried larger.
    for (size_t size = 4096; size <= 65536; size *= 2) {
        std::vector<char> buffer(size);
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n <= 0)
            return {};
        if (static_cast<size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(n));
    }
    return {};
}

} // namespace os

namespace os {

std::string LoginUserName()
{
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name)
        return pw->pw_name;
    return {};
}

int64_t CurrentProcessId()
{
    return int64_t(::getpid());
}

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
    if (::kill(pid_t(Pid), 0) != 0 && errno != EPERM)
        return false;
    char state = '?';
    std::string start;
    if (!ReadProcStat(Pid, state, start))
        return true; // without /proc the id alone has to do
    // A killed process that its parent has not yet collected is gone all the same.
    return state != 'Z' && state != 'X' && (StartMark.empty() || start == StartMark);
}

} // namespace os
