// The simulator's own O-bus frame encoder and decoder, checksum, password hash and CAN frame
// packing. Written apart from the program's codec on purpose: a fault in one must not be hidden by
// the same fault in the other.
#pragma once

#include "sim/SimModuleBus.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Answer codes a controller puts into the direction byte.
enum class SimCode : uint8_t {
    Request = 0,
    Ack = 1,
    Internal = 2,
    BadCmd = 3,
    BadPara = 4,
    NotReady = 5,
    NoPrg = 6,
    NoKern = 7,
    BadPass = 12,
};

uint16_t SimChecksum(const uint8_t* data, size_t count);
// Hash of a password text; each byte counts as one character (the PC hashes the low byte of each
// UTF-16 code unit, which is the same for Latin-1 text).
uint16_t SimPasswordHash(const std::string& text);

// One request as the controller sees it.
struct SimRequest {
    int32_t fromNad = 0;
    int32_t toNad = 0;
    uint8_t direction = 0;
    uint8_t msgType = 0;
    uint8_t command = 0;
    std::vector<uint8_t> args;
    uint16_t passwordHash = 0;
};

// Decodes a datagram that must hold exactly one request frame (markers, length, checksum). False
// for anything else; the datagram is then not a request.
bool DecodeRequest(const uint8_t* data, size_t size, SimRequest& out);

// Builds an answer frame: header, answer data, checksum.
std::vector<uint8_t> EncodeAnswer(int32_t fromNad, int32_t toNad, uint8_t code,
                                  const std::vector<uint8_t>& data);

// Packed CAN frames inside MBX_Messages: info byte (bit 7 extended, bit 6 remote, low nibble = n),
// identifier shifted left by 3 as four bytes most significant first, then n data bytes.
std::vector<SimCanFrame> UnpackCanFrames(const uint8_t* data, size_t size);
void PackCanFrame(const SimCanFrame& frame, std::vector<uint8_t>& out);

// Little-endian helpers for the controller's records.
inline void PutLE16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

} // namespace sim
