#include "platform/TMemoryStream.h"

#include <cstdio>
#include <cstring>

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
    if (fPosition + count > fData.size())
        fData.resize(fPosition + count);
    std::memcpy(fData.data() + fPosition, buffer, count);
    fPosition += count;
    return count;
}

size_t TMemoryStream::Read(void* buffer, size_t count)
{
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
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok)
        return false;
    fData = std::move(bytes);
    fPosition = 0;
    return true;
}

bool TMemoryStream::SaveToFile(const std::string& path) const
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(fData.data(), 1, fData.size(), f) == fData.size();
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}
