// The proportional arithmetic cases (position, count, max and the result) that every platform must
// compute alike: the unit tests and the operating-system door check both run them.
#pragma once

#include <cstdint>

// One row of the table: the result is position times max divided by count, rounded to the nearest
// whole number with halves going to the even one. For example, 1, 2, 3 gives 1.5, which goes to 2,
// and 1, 2, 5 gives 2.5, which goes to 2.
struct TScaleCase {
    // Label of the row; it is a string literal, which lets the whole array stay constexpr.
    const char* name;
    // Numerator of the ratio. It may exceed count: 3 over 2 scales max 1 to 1.5, which rounds to
    // 2.
    uint64_t position;
    // Denominator. Zero means nothing to scale, and the result is then max itself, cut to 32 bits,
    // so UINT64_MAX gives 4294967295.
    uint64_t count;
    // Full-scale value. Rows take it up to UINT64_MAX, so position times max can need more than 64
    // bits before the division.
    uint64_t max;
    // Expected result; a row whose true quotient passes 32 bits lists only the low 32 bits.
    uint32_t expected;
};

// A result that does not fit 32 bits keeps its low 32 bits, as the callers have always got it.
inline constexpr TScaleCase ScaleCases[] = {
    {"nothing to scale", UINT64_C(5), UINT64_C(0), UINT64_C(100), 100u},
    {"nothing, largest max", UINT64_C(0), UINT64_C(0), UINT64_MAX, 4294967295u},
    {"zero position", UINT64_C(0), UINT64_C(7), UINT64_C(100), 0u},
    {"whole", UINT64_C(7), UINT64_C(7), UINT64_C(100), 100u},
    {"half of 3 rounds up to even", UINT64_C(1), UINT64_C(2), UINT64_C(3), 2u},
    {"half of 5 rounds down to even", UINT64_C(1), UINT64_C(2), UINT64_C(5), 2u},
    {"half of 1 rounds to 0", UINT64_C(1), UINT64_C(2), UINT64_C(1), 0u},
    {"3/2 rounds to 2", UINT64_C(3), UINT64_C(2), UINT64_C(1), 2u},
    {"a third", UINT64_C(1), UINT64_C(3), UINT64_C(100), 33u},
    {"two thirds", UINT64_C(2), UINT64_C(3), UINT64_C(100), 67u},
    {"12.5 to 12", UINT64_C(1), UINT64_C(8), UINT64_C(100), 12u},
    {"37.5 to 38", UINT64_C(3), UINT64_C(8), UINT64_C(100), 38u},
    {"block progress", UINT64_C(12345), UINT64_C(65536), UINT64_C(100), 19u},
    {"32-bit largest", UINT64_C(4294967295), UINT64_C(4294967295), UINT64_C(4294967295), 4294967295u},
    {"32-bit half", UINT64_C(2147483648), UINT64_C(4294967295), UINT64_C(4294967295), 2147483648u},
    {"64-bit largest", UINT64_MAX, UINT64_MAX, UINT64_MAX, 4294967295u},
    {"64-bit largest, percent", UINT64_MAX, UINT64_MAX, UINT64_C(100), 100u},
    {"just under half of the largest", UINT64_C(9223372036854775807), UINT64_MAX, UINT64_C(100), 50u},
    {"exact half at 2^63", UINT64_C(9223372036854775807), UINT64_MAX - 1, UINT64_C(1), 0u},
    {"exact half at 2^63, odd", UINT64_C(9223372036854775807), UINT64_MAX - 1, UINT64_C(3), 2u},
    {"remainder past 2^63", UINT64_C(9223372036854775808), UINT64_MAX, UINT64_C(1), 1u},
    {"product past 2^64", UINT64_C(3377699720527872), UINT64_C(4503599627370496), UINT64_C(1000000), 750000u},
    {"product past 2^64, rounding", UINT64_C(3377699720527873), UINT64_C(4503599627370499), UINT64_C(1000000007), 750000005u},
    {"product past 2^64, half to even below", UINT64_C(9223934986808197120), UINT64_C(1152921504606846976), UINT64_C(1024), 8192u},
    {"product past 2^64, half to even above", UINT64_C(9225060886715039744), UINT64_C(1152921504606846976), UINT64_C(1024), 8194u},
    {"quotient past 32 bits", UINT64_C(1), UINT64_C(1), UINT64_C(1099511627781), 5u},
    {"quotient past 64 bits", UINT64_MAX, UINT64_C(1), UINT64_MAX, 1u},
    {"quotient past 64 bits, thirds", UINT64_MAX, UINT64_C(3), UINT64_MAX, 2863311531u},
    {"largest position, small count", UINT64_MAX, UINT64_C(7), UINT64_C(100), 613566742u},
};
