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
        if (n < size)
            return win::ToUtf8(buffer.data(), static_cast<int>(n));
    }
    return {};
}

} // namespace os
