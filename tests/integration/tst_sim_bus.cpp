// The virtual module bus carries one frame at a time at its bit rate: frames take their time, the
// PC's frames and the modules' answers queue for the same bus, the wire trace shows what each
// module heard and sent, and the load figures follow the traffic. The PC's frames reach the bus
// through the controller over real UDP, packed into MBX_Messages with the program's own codec.
#include "TestSupport.h"
#include "link/uOBus.h"
#include "sim/SimCodec.h"
#include "sim/SimModules.h"
#include "sim/Simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace sim;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t cmdMBX = 128;
constexpr uint32_t kControllerNad = 5;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

SimCanFrame Frame(uint8_t code, uint32_t nad, std::vector<uint8_t> data = {})
{
    SimCanFrame f;
    f.id = SimFrameId(code, nad);
    f.len = uint8_t(data.size());
    std::copy(data.begin(), data.end(), f.data);
    return f;
}

// Information stream data from the PC: the modules hear it and do nothing, so it only fills the bus.
std::vector<SimCanFrame> Filler(uint32_t nad, int count)
{
    std::vector<SimCanFrame> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back(Frame(mbxcode::StreamInfo, nad, {uint8_t(i), 1, 2, 3, 4, 5, 6, 7}));
    return frames;
}

SimModuleConfig Module(uint32_t nad, bool bootLoader = false)
{
    SimModuleConfig c;
    c.nad = nad;
    c.serial = 1000 + nad;
    c.startInBootLoader = bootLoader;
    return c;
}

// The PC's end: sends MBX_Messages to the controller on 127.0.0.2 and waits for the answer.
class TMbxClient {
public:
    TMbxClient()
    {
        fFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ::bind(fFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
    ~TMbxClient() { ::close(fFd); }

    // True when the controller answered within 2 s.
    bool Exchange(const std::vector<SimCanFrame>& frames)
    {
        std::vector<uint8_t> packed;
        for (const auto& f : frames)
            PackCanFrame(f, packed);
        std::vector<uint8_t> args{uint8_t(packed.size()), uint8_t(packed.size() >> 8)};
        args.insert(args.end(), packed.begin(), packed.end());
        std::vector<uint8_t> request(obus::MaxRequestFrame, 0);
        std::copy(args.begin(), args.end(), request.begin());
        uint16_t len = uint16_t(args.size());
        if (!BuildFrame(obus::PCNAD, int32_t(kControllerNad), cmdMBX, TMessageDirection::md_REQ,
                        TMessageType::mt_COMMAND, request.data(), len, 0))
            return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(8442);
        inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
        ::sendto(fFd, request.data(), len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        pollfd p{fFd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0)
            return false;
        uint8_t answer[2048];
        return ::recv(fFd, answer, sizeof(answer), 0) > 0;
    }

private:
    int fFd = -1;
};

bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs * testsupport::kSanitizerSlowdown);
    while (!done()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<TSimWireEntry> Without(std::vector<TSimWireEntry> trace, bool announcements)
{
    std::erase_if(trace, [&](const TSimWireEntry& e) { return e.announcement == announcements; });
    return trace;
}

// On a bus that carries one frame at a time, each frame ends at least its own time after the one before.
void VerifyOneAtATime(const std::vector<TSimWireEntry>& trace, uint32_t bitRate)
{
    for (size_t i = 1; i < trace.size(); ++i) {
        const auto gap = trace[i].finished - trace[i - 1].finished;
        QVERIFY2(gap >= SimFrameTime(trace[i].frame.len, bitRate),
                 qPrintable(QString("entry %1 ends %2 ms after the one before").arg(i).arg(Ms(gap))));
    }
}

} // namespace

class TestSimBus : public QObject {
    Q_OBJECT

    std::unique_ptr<TSimulator> fSim;
    TSimModuleBus* fBus = nullptr;

    void StartSim(const std::vector<SimModuleConfig>& modules, uint32_t bitRate)
    {
        fSim = std::make_unique<TSimulator>();
        fSim->SetModuleBusFactory([this](const std::vector<SimModuleConfig>& m, uint32_t seed) {
            auto made = std::make_unique<TSimModuleBus>(m, seed);
            fBus = made.get();
            return made;
        });
        SimControllerConfig c;
        c.nad = kControllerNad;
        c.ip = "127.0.0.2";
        c.modules = modules;
        c.busBitRate = bitRate;
        if (!fSim->AddController(c))
            qFatal("controller not accepted");
        std::string error;
        if (!fSim->Start(&error))
            qFatal("simulator did not start: %s", error.c_str());
    }

    uint64_t Heard(int id) const { return fBus->Module(id)->framesReceived; }

private slots:
    void initTestCase() { REQUIRE_PRIVATE_NETWORK(); }
    void cleanup()
    {
        fSim.reset();
        fBus = nullptr;
    }

    // 50 frames of 8 bytes are 50 * 131 bits on the wire. The controller answers at once; the
    // module hears the last frame only when the bus has carried them all.
    void framesTakeTheirTime_data()
    {
        QTest::addColumn<uint>("bitRate");
        QTest::addColumn<int>("minMs");
        QTest::addColumn<int>("maxMs");
        QTest::newRow("100 kbit/s") << 100000u << 60 << 600;
        QTest::newRow("50 kbit/s") << 50000u << 125 << 800;
        QTest::newRow("no limit") << 0u << 0 << 60;
    }
    void framesTakeTheirTime()
    {
        QFETCH(uint, bitRate);
        QFETCH(int, minMs);
        QFETCH(int, maxMs);
        StartSim({Module(7)}, bitRate);
        fBus->SetWireTraceEnabled(true);
        QCOMPARE(fSim->BusLoad(0).bitRate, uint32_t(bitRate));
        const uint64_t before = Heard(0);
        TMbxClient pc;

        const auto sent = Clock::now();
        QVERIFY(pc.Exchange(Filler(7, 50)));
        const auto answered = Clock::now();
        QVERIFY(WaitFor([&] { return Heard(0) >= before + 50; }, 3000));
        const auto heard = Clock::now();

        const double ms = Ms(heard - sent);
        QVERIFY2(ms >= minMs && ms <= maxMs * testsupport::kSanitizerSlowdown, qPrintable(QString::number(ms)));
        const auto trace = Without(fBus->WireTrace(0), true);
        QCOMPARE(int(trace.size()), 50);
        QVERIFY(trace.front().handedOver >= sent);
        QVERIFY(Ms(trace.back().finished - trace.front().handedOver) >= minMs);
        if (bitRate != 0)
            QVERIFY2(answered < trace.back().finished, "the controller waited for the bus");
        VerifyOneAtATime(trace, bitRate);
    }

    // The module's answer is queued when it heard the request; the PC's frames handed over before
    // it go first.
    void answerWaitsBehindThePCsFrames()
    {
        StartSim({Module(7)}, SimDefaultBitRate);
        fBus->SetWireTraceEnabled(true);
        TMbxClient pc;
        std::vector<SimCanFrame> frames{Frame(mbxcode::StrendInfo, 7)};
        const auto filler = Filler(7, 40);
        frames.insert(frames.end(), filler.begin(), filler.end());
        QVERIFY(pc.Exchange(frames));
        QVERIFY(WaitFor([&] { return Without(fBus->WireTrace(0), true).size() >= 44; }, 3000));

        const auto trace = Without(fBus->WireTrace(0), true);
        QCOMPARE(int(trace.size()), 44);
        for (size_t i = 0; i < 41; ++i) {
            QVERIFY(trace[i].direction == TSimWireDirection::FromPC);
            QCOMPARE(trace[i].frame.id, frames[i].id);
        }
        const uint8_t answerCodes[] = {mbxcode::InfoMore, mbxcode::InfoMore, mbxcode::InfoLast};
        for (size_t i = 0; i < 3; ++i) {
            const TSimWireEntry& a = trace[41 + i];
            QVERIFY(a.direction == TSimWireDirection::ToPC);
            QCOMPARE(int(SimFrameCode(a.frame.id)), int(answerCodes[i]));
            QVERIFY2(a.handedOver < trace[40].finished, "the answer came after the PC's frames had gone");
        }
        VerifyOneAtATime(trace, SimDefaultBitRate);
    }

    // A long answer holds the bus; a frame the PC sends meanwhile waits for all of it.
    void pcFrameWaitsBehindAnAnswer()
    {
        StartSim({Module(7, true)}, SimDefaultBitRate);
        fBus->SetWireTraceEnabled(true);
        TMbxClient pc;
        QVERIFY(pc.Exchange({Frame(mbxcode::ReadCode, 7, {0x00, 0x00, 0x04, 0x00})})); // 1024 bytes: 128 frames
        QVERIFY(WaitFor([&] { return fBus->Module(0)->readRequests == 1; }, 2000));
        QVERIFY(pc.Exchange({Frame(mbxcode::StrendInfo, 7)}));
        QVERIFY(WaitFor([&] { return Without(fBus->WireTrace(0), true).size() >= 133; }, 3000));

        const auto trace = Without(fBus->WireTrace(0), true);
        QCOMPARE(int(trace.size()), 133); // request, 128 answer frames, request, 3 answer frames
        QCOMPARE(int(SimFrameCode(trace[0].frame.id)), int(mbxcode::ReadCode));
        for (size_t i = 1; i <= 128; ++i)
            QVERIFY(trace[i].direction == TSimWireDirection::ToPC);
        const TSimWireEntry& second = trace[129];
        QCOMPARE(int(SimFrameCode(second.frame.id)), int(mbxcode::StrendInfo));
        QVERIFY2(second.handedOver < trace[128].finished, "the PC's frame came after the answer had gone");
        VerifyOneAtATime(trace, SimDefaultBitRate);
    }

    // The trace is off until asked for; then it lists every frame of a block write as the module
    // on the wire saw it, and nothing of it at the other module.
    void wireTraceListsABlockWrite()
    {
        StartSim({Module(5, true), Module(6, true)}, SimDefaultBitRate);
        QVERIFY(WaitFor([&] { return fBus->QueuedForPC() >= 2; }, 2000)); // both have announced
        QVERIFY(fBus->WireTrace(0).empty() && fBus->WireTrace(1).empty());

        fBus->SetWireTraceEnabled(true);
        const std::vector<SimCanFrame> block{
            Frame(mbxcode::WriteCode, 6, {0x20, 0x00}),
            Frame(mbxcode::StreamData, 6, {1, 2, 3, 4, 5, 6, 7, 8}),
            Frame(mbxcode::StreamData, 6, {9, 10, 11, 12, 13, 14, 15, 16}),
            Frame(mbxcode::StrendData, 6, {17, 18, 19, 20}),
        };
        TMbxClient pc;
        const auto sent = Clock::now();
        for (const auto& f : block) // one frame per exchange, as the PC paces a block by default
            QVERIFY(pc.Exchange({f}));
        QVERIFY(WaitFor([&] { return Without(fBus->WireTrace(1), true).size() >= 5; }, 2000));

        const auto trace = Without(fBus->WireTrace(1), true);
        QCOMPARE(int(trace.size()), 5);
        auto previous = sent;
        for (size_t i = 0; i < trace.size(); ++i) {
            const TSimWireEntry& e = trace[i];
            QCOMPARE(e.moduleId, 1);
            const SimCanFrame expected = i < block.size() ? block[i] : Frame(mbxcode::DataLast, 6);
            QVERIFY(e.direction == (i < block.size() ? TSimWireDirection::FromPC : TSimWireDirection::ToPC));
            QCOMPARE(e.frame.id, expected.id);
            QCOMPARE(int(e.frame.len), int(expected.len));
            QCOMPARE(testsupport::Hex({e.frame.data, e.frame.data + e.frame.len}),
                     testsupport::Hex({expected.data, expected.data + expected.len}));
            QVERIFY(e.handedOver >= previous && e.finished > e.handedOver);
            previous = e.handedOver;
        }
        // The other module heard none of it; announcements show, marked as such.
        QVERIFY(WaitFor([&] { return !Without(fBus->WireTrace(0), false).empty(); }, 1500));
        for (const TSimWireEntry& e : fBus->WireTrace(0)) {
            QVERIFY(e.announcement && e.direction == TSimWireDirection::ToPC);
            QCOMPARE(e.frame.id, SimFrameId(mbxcode::Announce, 5));
        }

        fBus->ClearWireTrace();
        QVERIFY(fBus->WireTrace(1).size() <= 1); // at most an announcement that came just now
    }

    // A long run keeps the newest entries and no more than the cap.
    void wireTraceIsCapped()
    {
        TSimModuleBus bus({Module(7)}, 1);
        bus.SetBitRate(0);
        bus.SetWireTraceEnabled(true);
        const int rounds = int(SimWireTraceCap / SimMaxQueuedFrames) + 2;
        for (int r = 0; r < rounds; ++r) {
            std::vector<SimCanFrame> frames = Filler(7, int(SimMaxQueuedFrames));
            for (auto& f : frames)
                f.data[1] = uint8_t(r);
            const uint64_t before = bus.Module(0)->framesReceived;
            bus.DeliverFromPC(frames);
            QVERIFY(WaitFor([&] { return bus.Module(0)->framesReceived == before + frames.size(); }, 5000));
        }
        const auto trace = bus.WireTrace(0);
        QCOMPARE(trace.size(), SimWireTraceCap);
        const auto heard = Without(trace, true);
        QCOMPARE(int(heard.back().frame.data[0]), int(uint8_t(SimMaxQueuedFrames - 1)));
        QCOMPARE(int(heard.back().frame.data[1]), rounds - 1);
        QVERIFY(heard.front().frame.data[1] >= 1); // the first round is gone
    }

    // A transfer longer than the modules' announcement period: every frame reaches the module when
    // its transmission ends, not at the bus thread's next chance; load over the last second rises
    // while the PC keeps the bus busy and falls when it stops; the totals count every frame and, at
    // a bit rate, their time.
    void longTransferKeepsPaceAndLoadsTheBus()
    {
        StartSim({Module(7)}, 0);
        TMbxClient pc;
        const TSimBusLoad idle = fSim->BusLoad(0);
        QVERIFY(pc.Exchange(Filler(7, 75)));
        QVERIFY(WaitFor([&] { return fSim->BusLoad(0).framesFromPC >= idle.framesFromPC + 75; }, 2000));
        QVERIFY(fSim->BusLoad(0).busyTime.count() == 0); // no bit rate: frames take no time

        fSim->SetBitRate(SimDefaultBitRate);
        fBus->SetWireTraceEnabled(true);
        const TSimBusLoad start = fSim->BusLoad(0);
        QCOMPARE(start.bitRate, SimDefaultBitRate);
        QVERIFY2(start.lastSecond < 0.05, qPrintable(QString::number(start.lastSecond)));
        const uint64_t before = Heard(0);
        for (int i = 0; i < 8; ++i)
            QVERIFY(pc.Exchange(Filler(7, 75))); // 600 frames, about 0.79 s of bus time
        std::vector<Clock::time_point> heardAt; // when the module had heard 1, 2, ... of them
        double peak = 0;
        QVERIFY(WaitFor([&] {
            // Looked at first, then the time: whatever the module had heard by the look it had
            // heard by this time.
            const uint64_t heard = Heard(0) - before;
            const auto now = Clock::now();
            while (heardAt.size() < heard)
                heardAt.push_back(now);
            peak = std::max(peak, fSim->BusLoad(0).lastSecond);
            return heardAt.size() >= 600;
        }, 5000));

        const auto trace = Without(fBus->WireTrace(0), true);
        QCOMPARE(int(trace.size()), 600);
        double worst = 0;
        for (size_t i = 0; i < trace.size(); ++i) {
            QVERIFY2(heardAt[i] >= trace[i].finished, "a frame arrived before its transmission ended");
            worst = std::max(worst, Ms(heardAt[i] - trace[i].finished));
        }
        QVERIFY2(worst < 150 * testsupport::kSanitizerSlowdown, qPrintable(QString("%1 ms late").arg(worst)));

        const TSimBusLoad busy = fSim->BusLoad(0);
        QVERIFY2(peak >= 0.6 && peak <= 1.0, qPrintable(QString::number(peak)));
        QVERIFY(busy.framesCarried >= start.framesCarried + 600);
        const double busyMs = Ms(busy.busyTime - start.busyTime);
        QVERIFY2(busyMs >= 600 * 1.31 && busyMs < 1000, qPrintable(QString::number(busyMs)));

        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        const double after = fSim->BusLoad(0).lastSecond;
        QVERIFY2(after < 0.05, qPrintable(QString::number(after)));
    }
};

QTEST_GUILESS_MAIN(TestSimBus)
#include "tst_sim_bus.moc"
