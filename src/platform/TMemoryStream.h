// A growable block of bytes with a read/write position, the stream the transfers fill and drain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TMemoryStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<uint8_t> bytes) : fData(std::move(bytes)) {}

    size_t Size() const { return fData.size(); }
    size_t Position() const { return fPosition; }
    void SetPosition(size_t pos) { fPosition = pos > fData.size() ? fData.size() : pos; }
    void Rewind() { fPosition = 0; }
    void Clear() { fData.clear(); fPosition = 0; }
    void SetSize(size_t size);

    // Writes at the position, growing the block as needed; returns the count written.
    size_t Write(const void* buffer, size_t count);
    // Reads from the position; returns the count read (less at the end).
    size_t Read(void* buffer, size_t count);

    uint8_t* Memory() { return fData.data(); }
    const uint8_t* Memory() const { return fData.data(); }
    const std::vector<uint8_t>& Bytes() const { return fData; }
    std::vector<uint8_t>& Bytes() { return fData; }

    bool LoadFromFile(const std::string& path);
    bool SaveToFile(const std::string& path) const;

private:
    std::vector<uint8_t> fData;
    size_t fPosition = 0;
};
