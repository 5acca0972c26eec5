// An Intel HEX file into the firmware reader. An accepted file gives an image within the module's
// 64 KiB code space whose start address lies inside it; a firmware image gets its header prepared
// as when the file is opened.
#include "FuzzInput.h"
#include "modules/uIntelHex.h"
#include "modules/uMBXHelper.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    std::vector<uint8_t> image;
    int start = 0;
    const bool ok = LoadHexBytes(std::string_view(reinterpret_cast<const char*>(Data), Size), image, start);
    if (!ok) {
        FUZZ_CHECK(image.empty() && start == 0);
        return 0;
    }
    FUZZ_CHECK(image.size() <= size_t(MaxHexImageSize));
    // A data record of no bytes counts with its address, so the start may be the image's end.
    FUZZ_CHECK(start >= -1 && start <= int(image.size()));
    // An image that holds its whole header gets a checksum that matches it. (A shorter one is no
    // firmware: writing the header grows it, so its checksum cannot match.)
    const bool holdsHeader = image.size() >= MBXHeaderOffset + MBXHeaderSize;
    TMemoryStream stream(std::move(image));
    PrepareMBXFirmwareImage(stream);
    TMBXHeader header;
    FUZZ_CHECK(ReadMBXHeader(&stream, header));
    if (holdsHeader)
        FUZZ_CHECK(header.crc == MBXImageChecksum(stream) && header.code_size == stream.Size() % 65536);
    return 0;
}
