// The controller link: the round trip of a Ping exchange, and the controller scan against its
// time-out (discovery listens for the whole time-out, so that is its floor).
#include "BenchCommon.h"
#include "BenchFigures.h"

#include "Fixtures.h"
#include "link/uCommSettings.h"
#include "link/uCommunication.h"
#include "sim/Simulator.h"

#include <cstdio>

namespace bench {

namespace {

constexpr int kPings = 1000;
constexpr int kScans = 3;

// Only the NAD and the address are set; everything else keeps SimControllerConfig's defaults.
sim::SimControllerConfig Controller(uint32_t Nad, const std::string& Ip)
{
    sim::SimControllerConfig c;
    c.nad = Nad;
    c.ip = Ip;
    return c;
}

void PingFigure()
{
    sim::TSimulator simulator;
    simulator.AddController(Controller(5, "127.0.0.2"));
    TCommunicator comm;
    if (!simulator.Start() || !comm.Open("")) {
        std::printf("ping: the simulator or the socket did not start\n");
        return;
    }
    comm.SetKorvoNAD(5);
    if (!comm.Connect()) {
        std::printf("ping: controller 5 did not answer\n");
        return;
    }
    std::vector<double> rtt;
    rtt.reserve(kPings);
    int failed = 0;
    for (int i = 0; i < kPings; ++i) {
        const double start = NowMs();
        // A failed ping still adds its time, so time-outs raise the percentiles instead of
        // vanishing from them.
        if (!comm.Ping())
            ++failed;
        rtt.push_back(NowMs() - start);
    }
    comm.Close();
    Figure("ping_rtt_ms_median", Median(rtt), 3, "goal < 0.3");
    Note("p90 " + std::to_string(Percentile(rtt, 90)) + " ms, p99 " + std::to_string(Percentile(rtt, 99)) +
         " ms over " + std::to_string(kPings) + " pings, " + std::to_string(failed) + " failed");
}

void ScanFigure()
{
    sim::TSimulator simulator;
    simulator.AddController(Controller(5, "127.0.0.2"));
    // A second controller at another address lets the note show whether a scan finds more than
    // one.
    simulator.AddController(Controller(7, "127.0.0.3"));
    if (!simulator.Start()) {
        std::printf("scan: the simulator did not start\n");
        return;
    }
    testsupport::TRecordingUser user;
    TWorkflowSession session(user);
    // Each scan's time is divided by this time-out, which is its floor: 1020 ms against 1000 ms
    // gives 1.02, the goal's limit.
    const int32_t scanMs = session.CommSettings().TimeoutKorvoScan;
    std::vector<double> ratios;
    int found = 0;
    for (int i = 0; i < kScans; ++i) {
        const double start = NowMs();
        // found keeps only the last scan's count.
        found = session.ScanKorvos();
        ratios.push_back((NowMs() - start) / scanMs);
    }
    Figure("scan_ratio", Median(ratios), 4, "goal <= 1.02");
    Note("median of " + std::to_string(kScans) + " controller scans of " + std::to_string(scanMs) +
         " ms, " + std::to_string(found) + " of 2 controllers found");
}

} // namespace

void LinkFigures()
{
    // Each figure starts and stops its own simulator, so the two share no state.
    PingFigure();
    ScanFigure();
}

} // namespace bench
