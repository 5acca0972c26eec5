/*
 * Turns raw datagram bytes into a SimRequest and turns answers back into frames. Both kinds of
 * frame have two marker bytes, a 16-bit body length and two NADs, and end in a position-weighted
 * checksum over everything before it. DecodeRequest and EncodeAnswer share the 12-byte header
 * layout and SimChecksum. The password hash is the same checksum run over the password text.
 * UnpackCanFrames and PackCanFrame convert between SimCanFrame and the packed form with a 5-byte
 * head that mailbox requests and answers carry.
 */
#include "sim/SimCodec.h"

namespace sim {

namespace {

const uint16_t kWeights[16] = {1181, 3079, 5521, 6863, 7499, 8237, 9479, 11083,
                               13477, 14533, 15679, 17477, 19727, 21391, 24499, 27583};

constexpr size_t kHeader = 12;   // markers, body length, from NAD, to NAD
constexpr size_t kMinRequestBody = 5; // direction, type, command, password hash

uint16_t Weighted(uint8_t value, size_t position)
{
    // Each byte is XORed with 0x5A and scaled by one of sixteen weights chosen by position modulo
    // 16, so swapping two bytes changes the sum. The 16-bit arithmetic wraps.
    return static_cast<uint16_t>((value ^ 0x5A) * kWeights[position % 16]);
}

} // namespace

uint16_t SimChecksum(const uint8_t* data, size_t count)
{
    uint16_t sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum = static_cast<uint16_t>(sum + Weighted(data[i], i));
    return sum;
}

uint16_t SimPasswordHash(const std::string& text)
{
    return SimChecksum(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool DecodeRequest(const uint8_t* data, size_t size, SimRequest& out)
{
    // The shortest request is 19 bytes: 12 header, 5 body and 2 checksum. A ping with no arguments
    // is exactly that, with its password hash at offsets 15-16 and the checksum over bytes 0-16 at
    // 17-18.
    if (size < kHeader + kMinRequestBody + 2 || data[0] != 0xAA || data[1] != 0x55)
        return false;
    const size_t body = GetLE16(data + 2);
    // The datagram must end exactly after the checksum, so trailing bytes or a second frame make
    // the decode fail.
    if (body < kMinRequestBody || size != kHeader + body + 2)
        return false;
    if (SimChecksum(data, kHeader + body) != GetLE16(data + kHeader + body))
        return false;
    out.fromNad = static_cast<int32_t>(GetLE32(data + 4));
    out.toNad = static_cast<int32_t>(GetLE32(data + 8));
    out.direction = data[12];
    out.msgType = data[13];
    out.command = data[14];
    const size_t argCount = body - kMinRequestBody;
    out.args.assign(data + 15, data + 15 + argCount);
    out.passwordHash = GetLE16(data + 15 + argCount);
    return true;
}

std::vector<uint8_t> EncodeAnswer(int32_t fromNad, int32_t toNad, uint8_t code,
                                  const std::vector<uint8_t>& data)
{
    // The body counts the code byte and the command-type byte before the data. A two-byte status
    // answer has body 4 and an 18-byte frame, with the checksum at offset 16.
    const size_t body = data.size() + 2;
    std::vector<uint8_t> frame(kHeader + body + 2, 0);
    frame[0] = 0xAA;
    frame[1] = 0x55;
    PutLE16(frame, 2, static_cast<uint16_t>(body));
    PutLE32(frame, 4, static_cast<uint32_t>(fromNad));
    PutLE32(frame, 8, static_cast<uint32_t>(toNad));
    frame[12] = code;
    frame[13] = 0; // command type
    for (size_t i = 0; i < data.size(); ++i)
        frame[14 + i] = data[i];
    PutLE16(frame, kHeader + body, SimChecksum(frame.data(), kHeader + body));
    return frame;
}

std::vector<SimCanFrame> UnpackCanFrames(const uint8_t* data, size_t size)
{
    std::vector<SimCanFrame> frames;
    size_t at = 0;
    while (at + 5 <= size) {
        const uint8_t info = data[at];
        const size_t n = info & 0x0F;
        if (at + 5 + n > size)
            break; // the last frame is cut short: it never reached the bus
        // A length code above 8 cannot be a CAN frame; it is skipped, not truncated.
        if (n <= 8) {
            SimCanFrame f;
            f.msgType = static_cast<uint8_t>(info >> 6);
            const uint32_t shifted = (uint32_t(data[at + 1]) << 24) | (uint32_t(data[at + 2]) << 16) |
                                     (uint32_t(data[at + 3]) << 8) | uint32_t(data[at + 4]);
            // Example: info 0x88 gives msgType 2 and eight data bytes. Identifier bytes 00 00 08
            // 00 form 0x800, which shifts right by 3 to id 0x100.
            f.id = shifted >> 3;
            f.len = static_cast<uint8_t>(n);
            for (size_t i = 0; i < n; ++i)
                f.data[i] = data[at + 5 + i];
            frames.push_back(f);
        }
        at += 5 + n;
    }
    return frames;
}

void PackCanFrame(const SimCanFrame& frame, std::vector<uint8_t>& out)
{
    // Lengths above 8 are clipped and the identifier is masked to 29 bits, so UnpackCanFrames
    // always reads back what is packed here.
    const uint8_t n = frame.len > 8 ? 8 : frame.len;
    out.push_back(static_cast<uint8_t>(((frame.msgType & 0x03) << 6) | n));
    const uint32_t shifted = (frame.id & 0x1FFFFFFF) << 3;
    out.push_back(static_cast<uint8_t>(shifted >> 24));
    out.push_back(static_cast<uint8_t>(shifted >> 16));
    out.push_back(static_cast<uint8_t>(shifted >> 8));
    out.push_back(static_cast<uint8_t>(shifted));
    for (uint8_t i = 0; i < n; ++i)
        out.push_back(frame.data[i]);
}

} // namespace sim
