/*
 * Builds the simulator's module settings and test firmware, and writes an image as Intel HEX text
 * for a loader under test to read back.
 */
#include "Fixtures.h"

#include "modules/uMBXHelper.h"
#include "platform/Utf8Path.h"

#include <cstdio>
#include <fstream>

namespace testsupport {

sim::SimModuleConfig SimModule(uint32_t nad, uint16_t cardId, uint32_t serial, const std::string& config)
{
    sim::SimModuleConfig m;
    m.nad = nad;
    m.cardId = cardId;
    m.serial = serial;
    m.config.assign(config.begin(), config.end());
    return m;
}

std::vector<uint8_t> FirmwareImage(size_t size, uint16_t cardId, uint8_t major, uint8_t minor, uint8_t release,
                                   uint8_t build)
{
    std::vector<uint8_t> img(size);
    // Byte i is (i*13 + 5) mod 256, so byte 2 is 31. The header is encoded over this pattern only
    // when the image reaches past MBXHeaderOffset + MBXHeaderSize.
    for (size_t i = 0; i < size; ++i)
        img[i] = uint8_t(i * 13 + 5);
    TMBXHeader h;
    h.card_id = cardId;
    h.major = major;
    h.minor = minor;
    h.release = release;
    h.build = build;
    if (size >= MBXHeaderOffset + MBXHeaderSize)
        EncodeMBXHeader(h, img.data() + MBXHeaderOffset);
    return img;
}

void WriteHexFile(const std::string& path, const std::vector<uint8_t>& img, bool breakChecksum)
{
    std::ofstream out(platform::PathFromUtf8(path), std::ios::binary);
    for (size_t pos = 0; pos < img.size(); pos += 16) {
        const size_t n = std::min<size_t>(16, img.size() - pos);
        // The record checksum is the two's complement of the sum of the count, both address bytes
        // and the data. At pos 0x10 with 16 bytes the sum starts at 16 + 0 + 16 = 32. Adding 1
        // when breakChecksum is set makes every record fail its check.
        uint8_t sum = uint8_t(n + (pos >> 8) + (pos & 0xFF));
        char head[16];
        std::snprintf(head, sizeof(head), ":%02X%04X00", unsigned(n), unsigned(pos));
        out << head;
        for (size_t i = 0; i < n; ++i) {
            char b[3];
            std::snprintf(b, sizeof(b), "%02X", img[pos + i]);
            out << b;
            sum = uint8_t(sum + img[pos + i]);
        }
        char cs[4];
        std::snprintf(cs, sizeof(cs), "%02X", uint8_t(-sum + (breakChecksum ? 1 : 0)));
        out << cs << "\r\n";
    }
    out << ":00000001FF\r\n";
}

} // namespace testsupport
