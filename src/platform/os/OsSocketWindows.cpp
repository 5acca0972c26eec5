// The Windows side of the socket door: a Winsock 2 datagram socket whose arrivals signal an event
// (WSAEventSelect), waited on together with a second event that is the wake-up.
#include "platform/os/OsSocket.h"
#include "platform/os/OsAddressText.h"
#include "platform/os/OsWindows.h"

#include <cstring>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace os {

namespace {

// Winsock is started once for the whole process and stays up until it ends.
bool WinsockReady()
{
    static const bool ready = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

bool ToSockAddr(const std::string& ip, int port, sockaddr_in& sa)
{
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    if (port < 0 || port > 65535)
        return false;
    sa.sin_port = htons(static_cast<u_short>(port));
    if (ip.empty()) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    return ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) == 1;
}

std::string AddrText(const in_addr& addr)
{
    return DottedQuad(reinterpret_cast<const unsigned char*>(&addr.s_addr));
}

std::string SystemError(const char* what)
{
    return std::string(what) + ": Winsock error " + std::to_string(::WSAGetLastError());
}

} // namespace

struct TUdpSocket::TNative {
    SOCKET socket = INVALID_SOCKET;
    WSAEVENT readable = WSA_INVALID_EVENT; // set by Winsock when a datagram arrives
    WSAEVENT wake = WSA_INVALID_EVENT;     // manual reset: once set, it stays set

    void Release()
    {
        if (socket != INVALID_SOCKET)
            ::closesocket(socket);
        if (readable != WSA_INVALID_EVENT)
            ::WSACloseEvent(readable);
        if (wake != WSA_INVALID_EVENT)
            ::WSACloseEvent(wake);
        socket = INVALID_SOCKET;
        readable = wake = WSA_INVALID_EVENT;
    }
};

TUdpSocket::TUdpSocket() = default;

TUdpSocket::~TUdpSocket()
{
    Close();
}

bool TUdpSocket::Open(const std::string& ip, int port)
{
    Close();
    fError.clear();
    if (!WinsockReady()) {
        fError = "Winsock 2.2 cannot be started";
        return false;
    }
    sockaddr_in sa;
    if (!ToSockAddr(ip, port, sa)) {
        fError = "not an IPv4 address and port: " + ip + ":" + std::to_string(port);
        return false;
    }
    auto n = std::make_unique<TNative>();
    auto fail = [&](const char* what) {
        fError = SystemError(what);
        n->Release();
        return false;
    };
    // Not inheritable, like the close-on-exec socket of the POSIX side.
    n->socket = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (n->socket == INVALID_SOCKET)
        n->socket = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, 0); // before Windows 7 SP1
    if (n->socket == INVALID_SOCKET)
        return fail("socket");
    // On Windows SO_REUSEADDR would let any other program take over a port in use, so the port
    // is held exclusively instead.
    BOOL on = TRUE;
    ::setsockopt(n->socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof(on));
    if (::setsockopt(n->socket, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof(on)) != 0)
        return fail("SO_BROADCAST");
    // A datagram to a closed port would otherwise make the next receive fail with WSAECONNRESET.
    BOOL off = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(n->socket, SIO_UDP_CONNRESET, &off, sizeof(off), nullptr, 0, &returned, nullptr, nullptr);
    if (::bind(n->socket, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0)
        return fail("bind");
    sockaddr_in bound;
    int len = sizeof(bound);
    if (::getsockname(n->socket, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        return fail("getsockname");
    n->readable = ::WSACreateEvent();
    n->wake = ::WSACreateEvent(); // manual reset, not set
    if (n->readable == WSA_INVALID_EVENT || n->wake == WSA_INVALID_EVENT)
        return fail("WSACreateEvent");
    // This also makes the socket non-blocking; SendTo waits for room itself.
    if (::WSAEventSelect(n->socket, n->readable, FD_READ) != 0)
        return fail("WSAEventSelect");
    fBoundIp = AddrText(bound.sin_addr);
    fBoundPort = ntohs(bound.sin_port);
    fNative = std::move(n);
    return true;
}

void TUdpSocket::Close()
{
    if (!fNative)
        return;
    fNative->Release();
    fNative.reset();
    fBoundIp.clear();
    fBoundPort = 0;
}

bool TUdpSocket::IsOpen() const
{
    return fNative != nullptr;
}

std::string TUdpSocket::Error() const
{
    return fError;
}

std::string TUdpSocket::BoundIp() const
{
    return fBoundIp;
}

int TUdpSocket::BoundPort() const
{
    return fBoundPort;
}

bool TUdpSocket::SendTo(const std::string& ip, int port, const uint8_t* data, size_t size)
{
    sockaddr_in to;
    if (!fNative || ip.empty() || size > 65535 || !ToSockAddr(ip, port, to))
        return false;
    // The socket is non-blocking: a full send buffer is waited out (up to a second in all), as
    // the blocking socket of the POSIX side would.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int n = ::sendto(fNative->socket, reinterpret_cast<const char*>(data), static_cast<int>(size), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        if (n >= 0)
            return static_cast<size_t>(n) == size;
        if (::WSAGetLastError() != WSAEWOULDBLOCK)
            return false;
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(fNative->socket, &writable);
        timeval wait{0, 10000};
        ::select(0, nullptr, &writable, nullptr, &wait);
    }
    return false;
}

TUdpSocket::TWait TUdpSocket::Wait(int TimeoutMs)
{
    if (!fNative)
        return TWait::Failed;
    // The wake-up first: with both set, the lower index wins, so a stop is not delayed by a flood
    // of datagrams.
    const WSAEVENT events[2] = {fNative->wake, fNative->readable};
    for (;;) {
        const DWORD r = ::WSAWaitForMultipleEvents(2, events, FALSE,
                                                   TimeoutMs < 0 ? WSA_INFINITE : DWORD(TimeoutMs), FALSE);
        if (r == WSA_WAIT_EVENT_0)
            return TWait::Woken;
        if (r == WSA_WAIT_TIMEOUT)
            return TWait::TimedOut;
        if (r == WSA_WAIT_EVENT_0 + 1) {
            // Clears the event; a receive that leaves data behind makes Winsock set it again.
            WSANETWORKEVENTS happened;
            if (::WSAEnumNetworkEvents(fNative->socket, fNative->readable, &happened) != 0)
                return TWait::Failed;
            if (happened.lNetworkEvents & FD_READ)
                return TWait::Readable;
            continue;
        }
        if (r == WSA_WAIT_IO_COMPLETION)
            continue;
        return TWait::Failed;
    }
}

long TUdpSocket::ReceiveFrom(uint8_t* buffer, size_t size, std::string& peerIp, int& peerPort)
{
    if (!fNative)
        return -1;
    sockaddr_in from;
    int len = sizeof(from);
    const int capacity = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    int n = ::recvfrom(fNative->socket, reinterpret_cast<char*>(buffer), capacity, 0,
                       reinterpret_cast<sockaddr*>(&from), &len);
    // A datagram too long for the buffer fills it and reports WSAEMSGSIZE: cut, as on POSIX.
    if (n < 0 && ::WSAGetLastError() == WSAEMSGSIZE)
        n = capacity;
    if (n < 0)
        return -1;
    peerIp = AddrText(from.sin_addr);
    peerPort = ntohs(from.sin_port);
    return n;
}

long TUdpSocket::ReceiveFromWaiting(uint8_t* buffer, size_t size, std::string& peerIp, int& peerPort, int TimeoutMs)
{
    if (TimeoutMs <= 0 || Wait(TimeoutMs) != TWait::Readable)
        return -1;
    return ReceiveFrom(buffer, size, peerIp, peerPort);
}

// Arrivals are not stamped here: the owner reads the socket empty before each request.
bool TUdpSocket::StampsArrivals() const
{
    return false;
}

bool TUdpSocket::ArrivedBeforeSend() const
{
    return false;
}

void TUdpSocket::Wake()
{
    if (fNative)
        ::WSASetEvent(fNative->wake);
}

void TUdpSocket::Rearm()
{
    if (fNative)
        ::WSAResetEvent(fNative->wake);
}

std::vector<std::string> ResolveIPv4(const std::string& name)
{
    std::vector<std::string> addresses;
    if (!WinsockReady())
        return addresses;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result)
        return addresses;
    for (const addrinfo* p = result; p; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addr)
            addresses.push_back(AddrText(reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr));
    }
    ::freeaddrinfo(result);
    return addresses;
}

} // namespace os
