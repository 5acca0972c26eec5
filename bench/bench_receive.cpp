// The receive path of the controller link under a crafted datagram: 2048 bytes of frame markers,
// each claiming a 1024-byte body. What one such datagram costs to take apart, and how long an
// exchange that waits meanwhile can be kept from its answer (the hand-over lock it waits on).
#include "BenchCommon.h"
#include "BenchFigures.h"

#include "link/uCommunication.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace {

constexpr size_t kDatagramSize = 2048;
constexpr int kDatagrams = 3000;
constexpr int kLockProbes = 20000;

std::vector<uint8_t> CraftedDatagram()
{
    std::vector<uint8_t> d;
    while (d.size() < kDatagramSize)
        d.insert(d.end(), {0xAA, 0x55, 0x00, 0x04}); // body length 1024, little-endian
    d.resize(kDatagramSize);
    return d;
}

void Deliver(TCommunicator& Comm, const std::vector<uint8_t>& Datagram)
{
    Comm.HandleDatagram(Datagram.data(), Datagram.size(), "127.0.0.9", 8442, "127.0.0.1", 40000);
}

void ParseFigure()
{
    TCommunicator comm;
    const std::vector<uint8_t> crafted = CraftedDatagram();
    for (int i = 0; i < 100; ++i) // the sender's partial frame reaches its steady size
        Deliver(comm, crafted);
    const double start = NowMs();
    for (int i = 0; i < kDatagrams; ++i)
        Deliver(comm, crafted);
    const double us = (NowMs() - start) * 1000.0 / kDatagrams;
    Figure("crafted_datagram_us", us, 2, "none");
    Note("one sender, " + std::to_string(kDatagrams) + " datagrams of " + std::to_string(kDatagramSize) +
         " bytes of markers each claiming 1024 bytes, fed straight into the communicator's receive path");
}

// A second thread floods the receive path while this one takes the lock an exchange waits on, as
// the exchange does for every answer (the last-answer fields are read under it).
void LockFigure()
{
    TCommunicator comm;
    const std::vector<uint8_t> crafted = CraftedDatagram();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        while (!stop.load())
            Deliver(comm, crafted);
    });
    std::vector<double> waits;
    waits.reserve(kLockProbes);
    for (int i = 0; i < kLockProbes; ++i) {
        const double start = NowMs();
        (void)comm.LastIP();
        waits.push_back((NowMs() - start) * 1000.0);
        if (i % 64 == 0)
            std::this_thread::yield();
    }
    stop = true;
    flood.join();
    Figure("crafted_datagram_lock_wait_us_max", Percentile(waits, 100), 1, "none");
    Note("median " + std::to_string(Median(waits)) + " us, p99 " + std::to_string(Percentile(waits, 99)) +
         " us over " + std::to_string(kLockProbes) + " takes of the exchange's lock during the flood");
}

} // namespace

void ReceiveFigures()
{
    ParseFigure();
    LockFigure();
}

} // namespace bench
