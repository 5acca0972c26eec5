/*
 * Converts between UTF-8 strings and filesystem paths through std::u8string, so no narrow-encoding
 * conversion takes place; the other helpers build on these two.
 */
#include "platform/Utf8Path.h"

namespace platform {

std::filesystem::path PathFromUtf8(const std::string& Utf8)
{
    return std::filesystem::path(std::u8string(Utf8.begin(), Utf8.end()));
}

std::string Utf8FromPath(const std::filesystem::path& Path)
{
    const std::u8string text = Path.u8string();
    return std::string(text.begin(), text.end());
}

std::string Utf8FileName(const std::string& Utf8)
{
    return Utf8FromPath(PathFromUtf8(Utf8).filename());
}

bool RemoveUtf8File(const std::string& Utf8)
{
    std::error_code ec;
    // The error_code overload reports failure instead of throwing.
    return std::filesystem::remove(PathFromUtf8(Utf8), ec);
}

} // namespace platform
