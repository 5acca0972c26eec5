// Reading a fuzzer's input as a few small fields followed by free bytes. Every read past the end
// gives zeros or nothing, so a target never has to check the length itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TFuzzInput {
public:
    TFuzzInput(const uint8_t* Data, size_t Size) : fData(Data), fSize(Size) {}

    bool Empty() const { return fPos >= fSize; }
    size_t Left() const { return fSize - fPos; }
    uint8_t Byte() { return Empty() ? 0 : fData[fPos++]; }
    uint16_t U16()
    {
        const uint16_t lo = Byte();
        return static_cast<uint16_t>(lo | (Byte() << 8));
    }
    std::vector<uint8_t> Bytes(size_t Count)
    {
        const size_t n = std::min(Count, Left());
        std::vector<uint8_t> out(fData + fPos, fData + fPos + n);
        fPos += n;
        return out;
    }
    std::vector<uint8_t> Rest() { return Bytes(Left()); }
    std::string RestText()
    {
        const std::vector<uint8_t> b = Rest();
        return std::string(b.begin(), b.end());
    }

private:
    const uint8_t* fData;
    size_t fSize;
    size_t fPos = 0;
};

// A broken invariant: stop here so that the fuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            __builtin_trap();                                                                      \
    } while (0)
