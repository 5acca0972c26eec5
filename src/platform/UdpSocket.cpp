#include "platform/UdpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

bool ToSockAddr(const std::string& ip, int port, sockaddr_in& sa)
{
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (ip.empty()) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    return inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) == 1;
}

std::string AddrText(const sockaddr_in& sa)
{
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text));
    return text;
}

} // namespace

TUdpSocketService::TUdpSocketService() = default;

TUdpSocketService::~TUdpSocketService()
{
    Deactivate();
}

void TUdpSocketService::SetBinding(const std::string& ip, int port)
{
    fBindIp = ip;
    fBindPort = port;
}

bool TUdpSocketService::Activate()
{
    if (Active())
        return true;
    sockaddr_in sa;
    if (fBindPort < 0 || fBindPort > 65535 || !ToSockAddr(fBindIp, fBindPort, sa))
        return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        return false;
    }
    sockaddr_in bound;
    socklen_t len = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        ::close(fd);
        return false;
    }
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        ::close(fd);
        return false;
    }
    fBoundIp = AddrText(bound);
    fBoundPort = ntohs(bound.sin_port);
    fFd = fd;
    fWakeFd = wakeFd;
    try {
        fListener = std::thread(&TUdpSocketService::ListenLoop, this, fd, wakeFd);
    } catch (...) {
        ::close(fd);
        ::close(wakeFd);
        fFd = fWakeFd = -1;
        return false;
    }
    return true;
}

void TUdpSocketService::Deactivate()
{
    if (!Active())
        return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(fWakeFd, &one, sizeof(one));
    if (fListener.joinable())
        fListener.join();
    ::close(fFd);
    ::close(fWakeFd);
    fFd = fWakeFd = -1;
    fBoundIp.clear();
    fBoundPort = 0;
}

bool TUdpSocketService::SendTo(const std::string& ip, int port, const uint8_t* data, size_t size)
{
    if (!Active() && !Activate())
        return false;
    sockaddr_in to;
    if (port < 0 || port > 65535 || !ToSockAddr(ip, port, to) || ip.empty())
        return false;
    ssize_t n = ::sendto(fFd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    return n == static_cast<ssize_t>(size);
}

void TUdpSocketService::ListenLoop(int fd, int wakeFd)
{
    std::vector<uint8_t> buffer(65536);
    const std::string localIp = fBoundIp;
    const int localPort = fBoundPort;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        sockaddr_in from;
        socklen_t len = sizeof(from);
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            continue;
        if (fOnRead) {
            try {
                fOnRead(buffer.data(), static_cast<size_t>(n), AddrText(from), ntohs(from.sin_port),
                        localIp, localPort);
            } catch (...) {
                // An error while handling one datagram ends the handling of that datagram only.
            }
        }
    }
}
