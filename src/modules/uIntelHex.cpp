/*
 * Reads Intel HEX text into a flat byte image of the code space, or refuses it with the rule
 * broken and the line that broke it. THexFileLines cuts the raw bytes into lines,
 * THexLineValidator checks them in file order and remembers the end-of-file record, and
 * ReadHexImage copies the data records into a zero-filled block of MaxHexImageSize bytes, cut
 * afterwards to the highest filled address. The file loaders put an extension and file check in
 * front and hand the image back as a vector or a TMemoryStream. The line-list functions check,
 * size and fill from lines already in memory. A THexReadReport, when given, ends up holding either
 * the refusal or the filled address ranges.
 */
#include "modules/uIntelHex.h"
#include "platform/Platform.h"
#include "platform/Utf8Path.h"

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
    // The digits "10" give 0x10; a missing or non-hexadecimal digit gives -1, which every caller
    // takes as a bad line.
    return (hi < 0 || lo < 0) ? -1 : (hi << 4) | lo;
}

struct THexRecord {
    int Count = 0;
    int Address = 0;
    int Type = 0;
    // One ':' plus two count digits, four address digits and two type digits put the data at
    // offset 9.
    size_t DataAt = 9; // offset of the first data digit in the line
};

// Reads the fields of a complete, well-formed record line; false for anything else.
bool DecodeRecord(std::string_view Line, THexRecord& Record)
{
    // Neither the data digits nor the checksum are looked at here; THexLineValidator::Check does
    // that.
    if (Line.size() < RecordOverhead || Line[0] != ':')
        return false;
    const int count = HexByte(Line, 1);
    // The length must match the count exactly: count 0x10 asks for 2*16+11 = 43 characters, and 42
    // or 44 is refused.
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
        // A byte at or above Limit, or one whose digits are not hexadecimal, is skipped and leaves
        // Image as it was.
        if (at < Limit && value >= 0)
            Image[at] = static_cast<uint8_t>(value);
    }
}

// Writes the lowest Digits hexadecimal digits of Value in upper case, leading zeros kept: (0x3C,
// 2) gives "3C", (0x1000F, 5) gives "1000F"; higher digits are dropped.
std::string HexText(int Value, int Digits)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = Digits - 1; i >= 0; --i)
        text += digits[(Value >> (4 * i)) & 0xF];
    return text;
}

// A character as a reader of the report sees it.
std::string CharText(char c)
{
    if (c == ' ')
        return "a blank";
    if (c > ' ' && c < 0x7F)
        return std::string("'") + c + "'";
    return "byte 0x" + HexText(static_cast<uint8_t>(c), 2);
}

// The first character from column 2 on that is not a hexadecimal digit, as "'G' in column 10".
std::string FirstNonHex(std::string_view Line)
{
    // Index 0 is skipped so the ':' start code is never named; the column is the index plus one.
    for (size_t i = 1; i < Line.size(); ++i)
        if (platform::HexDigitValue(Line[i]) < 0)
            return CharText(Line[i]) + " in column " + std::to_string(i + 1);
    return "a character that is not a hexadecimal digit";
}

// The acceptance rules, line by line in file order. Check names the rule a refused line breaks;
// which rule is named when a line breaks several is a matter of reporting only: every line that
// breaks one is refused.
class THexLineValidator {
public:
    bool Accept(std::string_view Line)
    {
        std::string detail;
        return Check(Line, detail) == THexRule::hrNone;
    }

    THexRule Check(std::string_view Line, std::string& Detail)
    {
        // Every line is counted, accepted or not, so fLine is the 1-based number the report names.
        ++fLine;
        if (Line.size() < RecordOverhead) {
            // After the end record a line of at most two characters, such as an empty one, passes;
            // anything longer is data after the end.
            if (Line.size() <= 2 && fEndSeen)
                return THexRule::hrNone; // blank lines only after the end
            return fEndSeen ? AfterEnd(Detail) : TooShort(Line, Detail);
        }
        if (fEndSeen)
            return AfterEnd(Detail);
        if (Line[0] != ':') {
            Detail = "the line starts with " + CharText(Line[0]) + ", not ':'";
            return THexRule::hrStartCode;
        }
        const int count = HexByte(Line, 1);
        if (count < 0)
            return NonHex(Line, Detail);
        if (Line.size() != size_t(2 * count) + RecordOverhead) {
            Detail = std::to_string(Line.size()) + " characters, where byte count " + HexText(count, 2) + " asks for " +
                     std::to_string(2 * count + RecordOverhead);
            return THexRule::hrLength;
        }
        THexRecord record;
        // The last two digits are the stored checksum; the computed one covers every digit before
        // them.
        const int checksum = HexByte(Line, Line.size() - 2);
        const int computed = HexLineChecksum(Line.substr(0, Line.size() - 2));
        // The count and length have passed by now, so DecodeRecord fails here only on a
        // non-hexadecimal address or type digit.
        if (!DecodeRecord(Line, record) || checksum < 0 || computed < 0)
            return NonHex(Line, Detail);
        if (checksum != computed) {
            Detail = "the record says " + HexText(checksum, 2) + ", its bytes give " + HexText(computed, 2);
            return THexRule::hrChecksum;
        }
        // Type 02 passes the check, but ReadHexImage copies only type 00 records into the image.
        if (record.Type != RecordData && record.Type != RecordEndOfFile && record.Type != RecordSegmentAddress) {
            Detail = "type " + HexText(record.Type, 2) + "; only 00 (data), 01 (end of file) and 02 are read";
            return THexRule::hrRecordType;
        }
        if (record.Type == RecordEndOfFile) {
            fEndSeen = true;
            // Kept for the message that names the end record's line when a later line is refused.
            fEndLine = fLine;
        }
        return THexRule::hrNone;
    }

    bool EndSeen() const { return fEndSeen; }
    int Line() const { return fLine; }

private:
    THexRule AfterEnd(std::string& Detail) const
    {
        Detail = "the end-of-file record was line " + std::to_string(fEndLine);
        return THexRule::hrAfterEnd;
    }

    static THexRule TooShort(std::string_view Line, std::string& Detail)
    {
        Detail = Line.empty() ? "an empty line before the end-of-file record"
                              : std::to_string(Line.size()) + " characters, a record has at least " +
                                    std::to_string(RecordOverhead);
        return THexRule::hrLength;
    }

    static THexRule NonHex(std::string_view Line, std::string& Detail)
    {
        Detail = FirstNonHex(Line);
        return THexRule::hrNonHexCharacter;
    }

    bool fEndSeen = false;
    int fLine = 0;
    int fEndLine = 0;
};

void Refuse(THexReadReport* Report, THexRule Rule, int Line, std::string Detail)
{
    // Without a report nothing is recorded and the caller sees only false.
    if (!Report)
        return;
    Report->Rule = Rule;
    Report->Line = Line;
    Report->Detail = std::move(Detail);
    // A refused report never lists ranges.
    Report->Ranges.clear();
}

// The runs of filled bytes, ascending.
std::vector<THexRange> FilledRanges(const std::vector<bool>& Filled)
{
    std::vector<THexRange> ranges;
    // Filled flags at 0..3 and 8..9 give the ranges {0,3} and {8,9}.
    for (int at = 0; at < int(Filled.size());) {
        if (!Filled[size_t(at)]) {
            ++at;
            continue;
        }
        const int first = at;
        while (at < int(Filled.size()) && Filled[size_t(at)])
            ++at;
        ranges.push_back({first, at - 1});
    }
    return ranges;
}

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
            // A CR ends its line at once and sets fSkipLF, so an LF right after it, even one read
            // in the next call, is swallowed instead of giving an empty line.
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
            // Characters are kept up to MaxLength + 1; the next one ends the call and is lost.
            // ReadHexImage passes MaxRecordLine (521), and a 522-character line matches no byte
            // count, so it is refused as too long.
            if (Line.size() <= MaxLength)
                Line.push_back(static_cast<char>(c));
            else
                return true;
        }
        // Reaching the end, the last line counts only if it has characters, so a file ending in a
        // line break gives no extra empty line; a read error ends it as well.
        return any && !fFailed;
    }

    bool Failed() const { return fFailed; }

private:
    enum class TMode { Bytes, Utf16LE, Utf16BE };

    int NextByte()
    {
        // A short read sets eof, so the next refill sees !good and ends the text; only bad()
        // counts as a failure.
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
        // Reads up to three bytes, and only as the very first read of the stream.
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
        // The first refill put the start of the file at fBuffer[0] and at most three bytes were
        // taken, so setting fPos back to 0 gives them back unread.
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
        // A code unit above 0x7F, each half of a surrogate pair included, becomes '?', so such a
        // line is refused as non-hexadecimal rather than decoded.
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
    // A dot before the last '/' or '\' belongs to a folder: "dir.hex/file" has no extension, while
    // "a.Hex" is accepted. Only ASCII letters are upper-cased.
    const size_t dot = FileName.find_last_of('.');
    const size_t separator = FileName.find_last_of("/\\");
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator))
        return false;
    std::string ext = FileName.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; });
    return ext == ".HEX";
}

// Validates and fills in one pass over the text, into a block the size of the code space.
bool ReadHexImage(std::istream& in, std::vector<uint8_t>& Image, int& StartAddress, THexReadReport* Report)
{
    // The line reader carries a 64 KiB buffer, so it lives on the heap rather than the stack.
    auto lines = std::make_unique<THexFileLines>(in);
    THexLineValidator validator;
    std::vector<uint8_t> block(MaxHexImageSize, 0);
    // One flag per address, needed only for the report's ranges; without a report it stays empty.
    std::vector<bool> filled(Report ? MaxHexImageSize : 0, false);
    int imageSize = 0;
    int start = -1;
    std::string line;
    // Reading goes on past the end record, so any line after it is refused.
    while (lines->Next(line, MaxRecordLine)) {
        std::string detail;
        if (const THexRule rule = validator.Check(line, detail); rule != THexRule::hrNone) {
            Refuse(Report, rule, validator.Line(), detail);
            return false;
        }
        THexRecord record;
        // End-of-file and type 02 records were checked above and add nothing to the image.
        if (!DecodeRecord(line, record) || record.Type != RecordData)
            continue;
        // A record at 0xFFF0 with 0x20 bytes ends at 0x10010; if that is past MaxHexImageSize the
        // file is refused, naming 0x1000F as its last address.
        if (record.Address + record.Count > MaxHexImageSize) {
            Refuse(Report, THexRule::hrAddressRange, validator.Line(),
                   "data up to address 0x" + HexText(record.Address + record.Count - 1, 5) +
                       ", the code space ends at 0xFFFF");
            return false;
        }
        // The end of the highest record and the lowest start are tracked in any record order; a
        // later record overwrites bytes an earlier one filled.
        imageSize = std::max(imageSize, record.Address + record.Count);
        if (start < 0 || record.Address < start)
            start = record.Address;
        CopyRecordData(line, record, block.data(), MaxHexImageSize);
        if (Report)
            std::fill_n(filled.begin() + record.Address, record.Count, true);
    }
    if (lines->Failed()) {
        Refuse(Report, THexRule::hrFile, 0, "reading the file failed after line " + std::to_string(validator.Line()));
        return false;
    }
    if (!validator.EndSeen()) {
        Refuse(Report, THexRule::hrNoEndRecord, 0,
               validator.Line() == 0 ? "the file is empty"
                                     : "the file ends after line " + std::to_string(validator.Line()) +
                                           " without an end-of-file record (:00000001FF)");
        return false;
    }
    // The image runs from address 0 to the highest filled byte with gaps left zero: data only at
    // 0x100..0x1FF still gives 0x200 bytes. Image and StartAddress are written only here, on
    // success.
    block.resize(size_t(imageSize));
    Image = std::move(block);
    StartAddress = start;
    // The report is reset so that an accepted file reads as hrNone, with only its ranges.
    if (Report) {
        *Report = THexReadReport();
        Report->Ranges = FilledRanges(filled);
    }
    return true;
}

bool ReadHexImage(const std::string& FileName, std::vector<uint8_t>& Image, int& StartAddress,
                  THexReadReport* Report)
{
    std::error_code ec;
    const auto path = platform::PathFromUtf8(FileName);
    // The error-code overloads do not throw; a path that exists but is not a regular file gets its
    // own detail.
    if (!std::filesystem::is_regular_file(path, ec)) {
        Refuse(Report, THexRule::hrFile, 0, std::filesystem::exists(path, ec) ? "not a file" : "no such file");
        return false;
    }
    // Binary mode hands the CR bytes to the line reader unchanged, which splits CR, LF and CR LF
    // itself.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Refuse(Report, THexRule::hrFile, 0, "the file cannot be opened");
        return false;
    }
    return ReadHexImage(in, Image, StartAddress, Report);
}

bool LoadHexFileReport(const std::string& FileName, std::vector<uint8_t>& Image, int& ImageSize, int& DataLength,
                       int& StartAddress, THexReadReport* Report)
{
    // Outputs are reset first, so a refusal leaves them empty and zero.
    Image.clear();
    ImageSize = 0;
    DataLength = 0;
    StartAddress = 0;
    if (!HasHexExtension(FileName)) {
        Refuse(Report, THexRule::hrFile, 0, "not a .hex file");
        return false;
    }
    std::vector<uint8_t> image;
    int start = -1;
    if (!ReadHexImage(FileName, image, start, Report))
        return false;
    ImageSize = int(image.size());
    StartAddress = start;
    // Data at 0x100..0x1FF gives ImageSize 0x200, StartAddress 0x100 and DataLength 0x100.
    DataLength = ImageSize - start;
    Image = std::move(image);
    return true;
}



} // namespace

// The same reading and rules as for a file, from bytes in memory: no extension check and no
// report.
bool LoadHexBytes(std::string_view Bytes, std::vector<uint8_t>& Image, int& StartAddress)
{
    Image.clear();
    StartAddress = 0;
    std::istringstream in(std::string(Bytes), std::ios::binary);
    int start = -1;
    if (!ReadHexImage(in, Image, start, nullptr))
        return false;
    StartAddress = start;
    return true;
}

int HexLineChecksum(std::string_view Text)
{
    // Text must be ':' followed by whole two-digit bytes, so its length is odd; index 0 is never
    // summed.
    if (Text.empty() || Text.size() % 2 == 0)
        return -1;
    int sum = 0;
    for (size_t at = 1; at < Text.size(); at += 2) {
        const int value = HexByte(Text, at);
        if (value < 0)
            return -1;
        sum = (sum + value) & 0xFF;
    }
    // For ":00000001" the bytes 00 00 00 01 sum to 1, and (256 - 1) & 0xFF gives 0xFF, the
    // checksum of the end-of-file record ":00000001FF".
    return (256 - sum) & 0xFF;
}

// The same line rules as ReadHexImage without its address range check: true only when every line
// passes and an end record came.
bool ValidateHexLines(const std::vector<std::string>& Lines)
{
    THexLineValidator validator;
    for (const std::string& line : Lines)
        if (!validator.Accept(line))
            return false;
    return validator.EndSeen();
}

// Lines that do not decode or are not data are skipped, not refused; the result is the end of the
// highest data record, or 0 when there is none.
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

// Image must hold ImageSize bytes. Lines are not validated here; bytes at or past ImageSize are
// dropped, and StartAddress stays -1 when no data record decodes.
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

// The same loading as LoadHexFileReport with no report, so a refusal comes back as false with no
// reason.
bool LoadHexFile(const std::string& FileName, std::vector<uint8_t>& Image, int& ImageSize,
                 int& DataLength, int& StartAddress)
{
    return LoadHexFileReport(FileName, Image, ImageSize, DataLength, StartAddress, nullptr);
}

// Null when the file is refused; only the overload taking a report says why.
std::unique_ptr<TMemoryStream> HexFileToStream(const std::string& FileName, int& StartAddress,
                                               int& DataLength)
{
    std::vector<uint8_t> image;
    int imageSize = 0;
    if (!LoadHexFile(FileName, image, imageSize, DataLength, StartAddress))
        return nullptr;
    return std::make_unique<TMemoryStream>(std::move(image));
}

std::unique_ptr<TMemoryStream> HexFileToStream(const std::string& FileName, int& StartAddress,
                                               int& DataLength, THexReadReport& Report)
{
    std::vector<uint8_t> image;
    int imageSize = 0;
    if (!LoadHexFileReport(FileName, image, imageSize, DataLength, StartAddress, &Report))
        return nullptr;
    return std::make_unique<TMemoryStream>(std::move(image));
}

// These names make up the rule part of THexReadReport::Text; a value outside the listed cases
// gives "unknown".
std::string HexRuleName(THexRule Rule)
{
    switch (Rule) {
    case THexRule::hrNone: return "accepted";
    case THexRule::hrFile: return "file";
    case THexRule::hrStartCode: return "start code";
    case THexRule::hrNonHexCharacter: return "non-hex character";
    case THexRule::hrLength: return "length";
    case THexRule::hrChecksum: return "checksum";
    case THexRule::hrRecordType: return "record type";
    case THexRule::hrAfterEnd: return "data after the end record";
    case THexRule::hrNoEndRecord: return "no end record";
    case THexRule::hrAddressRange: return "address range";
    }
    return "unknown";
}

std::string THexReadReport::Text() const
{
    if (!Refused())
        return {};
    std::string text = Line > 0 ? "line " + std::to_string(Line) + ": " : std::string();
    text += HexRuleName(Rule);
    if (!Detail.empty())
        text += ": " + Detail;
    return text;
}
