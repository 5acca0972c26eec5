#include "platform/os/OsFileSystem.h"
#include "platform/os/OsWindows.h"

#include <vector>

namespace os {

namespace {

std::wstring Wide(const std::string& Utf8)
{
    if (Utf8.empty())
        return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), text.data(), n);
    return text;
}

} // namespace

// The volume that holds the path (a drive letter, a mounted folder or a \\server\share), then its
// type; the volume is found from the path's text, so the path need not exist.
TFileSystemKind FileSystemKindOf(const std::string& Utf8Path)
{
    const std::wstring path = Wide(Utf8Path.empty() ? std::string(".") : Utf8Path);
    std::vector<wchar_t> root(path.size() + MAX_PATH + 1);
    if (!::GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size())))
        return TFileSystemKind::Unknown;
    switch (::GetDriveTypeW(root.data())) {
    case DRIVE_REMOTE: return TFileSystemKind::Network;
    case DRIVE_UNKNOWN:
    case DRIVE_NO_ROOT_DIR: return TFileSystemKind::Unknown;
    default: return TFileSystemKind::Local;
    }
}

} // namespace os
