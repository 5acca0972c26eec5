/*
 * Implements the shared test helpers: a check that only loopback interfaces are up, hex text to
 * bytes and back, a timed event pump, and readers of the process's resident and peak memory taken
 * from Linux /proc files.
 */
#include "TestSupport.h"

#include "platform/Platform.h"
#include "platform/os/OsNetAdapters.h"

#include <QFile>

namespace testsupport {

bool OnlyLoopbackIsUp()
{
    // Any adapter that is up and not loopback makes the answer false; an empty adapter list gives
    // true.
    for (const os::TNetAdapter& itf : os::ListNetAdapters()) {
        if (!itf.loopback && itf.up)
            return false;
    }
    return true;
}

std::vector<uint8_t> Bytes(const std::string& hex)
{
    std::vector<uint8_t> out;
    // high is -1 while no high nibble is pending; a trailing odd digit is dropped, so "ABC" gives
    // the single byte 0xAB.
    int high = -1;
    for (char c : hex) {
        int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        // Any other character, blanks included, is skipped, which is why "AA 55" and "AA55" give
        // the same bytes.
        if (d < 0)
            continue;
        if (high < 0)
            high = d;
        else {
            out.push_back(static_cast<uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    return out;
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    return platform::BytesToHexText(bytes.data(), bytes.size());
}

void PumpFor(int ms)
{
    const int64_t end = platform::TickCount() + ms;
    // Sleeps in 1 ms steps while processing messages so timers and queued events keep running; an
    // ms of zero or less returns at once.
    while (platform::TickCount() < end) {
        platform::ProcessMessages();
        platform::SleepMs(1);
    }
}

namespace {
long StatusKiB(const char* field)
{
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    return -1;
}
} // namespace

long ResidentKiB() { return StatusKiB("VmRSS:"); }
long PeakResidentKiB() { return StatusKiB("VmHWM:"); }

void ResetPeakResident()
{
    // Writing 5 to clear_refs sets the peak back to the current resident size.
    QFile f("/proc/self/clear_refs");
    // When the file cannot be opened, nothing is written and the peak stays as it was.
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

} // namespace testsupport
