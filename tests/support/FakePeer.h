// A scripted O-bus peer for wire-level tests: it records every request it receives and answers
// through a handler, so a test can check the exact request bytes and feed exact answer bytes.
#pragma once

#include "platform/UdpSocket.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

struct PeerRequest {
    std::vector<uint8_t> bytes;
    std::string fromIp;
    int fromPort = 0;
    // Decoded request fields (valid when bytes.size() >= 19).
    uint8_t command = 0;
    std::vector<uint8_t> args;
    uint16_t passwordHash = 0;
    int32_t toNAD = 0;
};

// One answer frame: direction (result code), payload bytes, from/to NAD.
std::vector<uint8_t> AnswerFrame(int32_t fromNAD, int32_t toNAD, uint8_t direction, const std::vector<uint8_t>& payload);

// Returns the datagrams to send back to the requester (empty: stay silent).
using PeerHandler = std::function<std::vector<std::vector<uint8_t>>(const PeerRequest&)>;

// A handler that a test may set or replace while the peer's listener thread runs.
class GuardedPeerHandler {
public:
    GuardedPeerHandler& operator=(PeerHandler handler)
    {
        std::lock_guard<std::mutex> guard(fLock);
        fHandler = std::move(handler);
        return *this;
    }
    PeerHandler Get() const
    {
        std::lock_guard<std::mutex> guard(fLock);
        return fHandler;
    }

private:
    mutable std::mutex fLock;
    PeerHandler fHandler;
};

class FakePeer {
public:
    using Handler = PeerHandler;

    FakePeer(const std::string& ip, int port, int32_t nad);
    ~FakePeer();
    bool Start();

    GuardedPeerHandler OnRequest; // may be set before or after Start
    int32_t NAD() const { return fNAD; }
    // Answers "ACK" with the given payload to every request.
    static Handler AckWith(int32_t nad, std::vector<uint8_t> payload = {});

    std::vector<PeerRequest> Requests();
    void ClearRequests();
    // Sends raw bytes to an address from this peer's socket.
    void SendRaw(const std::string& ip, int port, const std::vector<uint8_t>& bytes);

private:
    TUdpSocketService fSocket;
    std::string fIp;
    int fPort;
    int32_t fNAD;
    std::mutex fLock;
    std::vector<PeerRequest> fRequests;
};

} // namespace testsupport
