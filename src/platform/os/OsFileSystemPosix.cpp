#include "platform/os/OsFileSystem.h"

#include <sys/statfs.h>

#include <array>

namespace os {

bool IsNetworkFileSystemType(uint64_t Type)
{
    // The kernel's magic numbers (linux/magic.h and the file systems' own headers).
    static constexpr std::array<uint64_t, 12> Network = {
        0x6969,     // NFS
        0x517B,     // SMB
        0xFF534D42, // CIFS
        0xFE534D42, // SMB2
        0x5346414F, // AFS (kAFS)
        0x73757245, // Coda
        0x564C,     // NCP
        0x01021997, // 9P
        0x00C36400, // Ceph
        0x0BD00BD0, // Lustre
        0x7461636F, // OCFS2
        0x01161970, // GFS2
    };
    for (uint64_t t : Network)
        if (t == Type)
            return true;
    return false;
}

TFileSystemKind FileSystemKindOf(const std::string& Utf8Path)
{
    std::string path = Utf8Path.empty() ? std::string(".") : Utf8Path;
    for (;;) {
        struct statfs info {};
        if (::statfs(path.c_str(), &info) == 0)
            return IsNetworkFileSystemType(uint64_t(info.f_type)) ? TFileSystemKind::Network : TFileSystemKind::Local;
        // Not there yet: ask for the folder that would hold it.
        const size_t end = path.find_last_not_of('/');
        const size_t slash = end == std::string::npos ? end : path.rfind('/', end);
        if (end == std::string::npos || (slash == std::string::npos && path == "."))
            return TFileSystemKind::Unknown;
        path = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
    }
}

} // namespace os
