/*
 * Holds the module side's byte-order helpers, the firmware image header codec and the image
 * checksum, a wait that keeps the user interface running, card description loading and version
 * text. The header occupies image bytes 80..143. ReadMBXHeader and WriteMBXHeader decode and
 * encode it there, and UpdateMBXHeader and PrepareMBXFirmwareImage read, modify and write it back
 * through them. Card descriptions are loaded by reading the file, decoding it to UTF-16, counting
 * id lines to reserve room, then adding one entry per line; the name and description lookups use
 * the single table CardDescriptions returns.
 */
#include "modules/uMBXHelper.h"

#include "link/uOBus.h"
#include "platform/Platform.h"
#include "platform/TextDecoding.h"
#include "platform/Utf8Path.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>

uint16_t Swap16(uint16_t Value)
{
    // The shift promotes to int and the cast keeps the low 16 bits: 0x1234 -> 0x3412.
    return static_cast<uint16_t>((Value >> 8) | (Value << 8));
}

uint32_t Swap32(uint32_t Value)
{
    // Each byte moves to the mirrored position: 0x11223344 -> 0x44332211.
    return (Value >> 24) | ((Value >> 8) & 0xFF00u) | ((Value << 8) & 0xFF0000u) | (Value << 24);
}

TMBXHeader DecodeMBXHeader(const uint8_t* Bytes)
{
    TMBXHeader h;
    h.card_id = GetBE16(Bytes + 0);
    h.code_size = GetBE16(Bytes + 2);
    h.major = Bytes[4];
    h.minor = Bytes[5];
    h.release = Bytes[6];
    h.build = Bytes[7];
    // Bytes must hold 64 bytes: magic at 20..23, crc at 24..25 and dummy at 26..63 fill the rest.
    h.serial_number = GetBE32(Bytes + 8);
    h.transfer_date = GetLE32(Bytes + 12);
    h.network_address = GetBE32(Bytes + 16);
    std::copy(Bytes + 20, Bytes + 24, h.magic.begin());
    h.crc = GetBE16(Bytes + 24);
    std::copy(Bytes + 26, Bytes + 64, h.dummy.begin());
    return h;
}

void EncodeMBXHeader(const TMBXHeader& Header, uint8_t* Bytes)
{
    PutBE16(Bytes + 0, Header.card_id);
    PutBE16(Bytes + 2, Header.code_size);
    Bytes[4] = Header.major;
    Bytes[5] = Header.minor;
    Bytes[6] = Header.release;
    Bytes[7] = Header.build;
    PutBE32(Bytes + 8, Header.serial_number);
    // transfer_date is the one little-endian field, so Decode and Encode must both use the LE
    // helpers for it.
    PutLE32(Bytes + 12, Header.transfer_date);
    PutBE32(Bytes + 16, Header.network_address);
    std::copy(Header.magic.begin(), Header.magic.end(), Bytes + 20);
    PutBE16(Bytes + 24, Header.crc);
    std::copy(Header.dummy.begin(), Header.dummy.end(), Bytes + 26);
}

bool ReadMBXHeader(const TMemoryStream* Stream, TMBXHeader& Header)
{
    // A partial header is never decoded: fewer than 144 bytes count as no header.
    if (!Stream || Stream->Size() < MBXHeaderOffset + MBXHeaderSize) {
        Header = TMBXHeader{};
        return false;
    }
    Header = DecodeMBXHeader(Stream->Memory() + MBXHeaderOffset);
    return true;
}

void WriteMBXHeader(TMemoryStream* Stream, const TMBXHeader& Header)
{
    if (!Stream)
        return;
    // The position is saved and restored, so the header write leaves the caller's place unchanged,
    // whatever SetSize does to it.
    const size_t position = Stream->Position();
    if (Stream->Size() < MBXHeaderOffset + MBXHeaderSize)
        Stream->SetSize(MBXHeaderOffset + MBXHeaderSize); // new bytes are zero
    EncodeMBXHeader(Header, Stream->Memory() + MBXHeaderOffset);
    Stream->SetPosition(position);
}

void UpdateMBXHeader(TMemoryStream* Stream, int32_t NAD, const platform::TDateTime& When)
{
    if (!Stream)
        return;
    TMBXHeader header;
    // For a short or empty image the header read is all zero, and the write grows the image to 144
    // bytes, so only these two fields end up set.
    ReadMBXHeader(Stream, header);
    header.transfer_date = platform::DateTimeToDosFileTime(When);
    // NAD 5 is stored as 40 (0x28).
    header.network_address = static_cast<uint32_t>(NAD) << 3;
    WriteMBXHeader(Stream, header);
}

uint16_t MBXImageChecksum(const uint8_t* Image, size_t Size)
{
    // The header is left out so that the per-module fields do not change the checksum.
    const size_t headerEnd = MBXHeaderOffset + MBXHeaderSize;
    // Size 1000 gives total 936: bytes 0..79 and 144..999. Sizes up to 144 give at most 80, so a
    // partial header is never summed.
    const size_t total = Size > headerEnd ? Size - MBXHeaderSize : std::min(Size, MBXHeaderOffset);
    // An image with more than 65536 summed bytes only has its first total % 65536 bytes summed,
    // matching code_size.
    const size_t count = total % 65536;
    uint16_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        // Checksum index 80 reads image byte 144, skipping the 64 header bytes.
        const size_t at = i < MBXHeaderOffset ? i : i + MBXHeaderSize;
        // The step number comes from the checksum index, not the image address: image byte 144 is
        // index 80, and 80 & 15 = 0.
        ChecksumStep(Image[at], sum, static_cast<uint8_t>(i & 15));
    }
    return sum;
}

uint16_t MBXImageChecksum(const TMemoryStream& Stream)
{
    return MBXImageChecksum(Stream.Memory(), Stream.Size());
}

void PrepareMBXFirmwareImage(TMemoryStream& Stream)
{
    TMBXHeader header;
    ReadMBXHeader(&Stream, header);
    // code_size is the length modulo 65536: a 70000-byte image stores 4464.
    header.code_size = static_cast<uint16_t>(Stream.Size() % 65536);
    header.crc = MBXImageChecksum(Stream);
    WriteMBXHeader(&Stream, header);
}

std::string MBXVersionText(uint8_t Major, uint8_t Minor, uint8_t Release, uint8_t Build)
{
    return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Release) + "." +
           std::to_string(Build);
}

void DelayMs(uint32_t Ms)
{
    // Each round sleeps 1 ms and processes messages until Ms have passed, so the wait takes at
    // least Ms; Ms 0 returns without processing anything.
    const int64_t start = platform::TickCount();
    while (platform::TickCount() - start < int64_t(Ms)) {
        platform::SleepMs(1);
        platform::ProcessMessages();
    }
}

// ---- Card description table ----

bool TMBXCardDescriptions::Add(int32_t CardId, TMBXCardDesc Desc)
{
    // try_emplace inserts only an absent id, recording the position fItems is about to give it; a
    // duplicate changes neither container, keeping both in step.
    if (!fIndex.try_emplace(CardId, fItems.size()).second)
        return false;
    fItems.emplace_back(CardId, std::move(Desc));
    return true;
}

const TMBXCardDesc* TMBXCardDescriptions::Find(int32_t CardId) const
{
    const auto it = fIndex.find(CardId);
    // The pointer refers into fItems, so a later Add that grows the vector, or Clear, invalidates
    // it.
    return it == fIndex.end() ? nullptr : &fItems[it->second].second;
}

TMBXCardDescriptions& CardDescriptions()
{
    // A function-local static is built on the first call and shared by every caller afterwards.
    static TMBXCardDescriptions table;
    return table;
}

namespace {

// Reads a whole regular file of at most MaxSize bytes.
bool ReadSmallFile(const std::string& Path, size_t MaxSize, std::vector<uint8_t>& Bytes)
{
    std::error_code ec;
    const auto path = platform::PathFromUtf8(Path);
    // Directories and missing paths are refused; the error_code keeps filesystem errors from
    // throwing.
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    Bytes.clear();
    char chunk[65536];
    while (in) {
        in.read(chunk, sizeof(chunk));
        const size_t n = size_t(in.gcount());
        // The limit is checked before each chunk is appended, so an oversized file fails with
        // Bytes holding only what was read so far.
        if (Bytes.size() + n > MaxSize)
            return false;
        Bytes.insert(Bytes.end(), chunk, chunk + n);
    }
    // The loop ends when a short read sets eof and fail; only badbit counts as a read error.
    return !in.bad();
}

bool IsBlankOrControl(char16_t c)
{
    // Every code from 0 to 32 counts as blank, so tabs, CR and NUL are trimmed as well.
    return c <= u' ';
}

std::u16string_view Trim(std::u16string_view s)
{
    while (!s.empty() && IsBlankOrControl(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlankOrControl(s.back()))
        s.remove_suffix(1);
    return s;
}

std::u16string_view TrimRight(std::u16string_view s)
{
    while (!s.empty() && IsBlankOrControl(s.back()))
        s.remove_suffix(1);
    return s;
}

// A whole decimal number with an optional sign that fits 32 bits.
bool ParseCardId(std::u16string_view s, int32_t& id)
{
    bool negative = false;
    if (!s.empty() && (s.front() == u'+' || s.front() == u'-')) {
        negative = s.front() == u'-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return false;
    int64_t value = 0;
    for (char16_t c : s) {
        if (c < u'0' || c > u'9')
            return false;
        value = value * 10 + (c - u'0');
        // Allowing INT32_MAX + 1 lets "-2147483648" through while the check below still refuses
        // "+2147483648". Stopping early also keeps long digit strings from overflowing int64.
        if (value > int64_t(INT32_MAX) + 1)
            return false;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX || value < INT32_MIN)
        return false;
    id = int32_t(value);
    return true;
}

// The fixed columns: 1-8 id, 9-24 name, 25 on description.
constexpr size_t IdColumns = 8;
constexpr size_t NameColumns = 16;

bool LineCardId(std::u16string_view text, int32_t& id)
{
    // Only the first 8 columns are read; a line shorter than 8 is id field throughout.
    return ParseCardId(Trim(text.substr(0, IdColumns)), id);
}

// Adds one line's entry; false when the line ends the loading.
bool AddCardDescription(std::u16string_view text, TMBXCardDescriptions& Table)
{
    int32_t id = 0;
    // Lines without a numeric id, such as headings or blanks, are skipped and loading goes on.
    if (!LineCardId(text, id))
        return true;
    TMBXCardDesc desc;
    if (text.size() > IdColumns)
        desc.Name = platform::Utf16ToUtf8(TrimRight(text.substr(IdColumns, NameColumns)));
    if (text.size() > IdColumns + NameColumns)
        desc.Desc = platform::Utf16ToUtf8(text.substr(IdColumns + NameColumns));
    // A repeated id means the file is not what we expect: keep what came before, stop here.
    return Table.Add(id, std::move(desc));
}

} // namespace

bool LoadCardDescriptionsFromFile(const std::string& Path, TMBXCardDescriptions& Table)
{
    // The table is cleared first, so a failed read leaves it empty.
    Table.Clear();
    std::vector<uint8_t> bytes;
    if (!ReadSmallFile(Path, MaxCardDescriptionFileSize, bytes))
        return false;
    LoadCardDescriptionsFromBytes(bytes, Table);
    return true;
}

void LoadCardDescriptionsFromBytes(const std::vector<uint8_t>& Bytes, TMBXCardDescriptions& Table)
{
    Table.Clear();
    const std::u16string text = platform::DecodeText(Bytes);
    // Room for every line with an id, counted first: growing a table of many entries step by step
    // costs more than reading the ids twice.
    size_t entries = 0;
    platform::ForEachLine(text, [&](std::u16string_view line) {
        int32_t id;
        entries += LineCardId(line, id) ? 1 : 0;
        return true;
    });
    // The count is an upper bound: a repeated id stops loading before every counted line is added.
    Table.Reserve(entries);
    platform::ForEachLine(text, [&](std::u16string_view line) { return AddCardDescription(line, Table); });
}

bool LoadCardDescriptions()
{
    return LoadCardDescriptionsFromFile(CardDescriptionFileName, CardDescriptions());
}

bool LoadDefaultCardDescriptions()
{
    const std::string exeDir = platform::ExeDir();
    // Searched in this order. The first existing file is loaded even if reading it then fails;
    // later candidates are not tried.
    const std::vector<std::string> candidates = {
        CardDescriptionFileName,
        exeDir + "/" + CardDescriptionFileName,
        exeDir + "/../share/korvombx/" + CardDescriptionFileName,
        std::string(KORVO_SOURCE_DIR) + "/data/" + CardDescriptionFileName,
    };
    for (const std::string& path : candidates) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(platform::PathFromUtf8(path), ec))
            return LoadCardDescriptionsFromFile(path, CardDescriptions());
    }
    CardDescriptions().Clear();
    return false;
}

std::string CardIdToName(int32_t CardId)
{
    if (const TMBXCardDesc* desc = CardDescriptions().Find(CardId))
        return desc->Name;
    // Id 42 with no entry gives "Unknown (42)".
    return "Unknown (" + std::to_string(CardId) + ")";
}

std::string CardIdToDescription(int32_t CardId)
{
    if (const TMBXCardDesc* desc = CardDescriptions().Find(CardId))
        return desc->Desc;
    return {};
}

std::string VersionText(int Parts, std::string_view FileVersion)
{
    if (Parts <= 0)
        return {};
    int dots = 0;
    for (size_t i = 0; i < FileVersion.size(); ++i)
        if (FileVersion[i] == '.' && ++dots == Parts)
            return std::string(FileVersion.substr(0, i));
    return std::string(FileVersion);
}

std::string VersionText(int Parts)
{
    return VersionText(Parts, KORVO_VERSION);
}
