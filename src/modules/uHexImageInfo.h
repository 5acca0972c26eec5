// What a firmware file holds, told before anything is sent: the card and version its header names,
// the code size and image checksum as the file stores them and as the program would set them, the
// address ranges its records fill, or why the file is refused.
#pragma once

#include "modules/uIntelHex.h"
#include "modules/uMBXHelper.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct THexImageInfo {
    // The reader's verdict: the rule and line of a refusal, the filled ranges of an accepted file.
    THexReadReport Report;
    bool Accepted = false;     // the HEX reader took the file
    bool HasHeader = false;    // the image is long enough to hold the firmware header
    size_t ImageSize = 0;      // bytes from address 0 up to the highest filled address
    int StartAddress = -1;     // lowest address of a data record (-1: none)
    TMBXHeader Header;         // as the file stores it (all zero without a header)
    uint16_t ComputedCodeSize = 0; // what loading sets: the image length modulo 65536
    uint16_t ComputedCrc = 0;      // what loading sets: the checksum of the image without its header

    bool CodeSizeMatches() const { return Header.code_size == ComputedCodeSize; }
    bool CrcMatches() const { return Header.crc == ComputedCrc; }
    // Usable as firmware: read by the HEX reader and long enough for its header.
    bool Usable() const { return Accepted && HasHeader; }
    // Why the file cannot be used as firmware; empty when it can.
    std::string RefusalText() const;
};

// Reads the file with the HEX reader and looks at its header. Never changes the file.
THexImageInfo InspectHexFile(const std::string& FileName);

// "0x0000-0x0FFF" for a range, both ends included.
std::string HexRangeText(const THexRange& Range);
