// The running program as the operating system knows it.
#pragma once

#include <cstdint>
#include <string>

namespace os {

// The full path of the running executable in UTF-8; empty when the system does not say.
std::string ExecutablePath();
// The login name of the user running this process; empty when the system does not say.
std::string LoginUserName();
// This process's id.
int64_t CurrentProcessId();
// A mark of when process Pid started (Linux: start time in clock ticks since boot; Windows: the
// creation time); with the id it names one process even after the id is reused. Empty when the
// process does not exist or the system gives no start time.
std::string ProcessStartMark(int64_t Pid);
// Process Pid exists and, when StartMark is not empty, started at StartMark.
bool ProcessAlive(int64_t Pid, const std::string& StartMark);

} // namespace os
