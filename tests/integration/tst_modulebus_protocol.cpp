// The module protocol through real UDP to the virtual controller and its virtual modules: the NAD
// list, waits, boot loader state, card information and verified block transfers.
#include "TestSupport.h"
#include "link/uCommSettings.h"
#include "modulebus/uMBXComm.h"
#include "platform/Platform.h"
#include "sim/SimModules.h"
#include "sim/Simulator.h"

#include <ctime>
#include <sys/resource.h>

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
    void init() { ResetCommSettings(); }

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

    void waitsAndBootLoaderState()
    {
        Rig rig;
        QVERIFY(rig.Start({Module(3, 29, 1), Module(4, 35, 2)}));
        rig.mbx.SetNAD(3);
        // A wait with time-out 0 drains the queue at least once and fails.
        TimeoutMBXSend = 0;
        uint8_t data[8];
        int size = -1;
        QVERIFY(!rig.mbx.WaitForMBXCommand(mbx::DataLast, data, size));
        QCOMPARE(size, -1);
        QVERIFY(rig.mbx.TimerEnabled());
        TimeoutMBXSend = 500;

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
        QCOMPARE(int(progress.size()), 8);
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

        // No zero byte anywhere: one pass over the address space, then it stops.
        QVERIFY(rig.Bus().WriteMemory(id, 0, std::vector<uint8_t>(0x10000, 0x41)));
        TimeoutMBXSend = 300;
        const int64_t start = platform::TickCount();
        rig.mbx.SetOnProgress([&](uint32_t, uint32_t, bool& cancel) {
            cancel = platform::TickCount() - start > 120000; // a safety net for a broken build only
        });
        auto all = rig.mbx.ReadCode(0xFF80, 0, canceled);
        QVERIFY(all);
        QCOMPARE(int(all->Size()), 0x10000);
        rig.mbx.Disconnect();
    }

    void lossyLinkStillVerifies()
    {
        Rig rig;
        sim::SimFaults faults;
        QVERIFY(rig.Start({Module(3, 29, 1)}));
        rig.mbx.SetNAD(3);
        QVERIFY(rig.mbx.MBX_StartBoot());
        QTRY_VERIFY_WITH_TIMEOUT(rig.mbx.BootLoaderActive(), 3000);
        faults.lostRequestPercent = 10;
        faults.lostAnswerPercent = 10;
        rig.controller->SetFaults(faults);
        TMemoryStream image(Pattern(4096, 3));
        bool canceled = false;
        QVERIFY(rig.mbx.SendCode(&image, 0, canceled));
        QCOMPARE(rig.Bus().ReadMemory(rig.ModuleId(3), 0, 4096), Pattern(4096, 3));

        MaxRetryMBX = 0;
        faults.lostRequestPercent = 30;
        faults.lostAnswerPercent = 30;
        rig.controller->SetFaults(faults);
        TMemoryStream other(Pattern(4096, 99));
        QVERIFY(!rig.mbx.SendCode(&other, 0, canceled));
        QVERIFY(!canceled);
        rig.mbx.Disconnect();
    }

    void cleanLinkWriteTime()
    {
        Rig rig;
        QVERIFY(rig.Start({Module(3, 29, 1)}));
        rig.mbx.SetNAD(3);
        QVERIFY(rig.mbx.MBX_StartBoot());
        TMemoryStream image(Pattern(4096, 5));
        bool canceled = false;
        const int64_t start = platform::TickCount();
        QVERIFY(rig.mbx.SendCode(&image, 0, canceled));
        const double seconds = (platform::TickCount() - start) / 1000.0;
        const double floor = 32 * 0.5;
        qInfo("4 KiB verified write: %.2f s against a floor of %.1f s of mandated pauses (%.1f %% over)", seconds,
              floor, (seconds / floor - 1) * 100);
        rig.mbx.Disconnect();
    }
};

QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_modulebus_protocol.moc"
