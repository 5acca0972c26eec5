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
    fBuffer.resize(65536);
    if (WaitMs <= 0)
        return DeliverWaiting(Enough, 0);
    // A wait receives at once, blocking: right after a request its answer is rarely in yet, and
    // one call that waits costs less than a poll and a read.
    std::string peerIp;
    int peerPort = 0;
    const long n = fSocket.ReceiveFromWaiting(fBuffer.data(), fBuffer.size(), peerIp, peerPort, WaitMs);
    if (n < 0)
        return 0;
    Deliver(n, peerIp, peerPort);
    return Enough && Enough() ? 1 : DeliverWaiting(Enough, 1);
}

void TUdpSocketService::Deliver(long Size, const std::string& PeerIp, int PeerPort)
{
    if (!fOnRead)
        return;
    fDeliveringEarlier = fSocket.ArrivedBeforeSend();
    try {
        fOnRead(fBuffer.data(), static_cast<size_t>(Size), PeerIp, PeerPort, fBoundIp, fBoundPort);
    } catch (...) {
        // as on the listener: only that datagram's handling ends
    }
    fDeliveringEarlier = false;
}

// At most a socket buffer's worth at once (Delivered so far included): a peer that floods the port
// cannot keep the owner here.
int TUdpSocketService::DeliverWaiting(const std::function<bool()>& Enough, int Delivered)
{
    constexpr int MaxAtOnce = 256;
    std::string peerIp;
    int peerPort = 0;
    int delivered = Delivered;
    for (long n; delivered < MaxAtOnce && (n = fSocket.ReceiveFrom(fBuffer.data(), fBuffer.size(), peerIp, peerPort)) >= 0;) {
        ++delivered;
        Deliver(n, peerIp, peerPort);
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
