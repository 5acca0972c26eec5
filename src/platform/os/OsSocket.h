// The operating system's datagram sockets behind one small interface, so that nothing else in the
// program sees a socket header. One side per system: OsSocketPosix.cpp, OsSocketWindows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace os {

// One IPv4 datagram socket and a wake-up that a listener thread waits on together, so that another
// thread can end the wait at once.
class TUdpSocket {
public:
    enum class TWait { Readable, Woken, TimedOut, Failed };

    TUdpSocket();
    ~TUdpSocket();
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;

    // Opens the socket with broadcasts allowed and binds it to ip:port ("" binds every local
    // address, port 0 any free port). False, and closed, on any error; Error() then says why.
    bool Open(const std::string& ip, int port);
    // Releases the socket and the wake-up. No thread may be waiting in Wait any more.
    void Close();
    bool IsOpen() const;
    std::string Error() const;

    // The address and port actually bound.
    std::string BoundIp() const;
    int BoundPort() const;

    // Sends one datagram to ip:port (the limited broadcast address 255.255.255.255 included).
    // True only when the whole datagram was handed to the system.
    bool SendTo(const std::string& ip, int port, const uint8_t* data, size_t size);

    // Blocks until a datagram waits (Readable) or Wake was called (Woken: this and every later
    // call until Rearm), or TimeoutMs passed (TimedOut; a negative TimeoutMs waits without end).
    // Failed when the system cannot wait on the socket.
    TWait Wait(int TimeoutMs = -1);
    // Takes one waiting datagram without blocking; its size, or -1 when none could be taken.
    // A datagram longer than size is cut to size, the rest is lost.
    long ReceiveFrom(uint8_t* buffer, size_t size, std::string& peerIp, int& peerPort);
    // Takes one datagram, waiting up to about TimeoutMs (> 0) for it to come: one system call
    // where Wait and ReceiveFrom make two. Not ended by Wake; -1 when none came.
    long ReceiveFromWaiting(uint8_t* buffer, size_t size, std::string& peerIp, int& peerPort, int TimeoutMs);
    // Whether this system stamps each datagram's arrival. Then ArrivedBeforeSend tells whether the
    // datagram last taken came in before the last SendTo began (a late answer to an earlier
    // request, say); without stamps it is always false.
    bool StampsArrivals() const;
    bool ArrivedBeforeSend() const;
    // From any thread while the socket is open: ends the current and every later Wait.
    void Wake();
    // Undoes Wake, so that Wait waits again; only while no thread waits.
    void Rearm();

private:
    struct TNative;
    std::unique_ptr<TNative> fNative;
    std::string fError;
    std::string fBoundIp;
    int fBoundPort = 0;
};

// Every IPv4 address the system's resolver gives for a host name, in its order; empty when the
// lookup fails.
std::vector<std::string> ResolveIPv4(const std::string& name);

} // namespace os
