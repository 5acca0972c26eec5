// The operating system's network adapters and name resolution, as plain records.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct TOsAdapter {
    std::string id;          // the interface name
    std::string description; // the system's description of it
    std::string ip;          // first IPv4 address, "0.0.0.0" when it has none
    std::string mask;        // its mask
    std::string gateway;     // not known on every system; empty then
    bool running = false;
    bool loopback = false;
};

// In the system's order.
std::vector<TOsAdapter> ListOsAdapters();
// The address of the default adapter: the first running non-loopback adapter with an IPv4 address,
// else the loopback adapter's; empty when there is none.
std::string DefaultLocalIPv4();
// The last IPv4 address the resolver gives for a host name; empty when the lookup fails.
std::string ResolveIPv4(const std::string& name);

} // namespace platform
