// Reader of module firmware files in Intel HEX format: checks a file strictly and turns it into
// a flat image of the module's code space from address 0 up to the highest address a data record
// fills, unfilled bytes 0x00. Only success or failure is reported, never a message.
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
