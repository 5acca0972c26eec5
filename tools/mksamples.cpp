// Writes one sample firmware image per sample card type as an Intel HEX file, with a header
// that the program would accept as it is: card id, version, code size and image checksum.
// The code bytes are made up (repeatable pseudo-random filler plus an identifying text); the
// files are for trying the program and the simulator, not for real modules.
//
// Usage: korvo-mksamples OUTPUT-FOLDER
#include "modules/uMBXHelper.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// One sample card: its id, the name stem for its output file, its four version numbers (major,
// minor, release, build), and the image size in bytes.
struct TSample {
    uint16_t CardId;
    const char* Stem;
    uint8_t Version[4];
    size_t Size;
};

const TSample Samples[] = {
    {10, "mbx-di16", {3, 2, 0, 14}, 3000},
    {20, "mbx-ai8", {3, 0, 4, 2}, 4410},
    {29, "mbx-aio8", {3, 1, 0, 7}, 6150},
    {35, "mbx-tmp12", {4, 0, 1, 3}, 5123},
    {107, "mbx-flow2", {3, 5, 2, 21}, 8972},
};

std::vector<uint8_t> MakeImage(const TSample& sample)
{
    std::vector<uint8_t> image(sample.Size);
    // Seeding with the card id gives each card its own filler, and the same filler on every run.
    uint32_t state = 0x9E3779B9u ^ sample.CardId;
    for (auto& b : image) {
        // A linear congruential step; only its top byte is kept, since the high bits vary more
        // than the low ones.
        state = state * 1664525u + 1013904223u;
        b = uint8_t(state >> 24);
    }
    const std::string banner = std::string(sample.Stem) + " sample firmware " +
                               MBXVersionText(sample.Version[0], sample.Version[1], sample.Version[2],
                                              sample.Version[3]);
    // The identifying text goes in at offset 0x100. Every listed size is at least 3000 bytes, so
    // it fits.
    std::copy(banner.begin(), banner.end(), image.begin() + 0x100);

    TMBXHeader header;
    header.card_id = sample.CardId;
    header.major = sample.Version[0];
    header.minor = sample.Version[1];
    header.release = sample.Version[2];
    header.build = sample.Version[3];
    header.magic = {'K', 'M', 'B', 'X'};
    EncodeMBXHeader(header, image.data() + MBXHeaderOffset);

    // The header fields are set first, so preparing the stream can work out the code size and
    // checksum over the finished bytes.
    TMemoryStream stream(std::move(image));
    PrepareMBXFirmwareImage(stream); // code_size and crc
    return stream.Bytes();
}

std::string HexRecord(uint16_t address, uint8_t type, const uint8_t* data, size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string line = ":";
    uint8_t sum = 0;
    auto put = [&](uint8_t b) {
        line += digits[b >> 4];
        line += digits[b & 15];
        sum = uint8_t(sum + b);
    };
    put(uint8_t(count));
    put(uint8_t(address >> 8));
    put(uint8_t(address));
    put(type);
    for (size_t i = 0; i < count; ++i)
        put(data[i]);
    // The two's complement makes all the record's bytes plus the checksum add to zero modulo 256;
    // for the end record (count 0, address 0, type 1) the sum is 1, giving ":00000001FF".
    const uint8_t checksum = uint8_t(0x100 - sum);
    line += digits[checksum >> 4];
    line += digits[checksum & 15];
    return line + "\r\n";
}

bool WriteHexFile(const std::string& path, const std::vector<uint8_t>& image)
{
    std::string text;
    for (size_t at = 0; at < image.size(); at += 16) {
        // Records hold 16 bytes each; a 3000-byte image gives 187 full records and one final
        // record of 8 bytes.
        const size_t count = std::min<size_t>(16, image.size() - at);
        text += HexRecord(uint16_t(at), 0x00, image.data() + at, count);
    }
    text += HexRecord(0, 0x01, nullptr, 0);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // The file is closed even if the write fell short, and both results must succeed.
    return (std::fclose(f) == 0) && ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvo-mksamples OUTPUT-FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    for (const TSample& sample : Samples) {
        const std::vector<uint8_t> image = MakeImage(sample);
        const std::string name = std::string(sample.Stem) + "-" +
                                 MBXVersionText(sample.Version[0], sample.Version[1], sample.Version[2],
                                                sample.Version[3]) + ".hex";
        // The first failed write stops the run with exit code 1; files already written stay in the
        // folder.
        if (!WriteHexFile(folder + "/" + name, image)) {
            std::fprintf(stderr, "korvo-mksamples: cannot write %s\n", (folder + "/" + name).c_str());
            return 1;
        }
        std::printf("%s: card %u, %zu bytes, crc %04X\n", name.c_str(), sample.CardId, image.size(),
                    MBXImageChecksum(image.data(), image.size()));
    }
    return 0;
}
