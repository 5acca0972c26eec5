// The module protocol through real UDP to the virtual controller and its virtual modules: the NAD
// list, waits, boot loader state, card information, verified block transfers with their frame
// layout, pacing, retries and cancel, and input that must stay bounded.
#include "TestSupport.h"
#include "link/uCommSettings.h"
#include "modulebus/uMBXBlockWriter.h"
#include "modulebus/uMBXComm.h"
#include "modulebus/uMBXStepLoop.h"
#include "platform/Exceptions.h"
#include "platform/Platform.h"
#include "sim/SimModules.h"
#include "sim/Simulator.h"

#include <QTimer>

#include <chrono>
#include <ctime>
#include <mutex>
#include <sys/resource.h>

Q_DECLARE_METATYPE(std::vector<uint8_t>)

namespace {

sim::SimModuleConfig Module(uint32_t nad, uint16_t cardId, uint32_t serial)
{
    sim::SimModuleConfig m;
    m.nad = nad;
    m.cardId = cardId;
    m.serial = serial;
    return m;
}

struct Rig {
    sim::TSimulator simulator;
    sim::TSimController* controller = nullptr;
    TMBXCommunicator mbx;

    bool Start(std::vector<sim::SimModuleConfig> modules, sim::SimFaults faults = {})
    {
        sim::SimControllerConfig c;
        c.nad = 5;
        c.ip = "127.0.0.2";
        c.modules = std::move(modules);
        c.faults = faults;
        controller = simulator.AddController(c);
        if (!controller || !simulator.Start())
            return false;
        TCommunicator& comm = mbx.OBusMBXTunneller().Comm();
        if (!comm.Open(""))
            return false;
        comm.SetKorvoNAD(5);
        return mbx.Connect();
    }
    sim::TSimModuleBus& Bus() { return *dynamic_cast<sim::TSimModuleBus*>(controller->ModuleBus()); }
    // Addresses the module and starts its boot loader.
    bool Boot(uint32_t nad)
    {
        mbx.SetNAD(int32_t(nad));
        return mbx.MBX_StartBoot() && QTest::qWaitFor([&] { return Bus().Module(ModuleId(nad))->bootLoaderActive; }, 3000);
    }
    // The most CAN frames one MBX_Messages request carried since the counters were reset.
    size_t MostFramesPerRequest() const
    {
        const auto counts = controller->MbxFramesPerRequest();
        return counts.empty() ? 0 : counts.rbegin()->first;
    }
    int ModuleId(uint32_t nad)
    {
        auto ids = Bus().ModulesAtNAD(nad);
        return ids.empty() ? -1 : ids.front();
    }
};

double ProcessCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = uint8_t(seed + i * 13 + (i >> 8));
    return v;
}

} // namespace

class TestProtocol : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { REQUIRE_PRIVATE_NETWORK(); }

    void nadListFillsAndExpires()
    {
        Rig rig;
        auto old = Module(9, 107, 3);
        old.startInBootLoader = true;
        QVERIFY(rig.Start({Module(3, 29, 1), Module(4, 35, 2), old}));
        testsupport::PumpFor(2600);
        TNADList& list = rig.mbx.NADList();
        QCOMPARE(list.Count(), 3);
        for (auto [nad, card] : {std::pair{3, 29}, {4, 35}, {9, 107}}) {
            TNADEntry* e = list.GetByNAD(nad);
            QVERIFY(e);
            QCOMPARE(e->CardID(), card);
            QVERIFY2(e->MsgCount() >= 3 && e->MsgCount() <= 7, qPrintable(QString::number(e->MsgCount())));
        }
        QVERIFY(list.GetByNAD(9)->BootLoaderActive());
        QVERIFY(!list.GetByNAD(3)->BootLoaderActive());

        // Idle cost of being connected: the 1 ms collection and the 10 ms poll.
        const double cpu0 = ProcessCpuSeconds();
        const int64_t t0 = platform::TickCount();
        rig.Bus().RemoveModule(rig.ModuleId(4));
        testsupport::PumpFor(11000);
        const double perSecond = (ProcessCpuSeconds() - cpu0) / ((platform::TickCount() - t0) / 1000.0);
        qInfo("CPU time while connected and idle (client and in-process simulator): %.1f ms per second",
              perSecond * 1000);
        QVERIFY(!list.GetByNAD(4));
        QVERIFY(list.GetByNAD(3));
        rig.mbx.Disconnect();
    }

    // Once the bus falls silent no frame wakes the collection, yet an entry still goes when it is
    // more than 10 s old, and not before.
    void nadListEmptiesOnASilentBus()
    {
        Rig rig;
        QVERIFY(rig.Start({Module(3, 29, 1)}));
        QVERIFY(QTest::qWaitFor([&] { return rig.mbx.NADList().GetByNAD(3) != nullptr; }, 3000));
        QVERIFY(rig.Bus().RemoveModule(rig.ModuleId(3)));
        testsupport::PumpFor(8000);
        QVERIFY(rig.mbx.NADList().GetByNAD(3));
        QVERIFY(QTest::qWaitFor([&] { return rig.mbx.NADList().GetByNAD(3) == nullptr; }, 5000));
        rig.mbx.Disconnect();
    }

    void waitsAndBootLoaderState()
    {
        Rig rig;
        QVERIFY(rig.Start({Module(3, 29, 1), Module(4, 35, 2)}));
        rig.mbx.SetNAD(3);
        // A wait with time-out 0 drains the queue at least once and fails.
        rig.mbx.SetCommSettings({.TimeoutMBXSend = 0});
        uint8_t data[8];
        int size = -1;
        QVERIFY(!rig.mbx.WaitForMBXCommand(mbx::DataLast, data, size));
        QCOMPARE(size, -1);
        QVERIFY(rig.mbx.TimerEnabled());
        rig.mbx.SetCommSettings({.TimeoutMBXSend = 500});

        // Card information while module 4 keeps announcing: the foreign frames are dropped.
        testsupport::PumpFor(700);
        uint8_t info[24];
        QVERIFY(rig.mbx.CardInfo(info));
        QCOMPARE(info[0] * 256 + info[1], 29);

        QVERIFY(!rig.mbx.BootLoaderActive());
        QVERIFY(rig.mbx.MBX_StartBoot());
        QTRY_VERIFY_WITH_TIMEOUT(rig.mbx.BootLoaderActive(), 3000);
        QVERIFY(rig.mbx.MBX_ExitBoot());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.mbx.BootLoaderActive(), 3000);
        rig.mbx.Disconnect();
    }

    void cardInfoNeedsExactly24Bytes_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::newRow("23") << 23;
        QTest::newRow("24") << 24;
        QTest::newRow("25") << 25;
    }
    void cardInfoNeedsExactly24Bytes()
    {
        QFETCH(int, bytes);
        // A module bus that answers the card information request with a stream of the given length.
        struct InfoBus : sim::ISimModuleBus {
            std::mutex lock;
            // The first answer with frames after a connect is dropped by the tunnel: give it one.
            std::vector<sim::SimCanFrame> out = std::vector<sim::SimCanFrame>(1);
            int length = 24;
            void DeliverFromPC(const std::vector<sim::SimCanFrame>& frames) override
            {
                std::lock_guard<std::mutex> g(lock);
                for (const auto& f : frames) {
                    if (f.id != 0x16000000u + 3)
                        continue;
                    for (int sent = 0; sent < length; sent += 8) {
                        sim::SimCanFrame a;
                        const bool last = sent + 8 >= length;
                        a.id = (last ? 0x17000000u : 0x15000000u) + 3;
                        a.len = uint8_t(std::min(8, length - sent));
                        for (int i = 0; i < a.len; ++i)
                            a.data[i] = uint8_t(sent + i);
                        out.push_back(a);
                    }
                }
            }
            std::vector<sim::SimCanFrame> TakeForPC(int) override
            {
                std::lock_guard<std::mutex> g(lock);
                return std::exchange(out, {});
            }
        };
        sim::TSimulator simulator;
        simulator.SetModuleBusFactory([bytes](const std::vector<sim::SimModuleConfig>&, uint32_t) {
            auto bus = std::make_unique<InfoBus>();
            bus->length = bytes;
            return bus;
        });
        sim::SimControllerConfig c;
        c.ip = "127.0.0.2";
        QVERIFY(simulator.AddController(c));
        QVERIFY(simulator.Start());
        TMBXCommunicator mbx;
        QVERIFY(mbx.OBusMBXTunneller().Comm().Open(""));
        mbx.OBusMBXTunneller().Comm().SetKorvoNAD(5);
        QVERIFY(mbx.Connect());
        mbx.SetNAD(3);
        testsupport::PumpFor(100);
        uint8_t info[24];
        std::fill(std::begin(info), std::end(info), 0xEE);
        QCOMPARE(mbx.CardInfo(info), bytes == 24);
        if (bytes == 24)
            QCOMPARE(int(info[23]), 23);
        else
            QVERIFY(std::all_of(std::begin(info), std::end(info), [](uint8_t b) { return b == 0; }));
    }

    void imageWrittenAndReadBack()
    {
        Rig rig;
        auto m = Module(3, 29, 1);
        std::string text(300, 'c');
        m.config.assign(text.begin(), text.end());
        QVERIFY(rig.Start({m}));
        rig.mbx.SetNAD(3);
        QVERIFY(rig.mbx.MBX_StartBoot());
        std::vector<uint32_t> progress;
        rig.mbx.SetOnProgress([&](uint32_t p, uint32_t max, bool&) {
            progress.push_back(p);
            QCOMPARE(max, 1000u);
        });
        TMemoryStream image(Pattern(1000, 7));
        bool canceled = true;
        QVERIFY(rig.mbx.SendCode(&image, 0x2000, canceled));
        QVERIFY(!canceled);
        QCOMPARE(int(progress.size()), 9); // before the first block, then after each of the 8
        QCOMPARE(progress.front(), 0u);
        QCOMPARE(progress.back(), 1000u);
        const int id = rig.ModuleId(3);
        QCOMPARE(rig.Bus().ReadMemory(id, 0x2000, 1000), Pattern(1000, 7));

        rig.mbx.SetOnProgress(nullptr);
        auto back = rig.mbx.ReadCode(0x2000, 200, canceled);
        QVERIFY(back);
        QCOMPARE(std::vector<uint8_t>(back->Bytes()), Pattern(200, 7));

        auto config = rig.mbx.ReadCode(0xC000, 0, canceled);
        QVERIFY(config);
        QCOMPARE(std::string(config->Bytes().begin(), config->Bytes().end()), text);

        // No zero byte up to 0xFFFF: the read stops at the end of the address space instead of
        // wrapping into the firmware, and gives nothing.
        QVERIFY(rig.Bus().WriteMemory(id, 0, std::vector<uint8_t>(0x10000, 0x41)));
        const uint64_t readsBefore = rig.Bus().Module(id)->readRequests;
        auto none = rig.mbx.ReadCode(0xFF80, 0, canceled);
        QVERIFY(!none);
        QVERIFY(!canceled);
        QCOMPARE(rig.mbx.ReadCodeEnd(), TReadCodeEnd::rcNoZeroByte);
        QCOMPARE(rig.Bus().Module(id)->readRequests - readsBefore, uint64_t(2)); // one block, read twice
        // A sized read still wraps (a block address past 0xFFFF starts again at 0).
        QVERIFY(rig.Bus().WriteMemory(id, 0, Pattern(64, 1)));
        auto wrapped = rig.mbx.ReadCode(0xFFE0, 64, canceled);
        QVERIFY(wrapped);
        QCOMPARE(rig.mbx.ReadCodeEnd(), TReadCodeEnd::rcDone);
        QCOMPARE(std::vector<uint8_t>(wrapped->Bytes()).size(), size_t(64));
        rig.mbx.Disconnect();
    }

    // Every block is verified, so lost requests and answers cost retries, never a wrong byte. With
    // one frame per exchange a block needs 17 exchanges to arrive whole, so it tolerates less loss
    // than the fast form, which sends it in two.
    void lossyLinkStillVerifies_data()
    {
        QTest::addColumn<bool>("fast");
        QTest::addColumn<int>("lossPercent");
        QTest::newRow("one frame per exchange, 2 %") << false << 2;
        QTest::newRow("fast block transfer, 10 %") << true << 10;
    }
    void lossyLinkStillVerifies()
    {
        QFETCH(bool, fast);
        QFETCH(int, lossPercent);
        Rig rig;
        sim::SimFaults faults;
        QVERIFY(rig.Start({Module(3, 29, 1)}));
        rig.mbx.SetFastBlockTransfer(fast);
        rig.mbx.SetNAD(3);
        QVERIFY(rig.mbx.MBX_StartBoot());
        QTRY_VERIFY_WITH_TIMEOUT(rig.mbx.BootLoaderActive(), 3000);
        faults.lostRequestPercent = lossPercent;
        faults.lostAnswerPercent = lossPercent;
        rig.controller->SetFaults(faults);
        TMemoryStream image(Pattern(2048, 3));
        bool canceled = false;
        QVERIFY(rig.mbx.SendCode(&image, 0, canceled));
        QCOMPARE(rig.Bus().ReadMemory(rig.ModuleId(3), 0, 2048), Pattern(2048, 3));

        rig.mbx.SetCommSettings({.MaxRetryMBX = 0});
        faults.lostRequestPercent = 30;
        faults.lostAnswerPercent = 30;
        rig.controller->SetFaults(faults);
        TMemoryStream other(Pattern(2048, 99));
        QVERIFY(!rig.mbx.SendCode(&other, 0, canceled));
        QVERIFY(!canceled);
        rig.mbx.Disconnect();
    }

    // By default every frame of a block travels in a controller exchange of its own, as the module
    // boot loaders expect; fast block transfer puts the address frame and the data frames before the
    // last into one exchange. Either way the module sees the same frames in the same order.
    void blockPacing_data()
    {
        QTest::addColumn<bool>("fast");
        QTest::addColumn<int>("mostFrames");
        QTest::newRow("one frame per exchange") << false << 1;
        QTest::newRow("fast block transfer") << true << 16; // address frame and 15 data frames
    }
    void blockPacing()
    {
        QFETCH(bool, fast);
        QFETCH(int, mostFrames);
        Rig rig;
        QVERIFY(rig.Start({Module(3, 29, 1)}));
        QVERIFY(rig.Boot(3));
        QVERIFY(!rig.mbx.FastBlockTransfer());
        rig.mbx.SetFastBlockTransfer(fast);
        rig.controller->ResetCounters();
        const auto data = Pattern(128, 11);
        QVERIFY(rig.mbx.SendCodeMax128ByteBlock(0x2000, data.data(), 128));
        QCOMPARE(int(rig.MostFramesPerRequest()), mostFrames);
        const auto layouts = rig.Bus().BlockLayouts(rig.ModuleId(3));
        QCOMPARE(layouts.size(), size_t(1));
        QVERIFY(layouts[0].stored);
        QCOMPARE(layouts[0].frameLengths, std::vector<uint8_t>(16, 8));
        QCOMPARE(rig.Bus().ReadMemory(rig.ModuleId(3), 0x2000, 128), data);
        rig.mbx.Disconnect();
    }

    // No failure leaves the tunnel holding its exchanges: an exception in the middle of a fast block
    // ends the hold, and so does a new connection.
    void holdNeverOutlivesItsBlock()
    {
        Rig rig;
        QVERIFY(rig.Start({Module(3, 29, 1)}));
        rig.mbx.SetFastBlockTransfer(true);
        rig.mbx.SetNAD(mbx::MaxNAD + 1);
        const uint8_t data[16] = {};
        QVERIFY_THROWS_EXCEPTION(EKorvoError, rig.mbx.SendCodeMax128ByteBlock(0x2000, data, 16));
        QVERIFY(!rig.mbx.OBusMBXTunneller().Held());

        rig.mbx.OBusMBXTunneller().SetHold(true);
        QVERIFY(rig.mbx.Connect());
        QVERIFY(!rig.mbx.OBusMBXTunneller().Held());
        QVERIFY(rig.Boot(3)); // frames flow again
        rig.mbx.Disconnect();
    }

    // The layout the module's boot loader checks strictly: address frame, 8-byte frames with more to
    // follow, one last frame of the rest.
    void blockLayouts_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<std::vector<uint8_t>>("frames");
        QTest::newRow("128 bytes") << 128 << std::vector<uint8_t>(16, 8);
        QTest::newRow("9 bytes") << 9 << std::vector<uint8_t>{8, 1};
        QTest::newRow("8 bytes") << 8 << std::vector<uint8_t>{8};
    }
    void blockLayouts()
    {
        QFETCH(int, size);
        QFETCH(std::vector<uint8_t>, frames);
        Rig rig;
        QVERIFY(rig.Start({Module(3, 29, 1)}));
        QVERIFY(rig.Boot(3));
        TMemoryStream image(Pattern(size_t(size), uint8_t(size)));
        bool canceled = false;
        QVERIFY(rig.mbx.SendCode(&image, 0x3000, canceled));
        const int id = rig.ModuleId(3);
        const auto layouts = rig.Bus().BlockLayouts(id);
        QCOMPARE(layouts.size(), size_t(1));
        QCOMPARE(layouts[0].address, uint16_t(0x3000));
        QCOMPARE(layouts[0].frameLengths, frames);
        QVERIFY(layouts[0].stored);
        QCOMPARE(rig.Bus().Module(id)->layoutErrors, uint64_t(0));
        QCOMPARE(rig.Bus().Module(id)->readRequests, uint64_t(1));
        QCOMPARE(rig.Bus().ReadMemory(id, 0x3000, uint32_t(size)), Pattern(size_t(size), uint8_t(size)));
        rig.mbx.Disconnect();
    }

    // A block stored wrong is found by the read-back and written again.
    void verifyMismatchThenRetry()
    {
        Rig rig;
        QVERIFY(rig.Start({Module(3, 29, 1)}));
        QVERIFY(rig.Boot(3));
        const int id = rig.ModuleId(3);
        sim::SimModuleFaults faults;
        faults.corruptWrites = 1;
        QVERIFY(rig.Bus().SetModuleFaults(id, faults));
        TMemoryStream image(Pattern(200, 9));
        bool canceled = false;
        QVERIFY(rig.mbx.SendCode(&image, 0x1000, canceled));
        QCOMPARE(rig.Bus().ReadMemory(id, 0x1000, 200), Pattern(200, 9));
        QCOMPARE(rig.Bus().Module(id)->blocksWritten, uint64_t(3)); // the first block twice
        QCOMPARE(rig.Bus().Module(id)->readRequests, uint64_t(3));
        rig.mbx.Disconnect();
    }

    // A retry count R: at most R + 1 sends, R + 1 read-backs and R + 1 verify passes per block.
    void attemptCounts_data()
    {
        QTest::addColumn<int>("retries");
        QTest::addColumn<int>("fault"); // 0 stored wrong, 1 never acknowledged, 2 never read back
        QTest::addColumn<int>("writes");
        QTest::addColumn<int>("reads");
        QTest::newRow("stored wrong, R 0") << 0 << 0 << 1 << 1;
        QTest::newRow("stored wrong, R 2") << 2 << 0 << 3 << 3;
        QTest::newRow("no acknowledgement, R 0") << 0 << 1 << 1 << 0;
        QTest::newRow("no acknowledgement, R 2") << 2 << 1 << 3 << 0;
        QTest::newRow("no read-back, R 0") << 0 << 2 << 1 << 1;
        QTest::newRow("no read-back, R 2") << 2 << 2 << 1 << 3;
    }
    void attemptCounts()
    {
        QFETCH(int, retries);
        QFETCH(int, fault);
        QFETCH(int, writes);
        QFETCH(int, reads);
        Rig rig;
        QVERIFY(rig.Start({Module(3, 29, 1)}));
        QVERIFY(rig.Boot(3));
        const int id = rig.ModuleId(3);
        sim::SimModuleFaults faults;
        (fault == 0 ? faults.corruptWrites : fault == 1 ? faults.silentWrites : faults.silentReads) = -1;
        QVERIFY(rig.Bus().SetModuleFaults(id, faults));
        rig.mbx.SetCommSettings({.TimeoutMBXSend = 150, .MaxRetryMBX = retries});
        TMemoryStream image(Pattern(8, 1));
        bool canceled = false;
        QVERIFY(!rig.mbx.SendCode(&image, 0x1000, canceled));
        QVERIFY(!canceled);
        QCOMPARE(int(rig.Bus().Module(id)->writeRequests), writes);
        QCOMPARE(int(rig.Bus().Module(id)->readRequests), reads);
        rig.mbx.Disconnect();
    }

    // A failing block is retried, but the user can stop it between two attempts; a cancel already
    // pressed when a write begins stops it before its first block.
    void cancelBetweenAttempts_data()
    {
        QTest::addColumn<bool>("write");
        QTest::addColumn<bool>("fromTheStart");
        QTest::addColumn<int>("requests");
        QTest::newRow("write") << true << false << 1;
        QTest::newRow("read") << false << false << 1;
        QTest::newRow("write, cancelled before it began") << true << true << 0;
    }
    void cancelBetweenAttempts()
    {
        QFETCH(bool, write);
        QFETCH(bool, fromTheStart);
        QFETCH(int, requests);
        Rig rig;
        QVERIFY(rig.Start({Module(3, 29, 1)}));
        QVERIFY(rig.Boot(3));
        const int id = rig.ModuleId(3);
        sim::SimModuleFaults faults;
        (write ? faults.silentWrites : faults.silentReads) = -1;
        QVERIFY(rig.Bus().SetModuleFaults(id, faults));
        rig.mbx.SetCommSettings({.TimeoutMBXSend = 150});
        const auto heard = [&] { return rig.Bus().Module(id)->writeRequests + rig.Bus().Module(id)->readRequests; };
        rig.mbx.SetOnProgress([&](uint32_t, uint32_t, bool& cancel) { cancel = fromTheStart || heard() > 0; });
        bool canceled = false;
        if (write) {
            TMemoryStream image(Pattern(8, 1));
            QVERIFY(!rig.mbx.SendCode(&image, 0x1000, canceled));
        } else {
            QVERIFY(!rig.mbx.ReadCode(0x1000, 100, canceled));
            QCOMPARE(rig.mbx.ReadCodeEnd(), TReadCodeEnd::rcCancelled);
        }
        QCOMPARE(heard(), uint64_t(requests));
        QVERIFY(canceled);
        rig.mbx.Disconnect();
    }

    // After a read that failed, the next request waits until the module has been quiet for a while:
    // frames still coming from it (here ones the read does not take) hold the retry back, whatever
    // the background collection does meanwhile.
    void retryWaitsUntilTheModuleIsQuiet()
    {
        using Clock = std::chrono::steady_clock;
        // Answers the first read request with nothing but a trickle of other frames from the module
        // for 700 ms, every later one with its data.
        struct TrickleBus : sim::ISimModuleBus {
            std::mutex lock;
            std::vector<std::pair<Clock::time_point, sim::SimCanFrame>> due;
            std::vector<sim::SimCanFrame> out = std::vector<sim::SimCanFrame>(1); // dropped after connect
            std::vector<Clock::time_point> requests;
            Clock::time_point trickleEnd{};
            void DeliverFromPC(const std::vector<sim::SimCanFrame>& frames) override
            {
                std::lock_guard<std::mutex> g(lock);
                for (const auto& f : frames) {
                    if (f.id != 0x18800000u + 3)
                        continue;
                    const Clock::time_point now = Clock::now();
                    requests.push_back(now);
                    if (requests.size() == 1) {
                        for (int ms = 0; ms <= 700; ms += 10) {
                            sim::SimCanFrame other;
                            other.id = 0x15000000u + 3; // information stream: no answer to a read
                            other.len = 1;
                            due.emplace_back(now + std::chrono::milliseconds(ms), other);
                        }
                        trickleEnd = now + std::chrono::milliseconds(700);
                        continue;
                    }
                    for (int sent = 0; sent < 16; sent += 8) {
                        sim::SimCanFrame a;
                        a.id = (sent + 8 >= 16 ? 0x17600000u : 0x15600000u) + 3;
                        a.len = 8;
                        out.push_back(a);
                    }
                }
            }
            std::vector<sim::SimCanFrame> TakeForPC(int) override
            {
                std::lock_guard<std::mutex> g(lock);
                const Clock::time_point now = Clock::now();
                while (!due.empty() && due.front().first <= now) {
                    out.push_back(due.front().second);
                    due.erase(due.begin());
                }
                return std::exchange(out, {});
            }
        };
        TrickleBus* bus = nullptr;
        sim::TSimulator simulator;
        simulator.SetModuleBusFactory([&bus](const std::vector<sim::SimModuleConfig>&, uint32_t) {
            auto b = std::make_unique<TrickleBus>();
            bus = b.get();
            return b;
        });
        sim::SimControllerConfig c;
        c.ip = "127.0.0.2";
        QVERIFY(simulator.AddController(c));
        QVERIFY(simulator.Start());
        TMBXCommunicator mbx;
        QVERIFY(mbx.OBusMBXTunneller().Comm().Open(""));
        mbx.OBusMBXTunneller().Comm().SetKorvoNAD(5);
        QVERIFY(mbx.Connect());
        mbx.SetNAD(3);
        testsupport::PumpFor(100);
        // The first read gives up at about 400 ms, the quiet wait at 800 ms.
        mbx.SetCommSettings({.TimeoutMBXSend = 400});
        // Whether the background collection runs, sampled from inside the waits' event processing.
        std::vector<std::pair<Clock::time_point, bool>> collecting;
        QTimer probe;
        probe.setInterval(2);
        connect(&probe, &QTimer::timeout, [&] { collecting.emplace_back(Clock::now(), mbx.TimerEnabled()); });
        probe.start();
        bool canceled = false;
        QVERIFY(mbx.ReadCode(0x1000, 16, canceled));
        probe.stop();
        mbx.Disconnect();
        std::lock_guard<std::mutex> g(bus->lock);
        QVERIFY(bus->requests.size() >= 2);
        const auto early = std::chrono::duration_cast<std::chrono::milliseconds>(bus->trickleEnd - bus->requests[1]);
        QVERIFY2(bus->requests[1] >= bus->trickleEnd, qPrintable(QString("%1 ms early").arg(early.count())));
        // Between the failed read's end and the next request the collection stayed off.
        const Clock::time_point from = bus->requests[0] + std::chrono::milliseconds(430);
        const Clock::time_point to = bus->requests[1] - std::chrono::milliseconds(15);
        int sampled = 0;
        for (const auto& [at, on] : collecting)
            if (at > from && at < to) {
                ++sampled;
                QVERIFY2(!on, "the collection ran during the quiet wait");
            }
        QVERIFY2(sampled >= 20, QByteArray::number(sampled));
    }

    // A late or repeated answer to an earlier read arrives after the next request: a read-back must
    // not take it for the block asked for.
    void staleAnswerIsNotTakenForTheBlock()
    {
        Rig rig;
        QVERIFY(rig.Start({Module(3, 29, 1)}));
        QVERIFY(rig.Boot(3));
        const int id = rig.ModuleId(3);
        QVERIFY(rig.Bus().WriteMemory(id, 0x3000, Pattern(128, 50)));
        QVERIFY(rig.Bus().WriteMemory(id, 0x1000, Pattern(256, 60)));
        bool canceled = false;
        auto first = rig.mbx.ReadCode(0x3000, 128, canceled);
        QVERIFY(first);
        sim::SimModuleFaults faults;
        faults.staleReads = 1;
        QVERIFY(rig.Bus().SetModuleFaults(id, faults));
        auto back = rig.mbx.ReadCode(0x1000, 256, canceled);
        QVERIFY(back);
        QCOMPARE(std::vector<uint8_t>(back->Bytes()), Pattern(256, 60));
        rig.mbx.Disconnect();
    }

    // A block is left as it is only on proof. Two neighbouring blocks of 0xFF padding, the second
    // different in the module: a stale answer (the previous read's, repeated) looks like the first
    // block, and the first block's own answer, arriving late, looks like the second. Whatever the
    // answers do, the module ends holding the image.
    void skipIdenticalNeedsProof_data()
    {
        QTest::addColumn<int>("staleReads");
        QTest::addColumn<int>("lateReads");
        QTest::addColumn<int>("skipped"); // -1: the first block may be skipped or written
        QTest::newRow("clean answers") << 0 << 0 << 1;
        QTest::newRow("one stale answer") << 1 << 0 << -1;
        QTest::newRow("every answer stale") << -1 << 0 << 0;
        QTest::newRow("answers one request late") << 0 << 2 << 1;
    }
    void skipIdenticalNeedsProof()
    {
        QFETCH(int, staleReads);
        QFETCH(int, lateReads);
        QFETCH(int, skipped);
        Rig rig;
        QVERIFY(rig.Start({Module(3, 29, 1)}));
        QVERIFY(rig.Boot(3));
        const int id = rig.ModuleId(3);
        const std::vector<uint8_t> padding(256, 0xFF);
        QVERIFY(rig.Bus().WriteMemory(id, 0x1000, std::vector<uint8_t>(128, 0xFF)));
        QVERIFY(rig.Bus().WriteMemory(id, 0x1080, Pattern(128, 9)));
        QVERIFY(rig.Bus().WriteMemory(id, 0x2000, std::vector<uint8_t>(128, 0xFF)));
        bool canceled = false;
        QVERIFY(rig.mbx.ReadCode(0x2000, 128, canceled)); // the answer a stale read repeats
        sim::SimModuleFaults faults;
        faults.staleReads = staleReads;
        faults.lateReads = lateReads;
        QVERIFY(rig.Bus().SetModuleFaults(id, faults));

        TMBXBlockWriter::TOptions options = TMBXBlockWriter::Standard(rig.mbx);
        options.SkipIdentical = true;
        TMBXBlockWriter writer(rig.mbx, 3, padding, 0x1000, options);
        TMBXStepLoop loop(rig.mbx);
        loop.Add(&writer);
        loop.RunUntilDone(writer);
        QVERIFY(writer.Ok());
        QCOMPARE(rig.Bus().ReadMemory(id, 0x1000, 256), padding);
        if (skipped >= 0)
            QCOMPARE(writer.BlocksSkipped(), skipped);
        QVERIFY(writer.BlocksSkipped() <= 1); // the second block differs: it is always written
        QCOMPARE(writer.BlocksWritten(), 2 - writer.BlocksSkipped());
        rig.mbx.Disconnect();
    }

    // A module that keeps sending "more to follow" frames: the stream is given up once it carries
    // more than there is room for, instead of being read for as long as the frames come.
    void endlessStreamIsCut()
    {
        struct EndlessBus : sim::ISimModuleBus {
            std::mutex lock;
            std::vector<sim::SimCanFrame> out = std::vector<sim::SimCanFrame>(1); // dropped after connect
            void DeliverFromPC(const std::vector<sim::SimCanFrame>& frames) override
            {
                std::lock_guard<std::mutex> g(lock);
                for (const auto& f : frames)
                    if (f.id == 0x16000000u + 3)
                        for (int i = 0; i < 2000; ++i) {
                            sim::SimCanFrame a;
                            a.id = 0x15000000u + 3;
                            a.len = 8;
                            out.push_back(a);
                        }
            }
            std::vector<sim::SimCanFrame> TakeForPC(int maxPackedBytes) override
            {
                std::lock_guard<std::mutex> g(lock);
                const size_t n = std::min(out.size(), size_t(maxPackedBytes / 13));
                std::vector<sim::SimCanFrame> taken(out.begin(), out.begin() + long(n));
                out.erase(out.begin(), out.begin() + long(n));
                return taken;
            }
        };
        sim::TSimulator simulator;
        simulator.SetModuleBusFactory([](const std::vector<sim::SimModuleConfig>&, uint32_t) {
            return std::make_unique<EndlessBus>();
        });
        sim::SimControllerConfig c;
        c.ip = "127.0.0.2";
        QVERIFY(simulator.AddController(c));
        QVERIFY(simulator.Start());
        TMBXCommunicator mbx;
        QVERIFY(mbx.OBusMBXTunneller().Comm().Open(""));
        mbx.OBusMBXTunneller().Comm().SetKorvoNAD(5);
        QVERIFY(mbx.Connect());
        mbx.SetNAD(3);
        testsupport::PumpFor(100);
        mbx.SetMsgCounter(0);
        uint8_t info[24];
        QVERIFY(!mbx.CardInfo(info));
        // 17 frames make more than 128 bytes; the other frames of the stream are not waited for.
        QVERIFY2(mbx.MsgCounter() < 1000, qPrintable(QString::number(mbx.MsgCounter())));
        mbx.Disconnect();
    }
};

QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_modulebus_protocol.moc"
