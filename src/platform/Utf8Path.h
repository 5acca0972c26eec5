// File names are UTF-8 text everywhere in the program. A std::filesystem::path made from a plain
// std::string, and a path's .string(), go through the system's narrow encoding, which on Windows
// is the ANSI code page (MinGW's library even takes each byte for a character of its own): every
// path is made from UTF-8 and turned back into UTF-8 explicitly, here.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

std::filesystem::path PathFromUtf8(const std::string& Utf8);
std::string Utf8FromPath(const std::filesystem::path& Path);
// The file name of a UTF-8 path (the part after the last separator), as UTF-8.
std::string Utf8FileName(const std::string& Utf8);
// Removes a file; false when it could not (a missing file included).
bool RemoveUtf8File(const std::string& Utf8);

} // namespace platform
