// Proportional arithmetic in plain 64-bit integers, so that it computes the same on every compiler
// (no 128-bit type needed).
#include "platform/Platform.h"

namespace platform {

namespace {

// A 128-bit unsigned value as two halves.
struct TWide {
    uint64_t hi = 0;
    uint64_t lo = 0;
};

TWide Multiply(uint64_t a, uint64_t b)
{
    constexpr uint64_t low32 = 0xFFFFFFFFu;
    const uint64_t aLo = a & low32, aHi = a >> 32, bLo = b & low32, bHi = b >> 32;
    const uint64_t ll = aLo * bLo, lh = aLo * bHi, hl = aHi * bLo, hh = aHi * bHi;
    // At most three 32-bit numbers: no overflow.
    const uint64_t middle = (ll >> 32) + (lh & low32) + (hl & low32);
    return {hh + (lh >> 32) + (hl >> 32) + (middle >> 32), (middle << 32) | (ll & low32)};
}

// n / d for d > 0: the low 64 bits of the quotient and the remainder.
void Divide(TWide n, uint64_t d, uint64_t& quotient, uint64_t& remainder)
{
    if (n.hi == 0) {
        quotient = n.lo / d;
        remainder = n.lo % d;
        return;
    }
    // Long division, one bit at a time. The remainder stays below d; when shifting it left
    // carries out of 64 bits, the true value is still below 2d, so one subtraction is enough and
    // its wrapped 64-bit result is exact.
    uint64_t q = 0, r = 0;
    for (int bit = 127; bit >= 0; --bit) {
        const bool carry = (r >> 63) != 0;
        const uint64_t next = bit >= 64 ? (n.hi >> (bit - 64)) & 1 : (n.lo >> bit) & 1;
        r = (r << 1) | next;
        q <<= 1;
        if (carry || r >= d) {
            r -= d;
            q |= 1;
        }
    }
    quotient = q;
    remainder = r;
}

} // namespace

uint32_t ScaleRoundHalfEven(uint64_t position, uint64_t count, uint64_t max)
{
    if (count == 0)
        return static_cast<uint32_t>(max);
    uint64_t q = 0, r = 0;
    Divide(Multiply(position, max), count, q, r);
    // r < count, so "2r against count" is "r against count - r", which cannot overflow.
    const uint64_t rest = count - r;
    if (r > rest || (r == rest && (q & 1)))
        ++q;
    return static_cast<uint32_t>(q);
}

} // namespace platform

int64_t RoundHalfEven(int64_t Num, int64_t Den)
{
    if (Den <= 0)
        return 0;
    const bool negative = Num < 0;
    const uint64_t n = negative ? uint64_t(-(Num + 1)) + 1 : uint64_t(Num);
    const uint64_t d = uint64_t(Den);
    uint64_t q = n / d;
    const uint64_t r = n % d;
    if (2 * r > d || (2 * r == d && (q & 1)))
        ++q;
    return negative ? -int64_t(q) : int64_t(q);
}
