#include "platform/NetAdapters.h"

#include "platform/os/OsNetAdapters.h"
#include "platform/os/OsSocket.h"

namespace platform {

std::vector<TOsAdapter> ListOsAdapters()
{
    std::vector<TOsAdapter> list;
    for (os::TNetAdapter& itf : os::ListNetAdapters()) {
        TOsAdapter a;
        a.id = std::move(itf.id);
        a.description = std::move(itf.description);
        // An adapter without an IPv4 address is listed as "0.0.0.0", as the system's list shows it.
        a.ip = itf.ip.empty() ? "0.0.0.0" : std::move(itf.ip);
        a.mask = itf.mask.empty() ? "0.0.0.0" : std::move(itf.mask);
        a.gateway = std::move(itf.gateway);
        a.running = itf.running;
        a.loopback = itf.loopback;
        list.push_back(std::move(a));
    }
    return list;
}

std::string DefaultLocalIPv4()
{
    std::string loopback;
    for (const TOsAdapter& a : ListOsAdapters()) {
        if (a.ip == "0.0.0.0" || !a.running)
            continue;
        // Only the first running loopback address is kept, and it is returned only when no running
        // non-loopback adapter with an address is found.
        if (a.loopback) {
            if (loopback.empty())
                loopback = a.ip;
            continue;
        }
        return a.ip;
    }
    return loopback;
}

std::string ResolveIPv4(const std::string& name)
{
    const std::vector<std::string> addresses = os::ResolveIPv4(name);
    // Takes the resolver's last address; no address gives an empty string.
    return addresses.empty() ? std::string() : addresses.back();
}

} // namespace platform
