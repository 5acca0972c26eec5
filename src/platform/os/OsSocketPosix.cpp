// The POSIX side of the socket door: a datagram socket and a self-pipe that poll waits on together.
#include "platform/os/OsSocket.h"
#include "platform/os/OsAddressText.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace os {

namespace {

bool ToSockAddr(const std::string& ip, int port, sockaddr_in& sa)
{
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    if (port < 0 || port > 65535)
        return false;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (ip.empty()) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    return inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) == 1;
}

std::string AddrText(const in_addr& addr)
{
    return DottedQuad(reinterpret_cast<const unsigned char*>(&addr.s_addr));
}

// Close-on-exec, and non-blocking when asked: no child process inherits the descriptor.
bool SetFlags(int fd, bool nonBlocking)
{
    const int fdFlags = ::fcntl(fd, F_GETFD);
    if (fdFlags < 0 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) != 0)
        return false;
    if (!nonBlocking)
        return true;
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

std::string SystemError(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// The clock the system stamps arrivals with.
int64_t RealtimeNs()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

struct TUdpSocket::TNative {
    int fd = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    int receiveTimeoutMs = 0; // SO_RCVTIMEO as last set, 0 while unset
    bool stamps = false;      // SO_TIMESTAMPNS is on
    // When the last send began (CLOCK_REALTIME, the arrival stamps' clock), 0 before any; written
    // by the sending thread, read by the one that receives.
    std::atomic<int64_t> sentNs{0};
    bool arrivedBeforeSend = false; // of the datagram last taken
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
    sockaddr_in sa;
    if (!ToSockAddr(ip, port, sa)) {
        fError = "not an IPv4 address and port: " + ip + ":" + std::to_string(port);
        return false;
    }
    auto n = std::make_unique<TNative>();
    auto fail = [&](const char* what) {
        fError = SystemError(what);
        CloseFd(n->fd);
        CloseFd(n->wakeRead);
        CloseFd(n->wakeWrite);
        return false;
    };
    int type = SOCK_DGRAM;
#ifdef SOCK_CLOEXEC
    type |= SOCK_CLOEXEC; // at once, so that no process started meanwhile inherits it
#endif
    n->fd = ::socket(AF_INET, type, 0);
    if (n->fd < 0)
        return fail("socket");
    // The socket blocks for sends (a full send buffer waits instead of dropping the datagram);
    // receives never block (MSG_DONTWAIT).
    if (!SetFlags(n->fd, false))
        return fail("fcntl");
    int one = 1;
    // Only a fixed port is shared. Asked for any port with SO_REUSEADDR, Linux may hand out one
    // that another such socket holds, and then the answers meant for one go to the other: a
    // program with a socket per controller would lose a controller now and then.
    if (port != 0)
        ::setsockopt(n->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::setsockopt(n->fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0)
        return fail("SO_BROADCAST");
    // Without stamps the socket works all the same; its owner then reads it empty before a request.
    n->stamps = ::setsockopt(n->fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one)) == 0;
    if (::bind(n->fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        return fail("bind");
    sockaddr_in bound;
    socklen_t len = sizeof(bound);
    if (::getsockname(n->fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        return fail("getsockname");
    int pipeFds[2];
#ifdef __linux__
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail("pipe");
#else
    if (::pipe(pipeFds) != 0)
        return fail("pipe");
#endif
    n->wakeRead = pipeFds[0];
    n->wakeWrite = pipeFds[1];
    if (!SetFlags(n->wakeRead, true) || !SetFlags(n->wakeWrite, true))
        return fail("fcntl");
    fBoundIp = AddrText(bound.sin_addr);
    fBoundPort = ntohs(bound.sin_port);
    fNative = std::move(n);
    return true;
}

void TUdpSocket::Close()
{
    if (!fNative)
        return;
    CloseFd(fNative->fd);
    CloseFd(fNative->wakeRead);
    CloseFd(fNative->wakeWrite);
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
    if (!fNative || ip.empty() || !ToSockAddr(ip, port, to))
        return false;
    if (fNative->stamps)
        fNative->sentNs.store(RealtimeNs(), std::memory_order_relaxed);
    ssize_t n;
    do {
        n = ::sendto(fNative->fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(size);
}

TUdpSocket::TWait TUdpSocket::Wait(int TimeoutMs)
{
    if (!fNative)
        return TWait::Failed;
    pollfd fds[2] = {{fNative->fd, POLLIN, 0}, {fNative->wakeRead, POLLIN, 0}};
    for (;;) {
        // A signal restarts the whole wait: it comes too seldom to stretch a time-out noticeably.
        const int r = ::poll(fds, 2, TimeoutMs < 0 ? -1 : TimeoutMs);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return TWait::Failed;
        }
        if (r == 0)
            return TWait::TimedOut;
        // The wake-up first: a stop is not delayed by a flood of datagrams. The pipe is read only
        // by Rearm, so every later wait sees it too.
        if (fds[1].revents)
            return TWait::Woken;
        // An error pending on the socket is taken (and cleared) by the next receive.
        if (fds[0].revents & (POLLIN | POLLERR))
            return TWait::Readable;
        if (fds[0].revents & POLLNVAL)
            return TWait::Failed;
    }
}

namespace {

// Whether a datagram stamped by the system (SCM_TIMESTAMPNS in Msg) came in before SentNs. No
// judgement (false) without a stamp, before any send, or when the clock was set back since the
// send: then a stamp could make an answer look older than its request.
bool CameBefore(const msghdr& Msg, int64_t SentNs)
{
    if (SentNs == 0 || RealtimeNs() < SentNs)
        return false;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&Msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&Msg), const_cast<cmsghdr*>(c)))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec t;
            std::memcpy(&t, CMSG_DATA(c), sizeof(t));
            return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec < SentNs;
        }
    return false;
}

// One datagram with its sender; -1 when none could be taken. With Stamps, ArrivedBefore says
// whether it came in before SentNs.
long ReceiveOne(int Fd, uint8_t* Buffer, size_t Size, int Flags, std::string& PeerIp, int& PeerPort, bool Stamps,
                int64_t SentNs, bool& ArrivedBefore)
{
    sockaddr_in from;
    iovec part{Buffer, Size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = Stamps ? control : nullptr;
    msg.msg_controllen = Stamps ? sizeof(control) : 0;
    const ssize_t n = ::recvmsg(Fd, &msg, Flags);
    if (n < 0)
        return -1;
    ArrivedBefore = Stamps && CameBefore(msg, SentNs);
    PeerIp = AddrText(from.sin_addr);
    PeerPort = ntohs(from.sin_port);
    return static_cast<long>(n);
}

} // namespace

long TUdpSocket::ReceiveFrom(uint8_t* buffer, size_t size, std::string& peerIp, int& peerPort)
{
    if (!fNative)
        return -1;
    TNative& n = *fNative;
    return ReceiveOne(n.fd, buffer, size, MSG_DONTWAIT, peerIp, peerPort, n.stamps,
                      n.sentNs.load(std::memory_order_relaxed), n.arrivedBeforeSend);
}

long TUdpSocket::ReceiveFromWaiting(uint8_t* buffer, size_t size, std::string& peerIp, int& peerPort, int TimeoutMs)
{
    if (!fNative || TimeoutMs <= 0)
        return -1;
    TNative& n = *fNative;
    // The socket's receive time-out stays set between calls: the blocking receive below is the
    // only one that waits, every other passes MSG_DONTWAIT.
    if (n.receiveTimeoutMs != TimeoutMs) {
        const timeval tv{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
        if (::setsockopt(n.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
            return -1;
        n.receiveTimeoutMs = TimeoutMs;
    }
    return ReceiveOne(n.fd, buffer, size, 0, peerIp, peerPort, n.stamps, n.sentNs.load(std::memory_order_relaxed),
                      n.arrivedBeforeSend);
}

bool TUdpSocket::StampsArrivals() const
{
    return fNative && fNative->stamps;
}

bool TUdpSocket::ArrivedBeforeSend() const
{
    return fNative && fNative->arrivedBeforeSend;
}

void TUdpSocket::Wake()
{
    if (!fNative)
        return;
    const char one = 1;
    // A full pipe is already readable, so a lost byte loses nothing.
    [[maybe_unused]] const ssize_t w = ::write(fNative->wakeWrite, &one, 1);
}

void TUdpSocket::Rearm()
{
    if (!fNative)
        return;
    char bytes[64];
    while (::read(fNative->wakeRead, bytes, sizeof(bytes)) > 0) {
    }
}

std::vector<std::string> ResolveIPv4(const std::string& name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    std::vector<std::string> addresses;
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
