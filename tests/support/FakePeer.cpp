/*
 * Builds answer frames and runs a UDP peer that records each datagram it receives and replies with
 * whatever its handler returns. Start binds the socket and installs the read callback. Each
 * datagram is decoded when it is long enough, appended to the request list under fLock, and then
 * passed to a copy of the current handler. The handler's datagrams go back to the sender's
 * address. Requests and ClearRequests share that lock with the callback.
 */
#include "FakePeer.h"

namespace testsupport {

namespace {

// A checksum of our own, so that the peer does not share a fault with the code under test.
uint16_t Checksum(const std::vector<uint8_t>& bytes)
{
    // Each byte is xored with a fixed mask and multiplied by the weight for its position modulo
    // 16, so byte 17 uses the second weight. The product is cut to 16 bits and added modulo 65536.
    static const uint16_t w[16] = {1181, 3079, 5521, 6863, 7499, 8237, 9479, 11083,
                                   13477, 14533, 15679, 17477, 19727, 21391, 24499, 27583};
    uint32_t sum = 0;
    for (size_t i = 0; i < bytes.size(); ++i)
        sum = (sum + uint16_t((bytes[i] ^ 0x5A) * w[i % 16])) & 0xFFFF;
    return uint16_t(sum);
}

int32_t LE32(const uint8_t* p)
{
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

} // namespace

std::vector<uint8_t> AnswerFrame(int32_t fromNAD, int32_t toNAD, uint8_t direction, const std::vector<uint8_t>& payload)
{
    // Layout: two fixed bytes, a little-endian length of payload plus 2 (3 payload bytes give 05
    // 00), both NADs as four little-endian bytes each, direction, a zero byte, the payload, then
    // the checksum of everything before it, low byte first.
    std::vector<uint8_t> f = {0xAA, 0x55};
    const uint16_t L = uint16_t(payload.size() + 2);
    f.push_back(uint8_t(L));
    f.push_back(uint8_t(L >> 8));
    for (int32_t v : {fromNAD, toNAD})
        for (int i = 0; i < 4; ++i)
            f.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    f.push_back(direction);
    f.push_back(0);
    f.insert(f.end(), payload.begin(), payload.end());
    const uint16_t sum = Checksum(f);
    f.push_back(uint8_t(sum));
    f.push_back(uint8_t(sum >> 8));
    return f;
}

FakePeer::FakePeer(const std::string& ip, int port, int32_t nad) : fIp(ip), fPort(port), fNAD(nad) {}

FakePeer::~FakePeer()
{
    // The destructor's body runs before the members go, so the socket is shut down while fLock and
    // fRequests, which its read callback uses, still exist.
    fSocket.Deactivate();
}

bool FakePeer::Start()
{
    fSocket.SetBinding(fIp, fPort);
    fSocket.SetOnRead([this](const uint8_t* data, size_t size, const std::string& peerIp, int peerPort,
                             const std::string&, int) {
        PeerRequest r;
        r.bytes.assign(data, data + size);
        r.fromIp = peerIp;
        r.fromPort = peerPort;
        // Shorter datagrams keep only their bytes and sender. At exactly 19 bytes args is empty,
        // and the final two bytes are never decoded.
        if (size >= 19) {
            r.toNAD = LE32(data + 8);
            r.command = data[14];
            r.args.assign(data + 15, data + size - 4);
            r.passwordHash = uint16_t(data[size - 4] | data[size - 3] << 8);
        }
        {
            std::lock_guard<std::mutex> guard(fLock);
            fRequests.push_back(r);
        }
        if (const Handler handler = OnRequest.Get())
            for (const auto& answer : handler(r))
                fSocket.SendTo(peerIp, peerPort, answer.data(), answer.size());
    });
    return fSocket.Activate();
}

FakePeer::Handler FakePeer::AckWith(int32_t nad, std::vector<uint8_t> payload)
{
    return [nad, payload](const PeerRequest&) {
        return std::vector<std::vector<uint8_t>>{AnswerFrame(nad, 1, 1, payload)};
    };
}

std::vector<PeerRequest> FakePeer::Requests()
{
    std::lock_guard<std::mutex> guard(fLock);
    return fRequests;
}

void FakePeer::ClearRequests()
{
    std::lock_guard<std::mutex> guard(fLock);
    fRequests.clear();
}

void FakePeer::SendRaw(const std::string& ip, int port, const std::vector<uint8_t>& bytes)
{
    fSocket.SendTo(ip, port, bytes.data(), bytes.size());
}

} // namespace testsupport
