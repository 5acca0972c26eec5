/*
 * Encodes and decodes O-bus frames. A request is built as binary bytes: the AA 55 marker, a
 * little-endian length, the sender and receiver NAD, direction, type, command, arguments, password
 * hash and checksum. An answer arrives as hexadecimal text, which CheckFrame validates and
 * ParseFrame then splits into header fields and payload text. The checksum is a weighted sum,
 * modulo 65536, of each byte xor 0x5A, with the weight picked by the byte's position mod 16. The
 * password hash uses the same step. ParseFrame calls CheckFrame first, so it never decodes a frame
 * whose text is short or malformed.
 */
#include "link/uOBus.h"
#include "platform/Platform.h"

#include <cstring>

const uint16_t ChecksumWeights[16] = {1181, 3079, 5521, 6863, 7499, 8237, 9479, 11083,
                                      13477, 14533, 15679, 17477, 19727, 21391, 24499, 27583};

void ChecksumStep(uint8_t Value, uint16_t& Sum, uint8_t Index)
{
    // The product is at most 255 * 27583, and only its low 16 bits are kept. Index & 15 reuses the
    // weights cyclically, so byte 16 is weighed like byte 0.
    uint16_t product = static_cast<uint16_t>(static_cast<uint8_t>(Value ^ 0x5A) * ChecksumWeights[Index & 15]);
    Sum = static_cast<uint16_t>(Sum + product);
}

uint16_t FrameChecksum(const uint8_t* Data, int Count, uint16_t Start)
{
    uint16_t sum = Start;
    for (int i = 0; i < Count; ++i)
        ChecksumStep(Data[i], sum, static_cast<uint8_t>(i));
    return sum;
}

uint16_t PasswordHash(std::u16string_view Text, uint16_t Start)
{
    uint16_t sum = Start;
    for (size_t i = 0; i < Text.size(); ++i)
        ChecksumStep(static_cast<uint8_t>(Text[i] & 0xFF), sum, static_cast<uint8_t>(i));
    return sum;
}

namespace {

void PutLE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Byte k of a hexadecimal text (characters 2k, 2k+1, 0-based); -1 for a non-digit.
int HexByteAt(std::string_view text, size_t k)
{
    int hi = platform::HexDigitValue(text[2 * k]);
    int lo = platform::HexDigitValue(text[2 * k + 1]);
    return (hi < 0 || lo < 0) ? -1 : (hi << 4) | lo;
}

// The bytes of the frame at the start of text, whose body length L is already known to be in
// range and whose text is complete. False when a character is not a hex digit.
bool FrameBytes(std::string_view text, int L, uint8_t* bytes)
{
    const size_t frameBytes = static_cast<size_t>(L) + 14;
    for (size_t k = 0; k < frameBytes; ++k) {
        int b = HexByteAt(text, k);
        if (b < 0)
            return false;
        bytes[k] = static_cast<uint8_t>(b);
    }
    return true;
}

} // namespace

bool BuildFrame(int32_t FromNAD, int32_t ToNAD, uint8_t Command, TMessageDirection Direction,
                TMessageType MsgType, uint8_t* Data, uint16_t& Len, uint16_t Password)
{
    const int n = Len;
    if (n > obus::MaxRequestArgs)
        return false;
    uint8_t frame[obus::MaxRequestFrame];
    frame[0] = 0xAA;
    frame[1] = 0x55;
    // The length counts direction, type, command, the arguments and the two password bytes, but
    // not the checksum. With 3 arguments it is 8, and the frame is 8 + 14 = 22 = 3 + 19 bytes.
    PutLE16(frame + 2, static_cast<uint16_t>(n + 5));
    PutLE32(frame + 4, static_cast<uint32_t>(FromNAD));
    PutLE32(frame + 8, static_cast<uint32_t>(ToNAD));
    frame[12] = static_cast<uint8_t>(Direction);
    frame[13] = static_cast<uint8_t>(MsgType);
    frame[14] = Command;
    if (n > 0)
        std::memcpy(frame + 15, Data, n);
    PutLE16(frame + 15 + n, Password);
    // The checksum covers every byte before it, marker included, and starts from 0.
    PutLE16(frame + 17 + n, FrameChecksum(frame, n + 17, 0));
    // The frame is assembled apart from Data because the arguments move from offset 0 to offset
    // 15. Data therefore needs room for n + 19 bytes.
    std::memcpy(Data, frame, n + obus::RequestOverhead);
    Len = static_cast<uint16_t>(n + obus::RequestOverhead);
    return true;
}

TFrameCheck CheckFrame(std::string_view Buffer, size_t& FrameChars)
{
    FrameChars = 0;
    // Any prefix of the marker can still grow into a frame, and an empty buffer counts as such a
    // prefix.
    if (Buffer.size() < 4)
        return std::string_view("AA55").starts_with(Buffer) ? TFrameCheck::fcIncomplete : TFrameCheck::fcInvalid;
    if (Buffer.substr(0, 4) != "AA55")
        return TFrameCheck::fcInvalid;
    // Eight characters are needed before the length bytes 2 and 3 can be read.
    if (Buffer.size() < 8)
        return TFrameCheck::fcIncomplete;
    const int lenLo = HexByteAt(Buffer, 2), lenHi = HexByteAt(Buffer, 3);
    if (lenLo < 0 || lenHi < 0)
        return TFrameCheck::fcInvalid;
    // For example, "AA550500" gives L = 5, so the frame is 5 + 14 = 19 bytes, or 38 characters.
    const int L = lenLo | (lenHi << 8);
    if (L < obus::MinAnswerBody || L > obus::MaxAnswerBody)
        return TFrameCheck::fcInvalid;
    const size_t frameChars = 2 * static_cast<size_t>(L) + 28;
    if (Buffer.size() < frameChars)
        return TFrameCheck::fcIncomplete;
    // Every byte of the frame must be two hex digits; the receive path only ever produces such
    // text, but the parser is the gate for untrusted input and checks anyway.
    uint8_t bytes[obus::MaxAnswerFrame];
    if (!FrameBytes(Buffer, L, bytes))
        return TFrameCheck::fcInvalid;
    // The stored checksum sits right after the L + 12 bytes it covers.
    const uint16_t stored = static_cast<uint16_t>(bytes[12 + L] | (bytes[13 + L] << 8));
    if (FrameChecksum(bytes, L + 12, 0) != stored)
        return TFrameCheck::fcInvalid;
    FrameChars = frameChars;
    return TFrameCheck::fcFrame;
}

bool ParseFrame(std::string& Buffer, std::string& FrameText, int32_t& FromNAD, int32_t& ToNAD,
                uint8_t& Direction, uint8_t& MsgType, std::string& DataText)
{
    size_t frameChars = 0;
    if (CheckFrame(Buffer, frameChars) != TFrameCheck::fcFrame)
        return false;
    // CheckFrame has already accepted this text, so L is in range and FrameBytes cannot fail here.
    const int L = HexByteAt(Buffer, 2) | (HexByteAt(Buffer, 3) << 8);
    uint8_t bytes[obus::MaxAnswerFrame];
    FrameBytes(Buffer, L, bytes);
    auto le32 = [&](int at) {
        return static_cast<int32_t>(static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
                                    (static_cast<uint32_t>(bytes[at + 2]) << 16) |
                                    (static_cast<uint32_t>(bytes[at + 3]) << 24));
    };
    FromNAD = le32(4);
    ToNAD = le32(8);
    Direction = bytes[12];
    MsgType = bytes[13];
    // The payload starts at byte 14 (character 28) and is L - 2 bytes long; when L is 2 there is
    // none.
    DataText = L >= 3 ? Buffer.substr(28, 2 * static_cast<size_t>(L - 2)) : std::string();
    FrameText = Buffer.substr(0, frameChars);
    // Only this frame is removed; any text behind it stays for the next call.
    Buffer.erase(0, frameChars);
    return true;
}

void HexToBytes(std::string_view Text, uint8_t* Dest, int DestHigh, int& Count)
{
    Count = 0;
    if (DestHigh < 0)
        return;
    // DestHigh is the highest index, not a count, so DestHigh + 1 bytes are cleared.
    std::memset(Dest, 0, static_cast<size_t>(DestHigh) + 1);
    int high = -1;
    for (char c : Text) {
        if (c == ' ')
            continue;
        int d = platform::HexDigitValue(c);
        if (d < 0)
            break; // not hexadecimal text: stop at the first stray character
        if (high < 0) {
            high = d;
            continue;
        }
        // The check comes before the store, so at most DestHigh + 1 bytes are written. A lone
        // trailing digit is dropped: "AB C" yields one byte, 0xAB.
        if (Count > DestHigh)
            return;
        Dest[Count++] = static_cast<uint8_t>((high << 4) | d);
        high = -1;
    }
}
