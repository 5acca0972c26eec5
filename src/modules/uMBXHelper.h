// The module side's small shared pieces: byte order, the 64-byte firmware image header with its
// checksum, the wait that keeps the window alive, the card description table and the version text.
#pragma once

#include "platform/DateTime.h"
#include "platform/TMemoryStream.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Byte order reversal. The module formats are big-endian; the header and card information
// codecs below already convert, so callers only need these for raw module bytes of their own.
uint16_t Swap16(uint16_t Value);
uint32_t Swap32(uint32_t Value);

// Reading and writing module-format numbers in byte buffers, independent of the host's order.
inline uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetBE32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint32_t GetLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void PutBE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void PutBE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Where the header sits in a firmware image (and in module code memory).
constexpr size_t MBXHeaderOffset = 0x50;           // image bytes 80..143
constexpr size_t MBXHeaderSize = 64;
constexpr size_t MBXNetworkAddressAddress = 0x60;  // module code address of network_address

// The firmware image header. The fields hold the numbers themselves, decoded from the stored
// bytes (big-endian, except the little-endian transfer_date): code that sets code_size, crc,
// serial_number or network_address assigns the plain value, with no Swap16/Swap32 of its own.
struct TMBXHeader {
    uint16_t card_id = 0;
    uint16_t code_size = 0;          // image length modulo 65536
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t release = 0;
    uint8_t build = 0;
    uint32_t serial_number = 0;
    uint32_t transfer_date = 0;      // packed DOS file time
    uint32_t network_address = 0;    // the module's NAD * 8
    std::array<uint8_t, 4> magic{};  // passed through as the file has it
    uint16_t crc = 0;                // MBXImageChecksum of the image
    std::array<uint8_t, 38> dummy{}; // reserved, passed through

    bool operator==(const TMBXHeader&) const = default;
};

// Field-by-field codec of the 64 stored bytes.
TMBXHeader DecodeMBXHeader(const uint8_t* Bytes);
void EncodeMBXHeader(const TMBXHeader& Header, uint8_t* Bytes);

// Copies image bytes 80..143 into Header. An image shorter than 144 bytes (or none) gives the
// all-zero header and false. The stream's position is left as it was.
bool ReadMBXHeader(const TMemoryStream* Stream, TMBXHeader& Header);
// Writes the header over image bytes 80..143, growing a shorter image with zero bytes to 144.
// With no stream nothing happens. The stream's position is left as it was.
void WriteMBXHeader(TMemoryStream* Stream, const TMBXHeader& Header);
// Sets transfer_date (DOS file time of When) and network_address (NAD * 8) in the image's header.
void UpdateMBXHeader(TMemoryStream* Stream, int32_t NAD, const platform::TDateTime& When);

// Checksum of the image without its header: image bytes 0..79 and 144..end, the count taken
// modulo 65536, through the O-bus frame checksum with start value 0.
uint16_t MBXImageChecksum(const uint8_t* Image, size_t Size);
uint16_t MBXImageChecksum(const TMemoryStream& Stream);

// Sets code_size and crc in the header of a freshly loaded firmware image.
void PrepareMBXFirmwareImage(TMemoryStream& Stream);

// "major.minor.release.build" in decimal.
std::string MBXVersionText(uint8_t Major, uint8_t Minor, uint8_t Release, uint8_t Build);

// Waits at least Ms milliseconds, sleeping 1 ms and letting the user interface process pending
// messages on every round.
void DelayMs(uint32_t Ms);

// ---- Card description table ----

struct TMBXCardDesc {
    std::string Name;
    std::string Desc;

    bool operator==(const TMBXCardDesc&) const = default;
};

// Card id -> name and description, in the order the file listed them.
class TMBXCardDescriptions {
public:
    // False (and nothing added) when the id is already in the table.
    bool Add(int32_t CardId, TMBXCardDesc Desc);
    const TMBXCardDesc* Find(int32_t CardId) const;
    int Count() const { return int(fItems.size()); }
    void Reserve(size_t Count)
    {
        fItems.reserve(Count);
        fIndex.reserve(Count);
    }
    void Clear()
    {
        fItems.clear();
        fIndex.clear();
    }
    const std::vector<std::pair<int32_t, TMBXCardDesc>>& Items() const { return fItems; }

private:
    std::vector<std::pair<int32_t, TMBXCardDesc>> fItems;
    // Id -> position in fItems, so that a table of many ids neither loads nor looks up in
    // quadratic time.
    std::unordered_map<int32_t, size_t> fIndex;
};

constexpr const char* CardDescriptionFileName = "Card id index.txt";
// Files larger than this are not a card table; they are treated as unreadable.
constexpr size_t MaxCardDescriptionFileSize = 4 * 1024 * 1024;

// The process-wide table, filled once at start.
TMBXCardDescriptions& CardDescriptions();

// Empties Table, then fills it from the file: columns 1-8 the id (lines without a number are
// skipped), 9-24 the name, 25 on the description. A repeated id ends the loading, keeping what
// came before. Returns false when the file cannot be read (the table then stays empty).
bool LoadCardDescriptionsFromFile(const std::string& Path, TMBXCardDescriptions& Table);
// The same over the file's bytes held in memory (no size limit of its own).
void LoadCardDescriptionsFromBytes(const std::vector<uint8_t>& Bytes, TMBXCardDescriptions& Table);
// Fills CardDescriptions() from "Card id index.txt" in the working directory.
bool LoadCardDescriptions();
// Fills CardDescriptions() from the first "Card id index.txt" found in the working directory,
// beside the executable, in ../share/korvombx/ from the executable, or in the source tree's data/.
// Returns whether a file was found.
bool LoadDefaultCardDescriptions();

// The table's name, or "Unknown (" + id + ")".
std::string CardIdToName(int32_t CardId);
// The table's description, or empty.
std::string CardIdToDescription(int32_t CardId);

// The program's version cut to Parts numbers: empty for Parts <= 0, the whole text for 4 or more.
std::string VersionText(int Parts);
// The same cut applied to a given version text ("1.1.6.0", 3 -> "1.1.6").
std::string VersionText(int Parts, std::string_view FileVersion);
