// The operating system's network adapters, as plain records. One side per system:
// OsNetAdaptersPosix.cpp (getifaddrs), OsNetAdaptersWindows.cpp (GetAdaptersAddresses).
#pragma once

#include <string>
#include <vector>

namespace os {

struct TNetAdapter {
    std::string id;          // the system's name for it (a GUID text on Windows)
    std::string description; // the text the system describes it with
    std::string ip;          // its first IPv4 address; empty when it has none
    std::string mask;        // that address's mask; empty with it
    std::string gateway;     // its first IPv4 gateway; empty where the system does not tell
    bool up = false;         // switched on
    bool running = false;    // up, with a working link
    bool loopback = false;
};

// Every adapter, those without an address too, in the system's order; empty when the system
// cannot list them.
std::vector<TNetAdapter> ListNetAdapters();

} // namespace os
