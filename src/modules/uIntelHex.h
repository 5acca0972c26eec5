// Reader of module firmware files in Intel HEX format: checks a file strictly and turns it into
// a flat image of the module's code space from address 0 up to the highest address a data record
// fills, unfilled bytes 0x00. It shows no message: a caller that wants to tell the user why a file
// was refused asks for a THexReadReport (the first offending line and the rule it breaks).
//
// Accepted: extension ".hex" in any letter case; record types 00 (data), 01 (end of file) and
// 02 (extended segment address, value ignored); lines of at most two characters after the
// end-of-file record. Refused: anything else, including a character that is not a hexadecimal
// digit inside a field, and a file whose image would not fit the 64 KiB code space.
#pragma once

#include "platform/TMemoryStream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Module code addresses are 16-bit: no image may be larger.
constexpr int MaxHexImageSize = 0x10000;

// The image as a new stream positioned at its start, or none when the file is refused.
// StartAddress is the lowest load address of any data record (-1 when there is none),
// DataLength the image size minus StartAddress; both 0 on refusal.
std::unique_ptr<TMemoryStream> HexFileToStream(const std::string& FileName, int& StartAddress,
                                               int& DataLength);

// Why a file was refused: the rule the first offending line breaks.
enum class THexRule : uint8_t {
    hrNone,             // accepted
    hrFile,             // missing, not a ".hex" file, or unreadable
    hrStartCode,        // a record line that does not start with ':'
    hrNonHexCharacter,  // a field holds a character that is not a hexadecimal digit
    hrLength,           // a line shorter or longer than its byte count asks for (blank lines included)
    hrChecksum,         // the record's checksum does not match its bytes
    hrRecordType,       // a record type other than 00, 01 and 02
    hrAfterEnd,         // anything but short blank lines after the end-of-file record
    hrNoEndRecord,      // the file ends without an end-of-file record
    hrAddressRange,     // a data record reaches beyond the 64 KiB code space
};

// A filled address range of an image, both ends included.
struct THexRange {
    int First = 0;
    int Last = 0;
    bool operator==(const THexRange&) const = default;
};

// What a read found out besides the image.
struct THexReadReport {
    THexRule Rule = THexRule::hrNone;
    int Line = 0;        // the offending line, counting from 1; 0 when the file as a whole is refused
    std::string Detail;  // what that line holds against the rule
    // The address ranges the data records fill, ascending and merged (an accepted file only).
    std::vector<THexRange> Ranges;

    bool Refused() const { return Rule != THexRule::hrNone; }
    // "line 3: checksum: the record says FC, its bytes give FB"; empty when accepted.
    std::string Text() const;
};

// A rule's short name, as reports and korvombx's JSON give it ("checksum", "record type", ...).
std::string HexRuleName(THexRule Rule);

// HexFileToStream with the reason of a refusal and the filled ranges in Report. The acceptance is
// exactly that of the form without a report.
std::unique_ptr<TMemoryStream> HexFileToStream(const std::string& FileName, int& StartAddress,
                                               int& DataLength, THexReadReport& Report);

// The same, delivering the image as bytes. On failure Image is empty and the numbers are 0.
bool LoadHexFile(const std::string& FileName, std::vector<uint8_t>& Image, int& ImageSize,
                 int& DataLength, int& StartAddress);

// The same reading over the bytes of a file held in memory (no file name, so no extension check).
// On failure Image is empty and StartAddress 0.
bool LoadHexBytes(std::string_view Bytes, std::vector<uint8_t>& Image, int& StartAddress);

// ---- The steps, each over the text lines of a file ----

// Checksum of a record line given without its last two characters: (256 - sum of the digit pairs
// from column 2 on) modulo 256; -1 when a pair is not hexadecimal or a digit is left over.
int HexLineChecksum(std::string_view Text);
// True when every line is acceptable and the end-of-file record has been seen.
bool ValidateHexLines(const std::vector<std::string>& Lines);
// The largest load address + byte count over the data records; 0 when there is none.
int HexImageSize(const std::vector<std::string>& Lines);
// Zero-fills Image[0 .. ImageSize-1] and copies every data record into it in file order (later
// records overwrite earlier ones; bytes beyond ImageSize are dropped). StartAddress becomes the
// lowest load address of a data record, or -1.
void FillHexImage(uint8_t* Image, int ImageSize, const std::vector<std::string>& Lines, int& StartAddress);
