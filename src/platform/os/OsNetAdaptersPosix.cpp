// The POSIX side of the adapter list: getifaddrs gives one entry per interface and address family;
// an interface's entries are gathered under its first appearance, which keeps the system's order.
#include "platform/os/OsNetAdapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace os {

namespace {

std::string AddrText(const sockaddr* sa)
{
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof(text));
    return text;
}

TNetAdapter& AdapterNamed(std::vector<TNetAdapter>& list, const ifaddrs& entry)
{
    for (TNetAdapter& a : list) {
        if (a.id == entry.ifa_name)
            return a;
    }
    TNetAdapter& a = list.emplace_back();
    a.id = entry.ifa_name;
    a.description = entry.ifa_name; // the name is all a POSIX system says of it
    a.up = (entry.ifa_flags & IFF_UP) != 0;
    a.running = a.up && (entry.ifa_flags & IFF_RUNNING);
    a.loopback = (entry.ifa_flags & IFF_LOOPBACK) != 0;
    return a;
}

} // namespace

std::vector<TNetAdapter> ListNetAdapters()
{
    std::vector<TNetAdapter> list;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return list;
    for (const ifaddrs* p = all; p; p = p->ifa_next) {
        if (!p->ifa_name)
            continue;
        TNetAdapter& a = AdapterNamed(list, *p);
        const bool ipv4 = p->ifa_addr && p->ifa_addr->sa_family == AF_INET;
        if (ipv4 && a.ip.empty()) {
            a.ip = AddrText(p->ifa_addr);
            a.mask = p->ifa_netmask ? AddrText(p->ifa_netmask) : std::string();
        }
    }
    ::freeifaddrs(all);
    return list;
}

} // namespace os
