// Helpers shared by the test programs.
#pragma once

#include <QString>
#include <QtTest>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// How much slower a build with a sanitizer runs, for the few generous bounds a test puts on time or
// memory (they catch work that grows out of all proportion, not a few per cent).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 6;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// True when no network interface other than loopback is up: the tests that open sockets run only
// inside the private namespace that scripts/test makes.
bool OnlyLoopbackIsUp();

// Bytes from "AA 55 05 00" or "AA5505".
std::vector<uint8_t> Bytes(const std::string& hex);
std::string Hex(const std::vector<uint8_t>& bytes);

// Pumps events for ms milliseconds.
void PumpFor(int ms);

// The process's resident size and its peak since the last ResetPeakResident, in KiB (Linux: VmRSS
// and VmHWM); -1 where the system does not tell.
long ResidentKiB();
long PeakResidentKiB();
void ResetPeakResident();

} // namespace testsupport

// Skips a socket test that would otherwise touch a real network.
#define REQUIRE_PRIVATE_NETWORK()                                                                  \
    do {                                                                                           \
        if (!testsupport::OnlyLoopbackIsUp())                                                      \
            QFAIL("refusing to open sockets: run the tests through scripts/test (private network " \
                  "namespace with only loopback)");                                                \
    } while (0)
