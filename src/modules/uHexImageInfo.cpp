/*
 * Reads a firmware HEX file through the HEX reader with a report and gathers the verdict, the
 * image size and start, the header the file stores, and the code size and checksum the image
 * itself gives.
 */
#include "modules/uHexImageInfo.h"

#include <cstdio>

namespace {
// The smallest image that holds the whole header.
constexpr size_t HeaderEnd = MBXHeaderOffset + MBXHeaderSize;
}

std::string THexImageInfo::RefusalText() const
{
    if (!Accepted)
        return Report.Text();
    if (!HasHeader)
        return "image too short for the firmware header: " + std::to_string(ImageSize) + " bytes (at least " +
               std::to_string(HeaderEnd) + ")";
    return {};
}

THexImageInfo InspectHexFile(const std::string& FileName)
{
    THexImageInfo info;
    int start = 0, length = 0;
    const std::unique_ptr<TMemoryStream> image = HexFileToStream(FileName, start, length, info.Report);
    if (!image)
        return info;
    info.Accepted = true;
    info.ImageSize = image->Size();
    info.StartAddress = start;
    info.HasHeader = ReadMBXHeader(image.get(), info.Header);
    // The size wraps at 65536, so an image of 0x10000 bytes gives 0.
    info.ComputedCodeSize = uint16_t(image->Size() % 0x10000);
    info.ComputedCrc = MBXImageChecksum(*image);
    return info;
}

std::string HexRangeText(const THexRange& Range)
{
    char text[32];
    std::snprintf(text, sizeof(text), "0x%04X-0x%04X", unsigned(Range.First), unsigned(Range.Last));
    return text;
}
