// O-bus frame codec: layout, checksum, password hash, building requests and parsing answers.
// Pure functions; the communicator owns the socket and the receive text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class TMessageDirection : uint8_t {
    md_REQ = 0,
    md_ACK = 1,
    md_INTERNAL = 2,
    md_BADCMD = 3,
    md_BADPARA = 4,
    md_NOTREADY = 5,
    md_NOPRG = 6,
    md_NOKERN = 7,
    md_NOSOCKET = 8,
    md_NOMASTER = 9,
    md_BADRAM = 10,
    md_BADFLASH = 11,
    md_BADPASS = 12,
};

enum class TMessageType : uint8_t {
    mt_COMMAND = 0,
    mt_SOCKET = 1,
};

namespace obus {
constexpr int MaxRequestArgs = 1023;       // argument bytes of one request
constexpr int RequestOverhead = 19;        // a request of n argument bytes is n + 19 frame bytes
constexpr int MaxRequestFrame = MaxRequestArgs + RequestOverhead; // 1042
constexpr int MinAnswerBody = 2;
constexpr int MaxAnswerBody = 1024;        // so at most 1022 data bytes
constexpr int MaxAnswerData = MaxAnswerBody - 2;
constexpr int MaxAnswerFrame = MaxAnswerBody + 14; // 1038
constexpr int HeaderSize = 12;
constexpr int AnswerBufferSize = 1040;     // the zero-filled buffer commands decode answers into
constexpr int KorvoPort = 8442;
constexpr int32_t PCNAD = 1;
constexpr int32_t AllControllersNAD = 0;
constexpr int32_t NoControllerNAD = -1;
} // namespace obus

extern const uint16_t ChecksumWeights[16];

void ChecksumStep(uint8_t Value, uint16_t& Sum, uint8_t Index);
uint16_t FrameChecksum(const uint8_t* Data, int Count, uint16_t Start);
// Only the low byte of each UTF-16 code unit counts.
uint16_t PasswordHash(std::u16string_view Text, uint16_t Start);

// On entry Data[0 .. Len-1] holds the arguments; on success Data holds the frame and Len its size.
// Data must hold at least obus::MaxRequestFrame bytes. False, with nothing changed, past 1023 arguments.
bool BuildFrame(int32_t FromNAD, int32_t ToNAD, uint8_t Command, TMessageDirection Direction,
                TMessageType MsgType, uint8_t* Data, uint16_t& Len, uint16_t Password);

// What the hexadecimal text at the start of a buffer is: a whole valid frame (FrameChars long), the
// start of one that needs more text, or text that can never become a frame (no marker, a length
// outside 2..1024, a character that is not a hex digit, or a checksum that does not match).
enum class TFrameCheck { fcFrame, fcIncomplete, fcInvalid };
TFrameCheck CheckFrame(std::string_view Buffer, size_t& FrameChars);

// Reads one frame from the start of the hexadecimal text Buffer; on success removes it from Buffer.
bool ParseFrame(std::string& Buffer, std::string& FrameText, int32_t& FromNAD, int32_t& ToNAD,
                uint8_t& Direction, uint8_t& MsgType, std::string& DataText);

// Dest[0 .. DestHigh] is zero-filled, then every pair of hex digits becomes one byte (blanks skipped).
void HexToBytes(std::string_view Text, uint8_t* Dest, int DestHigh, int& Count);
