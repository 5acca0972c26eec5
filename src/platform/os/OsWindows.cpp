/*
 * Converts UTF-16 text from Windows to UTF-8 in two passes: the first call only measures the
 * bytes, and the second fills a string of exactly that size.
 */
#include "platform/os/OsWindows.h"

namespace os::win {

std::string ToUtf8(const wchar_t* text, int length)
{
    if (length <= 0)
        return {};
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return {};
    std::string out(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
    return out;
}

} // namespace os::win
