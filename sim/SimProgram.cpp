/*
 * Builds the program image that a virtual controller holds in code memory, and provides the
 * helpers that feed it: DOS date-time packing, a one-entry ZIP archive built with libzip, and a
 * default ALC text. BuildProgramImage fills a fixed-size header and a directory of fixed-size
 * entries, and places each file's bytes at its own code address. Callers can zip an ALC text with
 * MakeZip and pass it in as one of the files.
 */
#include "sim/SimProgram.h"

#include "sim/SimCodec.h"

#include <zip.h>

#include <cstdio>

namespace sim {

const char* const kSimDefaultAlcText =
    ";CPU Korvo-2 simulated\r\n"
    ";Addr Flags Array Offset Size Scope Type Name Description\r\n"
    "0000 02 1 0 1 global bit Running Program running\r\n"
    "0002 03 1 0 2 global int Speed Motor speed\r\n"
    "0004 02 4 0 2 global word Level Tank level\r\n"
    "000C 02 1 0 4 global long Cycles Cycle counter\r\n"
    "0010 02 1 0 4 global real Temperature Oil temperature\r\n"
    "0014 00 1 0 2 local int Scratch\r\n";

uint32_t DosDateTime(std::time_t t)
{
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t); // the tests cross-built for Windows use the virtual controllers too
#else
    localtime_r(&t, &tm);
#endif
    const int year = tm.tm_year + 1900 < 1980 ? 0 : tm.tm_year + 1900 - 1980;
    // Year is counted from 1980; earlier years clamp to 0. The day goes in bits 0-4, the month in
    // bits 5-8 and the year in bits 9-15.
    const uint32_t date = (uint32_t(year & 0x7F) << 9) | (uint32_t(tm.tm_mon + 1) << 5) | uint32_t(tm.tm_mday);
    // Seconds are stored halved, so odd seconds are lost: 14:30:47 packs to (14<<11)|(30<<5)|23 =
    // 29655.
    const uint32_t time = (uint32_t(tm.tm_hour) << 11) | (uint32_t(tm.tm_min) << 5) | uint32_t(tm.tm_sec / 2);
    return (date << 16) | time;
}

std::time_t FromDosDateTime(uint32_t dos)
{
    std::tm tm{};
    const uint32_t date = dos >> 16;
    const uint32_t time = dos & 0xFFFF;
    // tm_year counts from 1900, so adding 80 turns the stored 1980-based year back into it.
    tm.tm_year = int((date >> 9) & 0x7F) + 80;
    tm.tm_mon = int((date >> 5) & 0x0F) - 1;
    tm.tm_mday = int(date & 0x1F);
    tm.tm_hour = int(time >> 11);
    tm.tm_min = int((time >> 5) & 0x3F);
    tm.tm_sec = int(time & 0x1F) * 2;
    // A value of -1 lets mktime decide whether daylight saving applies, matching the local time
    // DosDateTime packed.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::vector<uint8_t> MakeZip(const std::string& entryName, const std::string& contents)
{
    std::vector<uint8_t> archive;
    zip_error_t error;
    zip_error_init(&error);
    // An empty, growable buffer source serves as the archive's write target. Its bytes are read
    // back once the archive is closed.
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!target) {
        zip_error_fini(&error);
        return archive;
    }
    zip_source_keep(target); // the archive's close would free it; we read the bytes afterwards
    zip_t* za = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    bool ok = za != nullptr;
    if (ok) {
        zip_source_t* entry = zip_source_buffer(za, contents.data(), contents.size(), 0);
        // A failed buffer source gives index -1, so both failures take the same path below.
        zip_int64_t index = entry ? zip_file_add(za, entryName.c_str(), entry, ZIP_FL_ENC_GUESS) : -1;
        if (index < 0) {
            // zip_file_add leaves a source it rejected to the caller, so it is freed here.
            zip_source_free(entry);
            ok = false;
        } else {
            // Deflate at level 9, the strongest setting.
            ok = zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9) == 0;
        }
        if (ok)
            ok = zip_close(za) == 0;
        else
            zip_discard(za);
    }
    // The archive is complete in target only after a successful zip_close. The source is reopened,
    // and its size is found by seeking to the end.
    if (ok && zip_source_open(target) == 0) {
        zip_source_seek(target, 0, SEEK_END);
        const zip_int64_t size = zip_source_tell(target);
        zip_source_seek(target, 0, SEEK_SET);
        // A zero or failed size leaves the result empty, and a short read clears it, so callers
        // see only whole archives or nothing.
        if (size > 0) {
            archive.resize(static_cast<size_t>(size));
            if (zip_source_read(target, archive.data(), archive.size()) != size)
                archive.clear();
        }
        zip_source_close(target);
    }
    zip_source_free(target);
    zip_error_fini(&error);
    return archive;
}

SimProgramImage BuildProgramImage(uint32_t transferDate, uint16_t passwordHash,
                                  const std::vector<SimProgramFile>& files)
{
    SimProgramImage image;
    image.header.assign(kProgramHeaderSize, 0);
    PutLE16(image.header, 0, 0);             // empty
    PutLE16(image.header, 2, kProgramMagic); // magic
    PutLE32(image.header, 12, transferDate);
    PutLE16(image.header, 16, static_cast<uint16_t>(kProgramHeaderSize));
    PutLE16(image.header, 18, 1);            // tasks_count
    PutLE32(image.header, 64, kFileDirectoryAddress);
    PutLE16(image.header, 68, static_cast<uint16_t>(files.size()));
    PutLE16(image.header, 110, passwordHash ? 1 : 0); // password_level
    PutLE16(image.header, 112, passwordHash);

    uint32_t address = kFirstFileAddress;
    image.directory.assign(files.size() * kFileEntrySize, 0);
    for (size_t i = 0; i < files.size(); ++i) {
        const SimProgramFile& f = files[i];
        const size_t at = i * kFileEntrySize;
        // Names are cut to 32 bytes. The stored length is the cut length, and the unused name
        // bytes stay zero.
        const size_t nameLength = f.name.size() > 32 ? 32 : f.name.size();
        for (size_t k = 0; k < nameLength; ++k)
            image.directory[at + k] = static_cast<uint8_t>(f.name[k]);
        // Each 46-byte entry holds the name in bytes 0-31, its length at 32, the address at 34 and
        // the size at 38.
        PutLE16(image.directory, at + 32, static_cast<uint16_t>(nameLength));
        PutLE32(image.directory, at + 34, address);
        PutLE32(image.directory, at + 38, static_cast<uint32_t>(f.contents.size()));
        image.files.emplace_back(address, f.contents);
        // Files start on segment boundaries, like a linker would place them.
        address += (static_cast<uint32_t>(f.contents.size()) + 255u) & ~255u;
    }
    return image;
}

} // namespace sim
