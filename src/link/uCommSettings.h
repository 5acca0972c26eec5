// The communication time-outs and the retry count, with their built-in defaults and the range a
// stored or typed value may take. Whoever talks to the controllers and modules is given them: a
// session holds one set and hands it to its module communicator, which hands what the tunnel needs
// down to it.
#pragma once

#include <cstdint>

inline constexpr int32_t DefaultTimeoutKorvoScan = 1000;
inline constexpr int32_t DefaultTimeoutMBXDetection = 2500;
inline constexpr int32_t DefaultTimeoutMBXInfo = 500;
inline constexpr int32_t DefaultTimeoutMBXSend = 500;
inline constexpr int32_t DefaultMaxRetryMBX = 10;

// What a stored or typed value may be: a time-out beyond ten minutes or more retries than this is a
// typing slip, and a negative one means nothing.
inline constexpr int32_t MinTimeoutMs = 0;
inline constexpr int32_t MaxTimeoutMs = 600000;
inline constexpr int32_t MinRetryMBX = 0;
inline constexpr int32_t MaxRetryMBXLimit = 100;

// The module bus's bit rate (it limits how many modules the send run writes at once) and that
// number's upper bound.
inline constexpr int DefaultBusBitRate = 100000;
inline constexpr int MinBusBitRate = 10000;
inline constexpr int MaxBusBitRate = 1000000;
inline constexpr int MaxParallelSendsLimit = 64;

// A default-constructed one holds the built-in defaults.
struct TCommSettings {
    int32_t TimeoutKorvoScan = DefaultTimeoutKorvoScan;       // controller scan, ms
    int32_t TimeoutMBXDetection = DefaultTimeoutMBXDetection; // module scan, ms
    int32_t TimeoutMBXInfo = DefaultTimeoutMBXInfo;           // card information wait, ms
    int32_t TimeoutMBXSend = DefaultTimeoutMBXSend;           // answer / block read-back waits, ms
    int32_t MaxRetryMBX = DefaultMaxRetryMBX;                 // block retries

    bool operator==(const TCommSettings&) const = default;
};
