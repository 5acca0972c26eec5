/*
 * Holds the bytes in a vector with a read/write position: writes grow the vector, reads stop at
 * its end, and loading a file replaces the contents whole.
 */
#include "platform/TMemoryStream.h"
#include "platform/Utf8Path.h"

#include <cstring>
#include <fstream>

void TMemoryStream::SetSize(size_t size)
{
    fData.resize(size);
    if (fPosition > size)
        fPosition = size;
}

size_t TMemoryStream::Write(const void* buffer, size_t count)
{
    if (count == 0)
        return 0;
    // Writing past the end extends the block; at position 8 of 10 bytes, writing 5 grows it to 13.
    if (fPosition + count > fData.size())
        fData.resize(fPosition + count);
    std::memcpy(fData.data() + fPosition, buffer, count);
    fPosition += count;
    return count;
}

size_t TMemoryStream::Read(void* buffer, size_t count)
{
    // Only the bytes between the position and the end can be read, so at the end nothing is
    // copied.
    size_t n = fData.size() - fPosition;
    if (count < n)
        n = count;
    if (n)
        std::memcpy(buffer, fData.data() + fPosition, n);
    fPosition += n;
    return n;
}

bool TMemoryStream::LoadFromFile(const std::string& path)
{
    std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
    if (!in)
        return false;
    std::vector<uint8_t> bytes;
    char chunk[65536];
    while (in) {
        in.read(chunk, sizeof(chunk));
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    }
    // Reaching the end of the file sets only eof and fail, so the short last chunk is kept; bad()
    // marks a real read error, which leaves the contents unchanged.
    if (in.bad())
        return false;
    fData = std::move(bytes);
    fPosition = 0;
    return true;
}

bool TMemoryStream::SaveToFile(const std::string& path) const
{
    std::ofstream out(platform::PathFromUtf8(path), std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(reinterpret_cast<const char*>(fData.data()), std::streamsize(fData.size()));
    // Closing flushes, so checking afterwards also catches a failed final write.
    out.close();
    return bool(out);
}
