// The running program as the operating system knows it.
#pragma once

#include <string>

namespace os {

// The full path of the running executable in UTF-8; empty when the system does not say.
std::string ExecutablePath();

} // namespace os
