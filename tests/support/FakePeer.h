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

class FakePeer {
public:
    // Returns the datagrams to send back to the requester (empty: stay silent).
    using Handler = std::function<std::vector<std::vector<uint8_t>>(const PeerRequest&)>;

    FakePeer(const std::string& ip, int port, int32_t nad);
    ~FakePeer();
    bool Start();

    Handler OnRequest; // set before Start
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
