// UDP socket service: one binding, a listener thread that delivers every datagram to a callback, or,
// while the listener is off, delivery on the owner's thread when it asks (ReceiveWaiting).
#pragma once

#include "platform/os/OsSocket.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TUdpSocketService {
public:
    // Runs on the listener thread.
    using TReadEvent = std::function<void(const uint8_t* data, size_t size,
                                          const std::string& peerIp, int peerPort,
                                          const std::string& localIp, int localPort)>;

    TUdpSocketService();
    ~TUdpSocketService();
    TUdpSocketService(const TUdpSocketService&) = delete;
    TUdpSocketService& operator=(const TUdpSocketService&) = delete;

    // Replaces the binding; takes effect at the next activation. An empty address binds all.
    void SetBinding(const std::string& ip, int port);
    std::string BindingIp() const { return fBindIp; }
    int BindingPort() const { return fBindPort; }

    // Opens, binds and starts listening; true when active afterwards. Never throws.
    bool Activate();
    // Stops the listener (returns at once) and releases the port.
    void Deactivate();
    bool Active() const { return fSocket.IsOpen(); }

    // The address and port actually bound (after Activate), "" / 0 otherwise.
    std::string BoundIp() const { return fBoundIp; }
    int BoundPort() const { return fBoundPort; }

    // Off: the listener thread ends (at once) and datagrams wait in the socket until ReceiveWaiting
    // delivers them on the caller's thread; the binding stays. On: a listener delivers them again.
    // A thread that waits for answers itself wakes only when one comes, not once more on the
    // listener. On by default; call from the owner's thread.
    void SetListening(bool Value);
    bool Listening() const { return fListening; }
    // With the listener off: delivers every datagram waiting, after waiting up to WaitMs for the
    // first when none waits yet; how many it delivered. 0 while the listener runs. Enough, when
    // given, is asked after each datagram: once it says so the rest stay in the socket for the next
    // call (a wait that has its answer does not read on to find the socket empty).
    int ReceiveWaiting(int WaitMs, const std::function<bool()>& Enough = {});
    // Where the system stamps arrivals, a datagram that ReceiveWaiting delivers is known to have
    // come before the last send or after it: the owner need not read the socket empty before a
    // request to keep an earlier datagram from passing for its answer.
    bool StampsArrivals() const { return fSocket.StampsArrivals(); }
    // Asked by the reader during a delivery from ReceiveWaiting: the datagram came in before the
    // last send began. False on the listener thread and without stamps.
    bool DeliveringEarlier() const { return fDeliveringEarlier; }

    // Sends one datagram; activates the socket first when it is not. False on any error.
    bool SendTo(const std::string& ip, int port, const uint8_t* data, size_t size);

    // Set while inactive: the listener reads it without a lock.
    void SetOnRead(TReadEvent handler) { fOnRead = std::move(handler); }

    void SetReceiveTimeout(int ms) { fReceiveTimeout = ms; }
    int ReceiveTimeout() const { return fReceiveTimeout; }

private:
    void ListenLoop(const std::string& localIp, int localPort);
    bool StartListener();
    void StopListener();
    // Hands the datagram in fBuffer to the reader.
    void Deliver(long Size, const std::string& PeerIp, int PeerPort);
    int DeliverWaiting(const std::function<bool()>& Enough, int Delivered);

    std::string fBindIp;
    int fBindPort = 0;
    os::TUdpSocket fSocket;
    std::string fBoundIp;
    int fBoundPort = 0;
    int fReceiveTimeout = 200;
    std::thread fListener;
    bool fListening = true;
    std::vector<uint8_t> fBuffer; // ReceiveWaiting's
    bool fDeliveringEarlier = false;
    TReadEvent fOnRead;
};
