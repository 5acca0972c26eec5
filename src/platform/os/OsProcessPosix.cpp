#include "platform/os/OsProcess.h"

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
