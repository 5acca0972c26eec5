// An IPv4 address as dotted text, shared by both sides of the socket door. Written out by hand:
// every datagram received names its sender this way, and the C library's formatter costs a hundred
// times more than these few digits.
#pragma once

#include <string>

namespace os {

// Octets in network order (as they stand in an in_addr).
inline std::string DottedQuad(const unsigned char* Octets)
{
    char text[16];
    int n = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned v = Octets[i];
        if (v >= 100)
            text[n++] = char('0' + v / 100);
        if (v >= 10)
            text[n++] = char('0' + v / 10 % 10);
        text[n++] = char('0' + v % 10);
        if (i < 3)
            text[n++] = '.';
    }
    return std::string(text, size_t(n));
}

} // namespace os
