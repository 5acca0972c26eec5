// What kind of file system a path lies on, as the operating system tells it. One side per system:
// OsFileSystemPosix.cpp (statfs), OsFileSystemWindows.cpp (GetDriveTypeW).
#pragma once

#include <cstdint>
#include <string>

namespace os {

enum class TFileSystemKind {
    Local,
    Network, // NFS, SMB/CIFS and the like: another computer holds the bytes
    Unknown, // the system did not say
};

// The file system of Utf8Path, or of its nearest existing folder when the path does not exist yet.
TFileSystemKind FileSystemKindOf(const std::string& Utf8Path);

#ifndef _WIN32
// A statfs f_type of a network file system.
bool IsNetworkFileSystemType(uint64_t Type);
#endif

} // namespace os
