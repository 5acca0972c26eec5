#include "platform/UdpSocket.h"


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
    if (fListening && !StartListener()) {
        fSocket.Close();
        fBoundIp.clear();
        fBoundPort = 0;
        return false;
    }
    return true;
}

bool TUdpSocketService::StartListener()
{
    try {
        fListener = std::thread(&TUdpSocketService::ListenLoop, this, fBoundIp, fBoundPort);
    } catch (...) {
        return false;
    }
    return true;
}

void TUdpSocketService::StopListener()
{
    if (!fListener.joinable())
        return;
    fSocket.Wake();
    fListener.join();
}

void TUdpSocketService::SetListening(bool Value)
{
    if (Value == fListening)
        return;
    fListening = Value;
    if (!Active())
        return;
    if (Value) {
        // A listener that cannot start leaves the owner to ask, as if it had stayed off.
        if (!StartListener())
            fListening = false;
        return;
    }
    StopListener();
    fSocket.Rearm();
}

int TUdpSocketService::ReceiveWaiting(int WaitMs, const std::function<bool()>& Enough)
{
    if (fListening || !Active())
        return 0;
    // A wait asks the socket first: right after a request its answer is rarely in yet, and a read
    // that finds nothing is a system call spent.
    if (WaitMs > 0 && fSocket.Wait(WaitMs) == os::TUdpSocket::TWait::TimedOut)
        return 0;
    return DeliverWaiting(Enough);
}

// At most a socket buffer's worth at once: a peer that floods the port cannot keep the owner here.
int TUdpSocketService::DeliverWaiting(const std::function<bool()>& Enough)
{
    constexpr int MaxAtOnce = 256;
    fBuffer.resize(65536);
    std::string peerIp;
    int peerPort = 0;
    int delivered = 0;
    for (long n; delivered < MaxAtOnce && (n = fSocket.ReceiveFrom(fBuffer.data(), fBuffer.size(), peerIp, peerPort)) >= 0;) {
        ++delivered;
        if (fOnRead) {
            try {
                fOnRead(fBuffer.data(), static_cast<size_t>(n), peerIp, peerPort, fBoundIp, fBoundPort);
            } catch (...) {
                // as on the listener: only that datagram's handling ends
            }
        }
        if (Enough && Enough())
            break;
    }
    return delivered;
}

void TUdpSocketService::Deactivate()
{
    if (!Active())
        return;
    StopListener();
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
