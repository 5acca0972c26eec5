// The Windows side of the adapter list: GetAdaptersAddresses, which (unlike GetAdaptersInfo) also
// lists the loopback adapter and says whether an adapter's link is up.
#include "platform/os/OsNetAdapters.h"
#include "platform/os/OsWindows.h"

#include <iphlpapi.h>

namespace os {

namespace {

std::string AddrText(const SOCKADDR* sa)
{
    char text[INET_ADDRSTRLEN] = {0};
    in_addr copy = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    ::inet_ntop(AF_INET, &copy, text, sizeof(text));
    return text;
}

std::string MaskText(unsigned prefixLength)
{
    const uint32_t bits = prefixLength == 0 ? 0 : prefixLength >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefixLength);
    in_addr mask{};
    mask.s_addr = htonl(bits);
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &mask, text, sizeof(text));
    return text;
}

std::string WideText(const wchar_t* text)
{
    return text ? win::ToUtf8(text, static_cast<int>(wcslen(text))) : std::string();
}

TNetAdapter FromSystem(const IP_ADAPTER_ADDRESSES& s)
{
    TNetAdapter a;
    a.id = s.AdapterName ? s.AdapterName : "";
    a.description = WideText(s.Description);
    // Windows gives one state for both: an adapter is operational or it is not.
    a.up = a.running = s.OperStatus == IfOperStatusUp;
    a.loopback = s.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = s.FirstUnicastAddress; u; u = u->Next) {
        if (u->Address.lpSockaddr && u->Address.lpSockaddr->sa_family == AF_INET) {
            a.ip = AddrText(u->Address.lpSockaddr);
            a.mask = MaskText(u->OnLinkPrefixLength);
            break;
        }
    }
    for (const IP_ADAPTER_GATEWAY_ADDRESS_LH* g = s.FirstGatewayAddress; g; g = g->Next) {
        if (g->Address.lpSockaddr && g->Address.lpSockaddr->sa_family == AF_INET) {
            a.gateway = AddrText(g->Address.lpSockaddr);
            break;
        }
    }
    return a;
}

} // namespace

std::vector<TNetAdapter> ListNetAdapters()
{
    const ULONG flags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                        GAA_FLAG_SKIP_DNS_SERVER;
    // The list can grow between asking for its size and reading it: a few tries on a larger buffer.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    std::vector<TNetAdapter> list;
    if (result != NO_ERROR)
        return list;
    for (auto* s = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); s; s = s->Next)
        list.push_back(FromSystem(*s));
    return list;
}

} // namespace os
