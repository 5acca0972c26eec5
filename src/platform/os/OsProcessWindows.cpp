/*
 * Reports on the running process and on other processes by id, using Win32 calls. ExecutablePath
 * grows its buffer until the module path fits and returns it as UTF-8. ProcessStartMark turns a
 * process's creation time into text. ProcessAlive checks that a pid is running and, when given a
 * mark, that the mark still matches, so a new process that reused the id is not taken for the old
 * one.
 */
#include "platform/os/OsProcess.h"
#include "platform/os/OsWindows.h"

#include <vector>

namespace os {

std::string ExecutablePath()
{
    // GetModuleFileNameW fills the whole buffer when the path does not fit: retry larger.
    for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
        std::vector<wchar_t> buffer(size);
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), size);
        if (n == 0)
            return {};
        // n equal to size means the path was cut off, so the loop tries a bigger buffer.
        if (n < size)
            return win::ToUtf8(buffer.data(), static_cast<int>(n));
    }
    return {};
}

} // namespace os

namespace os {

std::string LoginUserName()
{
    return {}; // the caller falls back to %USERNAME%
}

int64_t CurrentProcessId()
{
    return int64_t(::GetCurrentProcessId());
}

std::string ProcessStartMark(int64_t Pid)
{
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(Pid));
    if (!h)
        return {};
    FILETIME created{}, exited{}, kernel{}, user{};
    std::string mark;
    // The mark is the 64-bit creation FILETIME as a decimal number; it is empty when the process
    // cannot be opened or timed.
    if (::GetProcessTimes(h, &created, &exited, &kernel, &user))
        mark = std::to_string((uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime);
    ::CloseHandle(h);
    return mark;
}

bool ProcessAlive(int64_t Pid, const std::string& StartMark)
{
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(Pid));
    // Any other failure, such as no process with that id, counts as not alive.
    if (!h)
        return ::GetLastError() == ERROR_ACCESS_DENIED; // exists, but belongs to someone else
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    ::CloseHandle(h);
    // An empty StartMark skips the identity check; a process reusing the pid has a different
    // creation time, so its mark differs and it counts as dead.
    return running && (StartMark.empty() || ProcessStartMark(Pid) == StartMark);
}

} // namespace os
