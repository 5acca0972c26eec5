// Discovery and the learned address against the virtual controllers, and the Ping round trip.
#include "TestSupport.h"
#include "link/uCommSettings.h"
#include "link/uCommunication.h"
#include "platform/Platform.h"
#include "sim/Simulator.h"

#include <algorithm>

namespace {
// Builds a controller configuration from only a NAD and an address; every other field keeps its
// default.
sim::SimControllerConfig Controller(uint32_t nad, const std::string& ip)
{
    sim::SimControllerConfig c;
    c.nad = nad;
    c.ip = ip;
    return c;
}
} // namespace

class TestDiscovery : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { REQUIRE_PRIVATE_NETWORK(); }

    // Connect has to find the address of the controller whose NAD was set, and a later NAD change
    // has to drop that address.
    void connectLearnsAddress()
    {
        sim::TSimulator simulator;
        simulator.AddController(Controller(5, "127.0.0.2"));
        simulator.AddController(Controller(12, "127.0.0.3"));
        QVERIFY(simulator.Start());
        TCommunicator comm;
        QVERIFY(comm.Open(""));
        comm.SetKorvoNAD(12);
        QVERIFY(comm.KorvoIP().empty());
        QVERIFY(comm.Connect()); // broadcast on the adapter's subnet, answered by NAD 12 only
        QCOMPARE(comm.KorvoIP(), std::string("127.0.0.3"));
        QVERIFY(comm.Ping());
        QCOMPARE(simulator.Controller(0).TotalRequests(), 0u); // NAD 5 ignored the broadcast
        // A new NAD clears the learned address, so the next Connect must discover again, and this
        // time NAD 5 answers.
        comm.SetKorvoNAD(5);
        QVERIFY(comm.KorvoIP().empty());
        comm.SetKorvoNAD(5);
        QVERIFY(comm.Connect());
        QCOMPARE(comm.KorvoIP(), std::string("127.0.0.2"));
    }

    // Discovery lists every controller that answers, whatever the current NAD, and leaves the
    // communicator's own settings as they were.
    void discoveryListsEveryAnswer()
    {
        sim::TSimulator simulator;
        simulator.AddController(Controller(5, "127.0.0.2"));
        simulator.AddController(Controller(12, "127.0.0.3"));
        // The largest 32-bit NAD shows that the NAD is reported as an unsigned decimal,
        // "4294967295".
        simulator.AddController(Controller(0xFFFFFFFFu, "127.0.0.4"));
        QVERIFY(simulator.Start());
        TCommunicator comm;
        QVERIFY(comm.Open(""));
        comm.SetKorvoNAD(7);
        comm.SetKorvoIP("127.0.0.9");
        comm.SetWaitTime(1234);
        comm.SetNoRetires(2);
        // The "stale" entry is there to show that the lists are replaced, not appended to: exactly
        // three entries must come back.
        std::vector<std::string> nads{"stale"}, ips;
        const int64_t start = platform::TickCount();
        QVERIFY(comm.DetectKorvos(&nads, &ips, 700));
        QVERIFY(platform::TickCount() - start >= 700); // listens for the whole time
        QCOMPARE(int(nads.size()), 3);
        QCOMPARE(int(ips.size()), 3);
        std::vector<std::pair<std::string, std::string>> found;
        for (size_t i = 0; i < nads.size(); ++i)
            found.emplace_back(nads[i], ips[i]);
        // The answers come in no fixed order, so the pairs are sorted as strings first: "12" sorts
        // before "4294967295", which sorts before "5".
        std::sort(found.begin(), found.end());
        QCOMPARE(found[0], std::make_pair(std::string("12"), std::string("127.0.0.3")));
        QCOMPARE(found[1], std::make_pair(std::string("4294967295"), std::string("127.0.0.4")));
        QCOMPARE(found[2], std::make_pair(std::string("5"), std::string("127.0.0.2")));
        // The NAD, address, wait time and retry count set before DetectKorvos must come out
        // unchanged.
        QCOMPARE(comm.KorvoNAD(), 7);
        QCOMPARE(comm.KorvoIP(), std::string("127.0.0.9"));
        QCOMPARE(comm.WaitTime(), 1234);
        QCOMPARE(comm.NoRetires(), 2);
    }

    // Controller 9 answers with error 12 after 300 ms, and discovery stops there instead of
    // listening for the full 3000 ms; only NAD 5's answer is listed.
    void errorAnswerEndsDiscoveryEarly()
    {
        sim::TSimulator simulator;
        auto bad = Controller(9, "127.0.0.2");
        bad.faults.fixedError = 12;
        bad.faults.answerDelayMs = 300;
        simulator.AddController(Controller(5, "127.0.0.3"));
        simulator.AddController(bad);
        QVERIFY(simulator.Start());
        TCommunicator comm;
        QVERIFY(comm.Open(""));
        std::vector<std::string> nads, ips;
        const int64_t start = platform::TickCount();
        QVERIFY(comm.DetectKorvos(&nads, &ips, 3000));
        // The 2500 ms bound leaves a margin below the 3000 ms listening time.
        QVERIFY(platform::TickCount() - start < 2500);
        QCOMPARE(nads, std::vector<std::string>{"5"});
    }

    // Only the success of each Ping is checked; the timings are just logged.
    void pingRoundTrip()
    {
        sim::TSimulator simulator;
        simulator.AddController(Controller(5, "127.0.0.2"));
        QVERIFY(simulator.Start());
        TCommunicator comm;
        QVERIFY(comm.Open(""));
        comm.SetKorvoNAD(5);
        QVERIFY(comm.Connect());
        std::vector<int64_t> micros;
        for (int i = 0; i < 200; ++i) {
            QElapsedTimer t;
            t.start();
            QVERIFY(comm.Ping());
            // Nanoseconds divided by 1000 give microseconds; of the 200 sorted samples, index 100
            // is the median and index 180 the 90th percentile.
            micros.push_back(t.nsecsElapsed() / 1000);
        }
        std::sort(micros.begin(), micros.end());
        qInfo("Ping round trip through the simulator: median %.3f ms, 90th percentile %.3f ms (goal: under 2 ms)",
              micros[micros.size() / 2] / 1000.0, micros[micros.size() * 9 / 10] / 1000.0);
    }
};

QTEST_GUILESS_MAIN(TestDiscovery)
#include "tst_link_discovery.moc"
