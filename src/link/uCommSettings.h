// The process-wide communication settings. The link and module layers read them directly; the
// settings store and korvombx's options write them.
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

extern int32_t TimeoutKorvoScan;     // controller scan, ms
extern int32_t TimeoutMBXDetection;  // module scan, ms
extern int32_t TimeoutMBXInfo;       // card information wait, ms
extern int32_t TimeoutMBXSend;       // module answer and block read-back waits, ms
extern int32_t MaxRetryMBX;          // block retries

// Back to the built-in defaults (tests and a settings reset).
void ResetCommSettings();
