// The program a virtual controller holds in its code memory: the program header at 0x20000, the
// file directory and the files, among them the allocation archive with its ALC text.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace sim {

// A small ALC text that parses: the section line, the column line and a few global variables.
extern const char* const kSimDefaultAlcText;

constexpr uint32_t kProgramHeaderAddress = 0x20000;
constexpr size_t kProgramHeaderSize = 114;
constexpr uint32_t kFileDirectoryAddress = 0x20100;
constexpr size_t kFileEntrySize = 46;
constexpr uint32_t kFirstFileAddress = 0x20400;
constexpr uint16_t kProgramMagic = 31415;

// MS-DOS date-time (date in the high 16 bits), local time.
uint32_t DosDateTime(std::time_t t);
std::time_t FromDosDateTime(uint32_t dos);

// A ZIP archive (made with libzip) holding one Deflate entry with the given contents. Empty on failure.
std::vector<uint8_t> MakeZip(const std::string& entryName, const std::string& contents);

struct SimProgramFile {
    std::string name;
    std::vector<uint8_t> contents;
};

// Header, directory and file contents, each with the code address it goes to.
struct SimProgramImage {
    std::vector<uint8_t> header;    // at kProgramHeaderAddress
    std::vector<uint8_t> directory; // at kFileDirectoryAddress
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> files;
};

SimProgramImage BuildProgramImage(uint32_t transferDate, uint16_t passwordHash,
                                  const std::vector<SimProgramFile>& files);

} // namespace sim
