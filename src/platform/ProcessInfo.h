// Who and where this program runs, and whether another process of this computer still lives: what
// the service history records with each row, and how it tells a row of a running program from one
// that a killed program left behind.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The computer's host name; "unknown" when the system gives none.
std::string ComputerName();
// The operating-system user running this program; "unknown" when it cannot be found.
std::string OsUserName();
// This process's id.
int64_t CurrentProcessId();
// A mark of when process Pid started (on Linux the start time in clock ticks since boot, on Windows
// the creation time); together with the id it names one process, even after the id is reused.
// Empty when the process does not exist or the system gives no start time.
std::string ProcessStartMark(int64_t Pid);
// The process Pid exists and, when StartMark is not empty, started at StartMark.
bool ProcessAlive(int64_t Pid, const std::string& StartMark);
// The user's folder for files that matter only while programs run (the controllers' locks): the
// runtime folder ($XDG_RUNTIME_DIR on Linux), else the temp folder.
std::string RuntimeFolder();

} // namespace platform
