#include "platform/UdpSocket.h"

#include <vector>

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
    if (!fSocket.Open(fBindIp, fBindPort))
        return false;
    fBoundIp = fSocket.BoundIp();
    fBoundPort = fSocket.BoundPort();
    try {
        fListener = std::thread(&TUdpSocketService::ListenLoop, this, fBoundIp, fBoundPort);
    } catch (...) {
        fSocket.Close();
        fBoundIp.clear();
        fBoundPort = 0;
        return false;
    }
    return true;
}

void TUdpSocketService::Deactivate()
{
    if (!Active())
        return;
    fSocket.Wake();
    if (fListener.joinable())
        fListener.join();
    fSocket.Close();
    fBoundIp.clear();
    fBoundPort = 0;
}

bool TUdpSocketService::SendTo(const std::string& ip, int port, const uint8_t* data, size_t size)
{
    if (!Active() && !Activate())
        return false;
    return fSocket.SendTo(ip, port, data, size);
}

void TUdpSocketService::ListenLoop(const std::string& localIp, int localPort)
{
    std::vector<uint8_t> buffer(65536);
    std::string peerIp;
    int peerPort = 0;
    while (fSocket.Wait() == os::TUdpSocket::TWait::Readable) {
        const long n = fSocket.ReceiveFrom(buffer.data(), buffer.size(), peerIp, peerPort);
        if (n < 0 || !fOnRead)
            continue;
        try {
            fOnRead(buffer.data(), static_cast<size_t>(n), peerIp, peerPort, localIp, localPort);
        } catch (...) {
            // An error while handling one datagram ends the handling of that datagram only.
        }
    }
}
