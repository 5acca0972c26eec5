#include "modules/uIntelHex.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

constexpr int RecordData = 0x00;
constexpr int RecordEndOfFile = 0x01;
constexpr int RecordSegmentAddress = 0x02;
// ':' + count + address + type + checksum.
constexpr size_t RecordOverhead = 11;
// 255 data bytes: no acceptable line is longer.
constexpr size_t MaxRecordLine = 2 * 255 + RecordOverhead;

// The byte written as two digits at Text[at], or -1.
int HexByte(std::string_view Text, size_t at)
{
    if (at + 2 > Text.size())
        return -1;
    const int hi = platform::HexDigitValue(Text[at]);
    const int lo = platform::HexDigitValue(Text[at + 1]);
    return (hi < 0 || lo < 0) ? -1 : (hi << 4) | lo;
}

struct THexRecord {
    int Count = 0;
    int Address = 0;
    int Type = 0;
    size_t DataAt = 9; // offset of the first data digit in the line
};

// Reads the fields of a complete, well-formed record line; false for anything else.
bool DecodeRecord(std::string_view Line, THexRecord& Record)
{
    if (Line.size() < RecordOverhead || Line[0] != ':')
        return false;
    const int count = HexByte(Line, 1);
    if (count < 0 || Line.size() != size_t(2 * count) + RecordOverhead)
        return false;
    const int addressHigh = HexByte(Line, 3);
    const int addressLow = HexByte(Line, 5);
    const int type = HexByte(Line, 7);
    if (addressHigh < 0 || addressLow < 0 || type < 0)
        return false;
    Record.Count = count;
    Record.Address = (addressHigh << 8) | addressLow;
    Record.Type = type;
    return true;
}

// Copies the record's data bytes into Image, those below Limit only.
void CopyRecordData(std::string_view Line, const THexRecord& Record, uint8_t* Image, int Limit)
{
    for (int i = 0; i < Record.Count; ++i) {
        const int at = Record.Address + i;
        const int value = HexByte(Line, Record.DataAt + 2 * size_t(i));
        if (at < Limit && value >= 0)
            Image[at] = static_cast<uint8_t>(value);
    }
}

// The acceptance rules, line by line in file order.
class THexLineValidator {
public:
    bool Accept(std::string_view Line)
    {
        if (Line.size() < RecordOverhead)
            return Line.size() <= 2 && fEndSeen; // blank lines only after the end
        THexRecord record;
        if (!DecodeRecord(Line, record))
            return false;
        const int checksum = HexByte(Line, Line.size() - 2);
        if (checksum < 0 || checksum != HexLineChecksum(Line.substr(0, Line.size() - 2)))
            return false;
        if (fEndSeen)
            return false;
        if (record.Type != RecordData && record.Type != RecordEndOfFile && record.Type != RecordSegmentAddress)
            return false;
        if (record.Type == RecordEndOfFile)
            fEndSeen = true;
        return true;
    }
    bool EndSeen() const { return fEndSeen; }

private:
    bool fEndSeen = false;
};

// Hands out the text lines of a file one at a time (line breaks CR LF, LF or a lone CR), so
// that a file of any length is read with a bounded amount of memory. A UTF-8 byte-order mark is
// dropped; a UTF-16 text is read by code units, each one that is not ASCII standing as '?'.
class THexFileLines {
public:
    explicit THexFileLines(std::istream& In) : fIn(In) {}

    // The next line in Line; false at the end of the file or on a read error. A line longer than
    // MaxLength comes back cut to MaxLength + 1 characters (so still too long to be acceptable).
    bool Next(std::string& Line, size_t MaxLength)
    {
        Line.clear();
        bool any = false;
        int c;
        while ((c = NextChar()) >= 0) {
            if (fSkipLF) {
                fSkipLF = false;
                if (c == '\n')
                    continue;
            }
            if (c == '\r' || c == '\n') {
                fSkipLF = c == '\r';
                return true;
            }
            any = true;
            if (Line.size() <= MaxLength)
                Line.push_back(static_cast<char>(c));
            else
                return true;
        }
        return any && !fFailed;
    }

    bool Failed() const { return fFailed; }

private:
    enum class TMode { Bytes, Utf16LE, Utf16BE };

    int NextByte()
    {
        if (fPos == fLen) {
            if (!fIn.good())
                return -1;
            fIn.read(reinterpret_cast<char*>(fBuffer), sizeof(fBuffer));
            if (fIn.bad()) {
                fFailed = true;
                return -1;
            }
            fLen = size_t(fIn.gcount());
            fPos = 0;
            if (fLen == 0)
                return -1;
        }
        return fBuffer[fPos++];
    }

    void DetectMark()
    {
        fMarkChecked = true;
        const int b0 = NextByte();
        const int b1 = NextByte();
        if (b0 == 0xFF && b1 == 0xFE) {
            fMode = TMode::Utf16LE;
            return;
        }
        if (b0 == 0xFE && b1 == 0xFF) {
            fMode = TMode::Utf16BE;
            return;
        }
        const int b2 = NextByte();
        if (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF)
            return;
        // No mark: give the bytes back (they are still in the buffer, which began with them).
        fPos = 0;
    }

    int NextChar()
    {
        if (!fMarkChecked)
            DetectMark();
        if (fMode == TMode::Bytes)
            return NextByte();
        const int b0 = NextByte();
        if (b0 < 0)
            return -1;
        const int b1 = NextByte();
        if (b1 < 0)
            return '?'; // half a code unit at the end
        const int unit = fMode == TMode::Utf16LE ? (b1 << 8 | b0) : (b0 << 8 | b1);
        return unit < 0x80 ? unit : '?';
    }

    std::istream& fIn;
    uint8_t fBuffer[65536];
    size_t fLen = 0;
    size_t fPos = 0;
    TMode fMode = TMode::Bytes;
    bool fMarkChecked = false;
    bool fSkipLF = false;
    bool fFailed = false;
};

bool HasHexExtension(const std::string& FileName)
{
    const size_t dot = FileName.find_last_of('.');
    const size_t separator = FileName.find_last_of("/\\");
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator))
        return false;
    std::string ext = FileName.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; });
    return ext == ".HEX";
}

std::filesystem::path PathFromUtf8(const std::string& path)
{
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

// Validates and fills in one pass over the text, into a block the size of the code space.
bool ReadHexImage(std::istream& in, std::vector<uint8_t>& Image, int& StartAddress)
{
    auto lines = std::make_unique<THexFileLines>(in);
    THexLineValidator validator;
    std::vector<uint8_t> block(MaxHexImageSize, 0);
    int imageSize = 0;
    int start = -1;
    std::string line;
    while (lines->Next(line, MaxRecordLine)) {
        if (!validator.Accept(line))
            return false;
        THexRecord record;
        if (!DecodeRecord(line, record) || record.Type != RecordData)
            continue;
        if (record.Address + record.Count > MaxHexImageSize)
            return false;
        imageSize = std::max(imageSize, record.Address + record.Count);
        if (start < 0 || record.Address < start)
            start = record.Address;
        CopyRecordData(line, record, block.data(), MaxHexImageSize);
    }
    if (lines->Failed() || !validator.EndSeen())
        return false;
    block.resize(size_t(imageSize));
    Image = std::move(block);
    StartAddress = start;
    return true;
}

bool ReadHexImage(const std::string& FileName, std::vector<uint8_t>& Image, int& StartAddress)
{
    std::error_code ec;
    const auto path = PathFromUtf8(FileName);
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    std::ifstream in(path, std::ios::binary);
    return in && ReadHexImage(in, Image, StartAddress);
}

} // namespace

bool LoadHexBytes(std::string_view Bytes, std::vector<uint8_t>& Image, int& StartAddress)
{
    Image.clear();
    StartAddress = 0;
    std::istringstream in(std::string(Bytes), std::ios::binary);
    int start = -1;
    if (!ReadHexImage(in, Image, start))
        return false;
    StartAddress = start;
    return true;
}

int HexLineChecksum(std::string_view Text)
{
    if (Text.empty() || Text.size() % 2 == 0)
        return -1;
    int sum = 0;
    for (size_t at = 1; at < Text.size(); at += 2) {
        const int value = HexByte(Text, at);
        if (value < 0)
            return -1;
        sum = (sum + value) & 0xFF;
    }
    return (256 - sum) & 0xFF;
}

bool ValidateHexLines(const std::vector<std::string>& Lines)
{
    THexLineValidator validator;
    for (const std::string& line : Lines)
        if (!validator.Accept(line))
            return false;
    return validator.EndSeen();
}

int HexImageSize(const std::vector<std::string>& Lines)
{
    int size = 0;
    for (const std::string& line : Lines) {
        THexRecord record;
        if (DecodeRecord(line, record) && record.Type == RecordData)
            size = std::max(size, record.Address + record.Count);
    }
    return size;
}

void FillHexImage(uint8_t* Image, int ImageSize, const std::vector<std::string>& Lines, int& StartAddress)
{
    if (ImageSize > 0)
        std::memset(Image, 0, size_t(ImageSize));
    StartAddress = -1;
    for (const std::string& line : Lines) {
        THexRecord record;
        if (!DecodeRecord(line, record) || record.Type != RecordData)
            continue;
        if (StartAddress < 0 || record.Address < StartAddress)
            StartAddress = record.Address;
        CopyRecordData(line, record, Image, ImageSize);
    }
}

bool LoadHexFile(const std::string& FileName, std::vector<uint8_t>& Image, int& ImageSize,
                 int& DataLength, int& StartAddress)
{
    Image.clear();
    ImageSize = 0;
    DataLength = 0;
    StartAddress = 0;
    if (!HasHexExtension(FileName))
        return false;
    std::vector<uint8_t> image;
    int start = -1;
    if (!ReadHexImage(FileName, image, start))
        return false;
    ImageSize = int(image.size());
    StartAddress = start;
    DataLength = ImageSize - start;
    Image = std::move(image);
    return true;
}

std::unique_ptr<TMemoryStream> HexFileToStream(const std::string& FileName, int& StartAddress,
                                               int& DataLength)
{
    std::vector<uint8_t> image;
    int imageSize = 0;
    if (!LoadHexFile(FileName, image, imageSize, DataLength, StartAddress))
        return nullptr;
    return std::make_unique<TMemoryStream>(std::move(image));
}
