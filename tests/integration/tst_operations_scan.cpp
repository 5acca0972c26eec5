// The module scan against virtual controllers and modules over loopback UDP: duplicate and
// unreliable judgement at two detection times, card information, a bus flooded with announcements,
// the split of a duplicate pair, and a live bus-quality measurement.
#include "Fixtures.h"
#include "TestSupport.h"
#include "link/uCommSettings.h"
#include "platform/Platform.h"
#include "sim/SimModules.h"
#include "sim/Simulator.h"
#include "operations/Operations.h"
#include "session/WorkflowSession.h"

#include <atomic>
#include <functional>
#include <map>
#include <set>

namespace {

using namespace testsupport;
// Also keeps how long the scan asked to listen.
struct TScanUser : TRecordingUser {
    int32_t listenedMs = -1;
    bool DetectionWait(TMBXCommunicator& Comm, int32_t TotalWaitMs) override
    {
        listenedMs = TotalWaitMs;
        return TRecordingUser::DetectionWait(Comm, TotalWaitMs);
    }
};

sim::SimModuleConfig Module(uint32_t nad, uint16_t cardId, uint32_t serial) { return SimModule(nad, cardId, serial); }

// A bus on which announcements from thousands of different NADs arrive as fast as the controller
// passes them on.
struct TFloodBus : sim::ISimModuleBus {
    std::atomic<uint32_t> next{1};
    void DeliverFromPC(const std::vector<sim::SimCanFrame>&) override {}
    std::vector<sim::SimCanFrame> TakeForPC(int maxPackedBytes) override
    {
        std::vector<sim::SimCanFrame> frames(size_t(maxPackedBytes / 9));
        for (auto& f : frames) {
            const uint32_t nad = 1 + next++ % 5000;
            f.id = 0x07800000u + nad;
            f.len = 4;
            f.data[3] = 29;
        }
        return frames;
    }
};



} // namespace

class TestWorkflowScan : public QObject {
    Q_OBJECT

    TSimRig fRig;
    sim::TSimModuleBus* fBus = nullptr;

    // Controller NAD 5 on 127.0.0.2 with these modules; optionally a second one, NAD 3 on 127.0.0.3,
    // with other modules (fBus is then the second controller's bus).
    void StartSim(const std::vector<sim::SimModuleConfig>& modules,
                  const std::vector<sim::SimModuleConfig>& secondModules = {})
    {
        std::string error;
        QVERIFY2(fRig.Start(modules, secondModules, &error), error.c_str());
        fBus = fRig.bus;
    }

private slots:
    void initTestCase() { REQUIRE_PRIVATE_NETWORK(); }
    void cleanup()
    {
        fRig.Stop();
        fBus = nullptr;
    }

    // A normal module, a pair sharing NAD 20, and a module that falls silent 40 % into the detection.
    void judgement_data()
    {
        QTest::addColumn<int>("detectionMs");
        QTest::newRow("2500 ms") << 2500;
        QTest::newRow("3000 ms") << 3000;
    }
    void judgement()
    {
        QFETCH(int, detectionMs);
        StartSim({Module(10, 29, 1001), Module(20, 35, 2001), Module(20, 35, 2002), Module(30, 50, 3001)});
        TScanUser user;
        user.onProgress = [&](uint32_t pos, uint32_t) {
            if (user.title == "Scanning" && pos >= 40)
                fBus->SetDropPercent(3, 100);
        };
        TWorkflowSession s(user);
        s.SetCommSettings({.TimeoutMBXDetection = detectionMs});
        QVERIFY(s.ChooseKorvo(5));
        QCOMPARE(ScanMBXDevices(s), TRunResult::rrDone);
        QVERIFY(user.messages.empty());
        QCOMPARE(s.Modules().Count(), 3);
        const TMBXScanLimits limits = TMBXScanLimits::For(detectionMs);

        const TMBXDevice* normal = s.Modules()[0];
        QCOMPARE(normal->NAD(), 10);
        QVERIFY2(!limits.IsDuplicate(normal->MessageCount()) && !limits.IsUnreliable(normal->MessageCount()),
                 qPrintable(QString::number(normal->MessageCount())));
        QCOMPARE(normal->Status(), TMBXStatus::isOK);
        QCOMPARE(normal->CardID(), 29);
        QCOMPARE(normal->Serial(), 1001);
        QCOMPARE(normal->Version(), std::string("3.0.0.0"));
        QCOMPARE(normal->CodeSize(), uint16_t(sim::SimImageSize));

        const TMBXDevice* pair = s.Modules()[1];
        QCOMPARE(pair->NAD(), 20);
        QVERIFY2(pair->Duplicate(), qPrintable(QString::number(pair->MessageCount())));
        QCOMPARE(pair->Status(), TMBXStatus::isDuplicate);

        const TMBXDevice* silent = s.Modules()[2];
        QCOMPARE(silent->NAD(), 30);
        QVERIFY2(limits.IsUnreliable(silent->MessageCount()), qPrintable(QString::number(silent->MessageCount())));
        QVERIFY(silent->MessageCount() >= 1);
        QCOMPARE(silent->Status(), TMBXStatus::isUnreliable); // five card-information requests unanswered
        QCOMPARE(silent->Serial(), 0);

        // Nothing loaded: every supported module is checked, except the shared NAD, which is never written.
        QCOMPARE(s.CheckedCount(), 2);
        QVERIFY(!s.Checked(pair) && s.Disabled(pair));
        QCOMPARE(user.listenedMs, detectionMs); // the session's own setting, not a default
    }

    // A controller left idle keeps what its modules announced meanwhile. Full, exactly one answer's
    // worth, small: the first scan judges every module as an immediate rescan does, and each single
    // module's count stays within what the detection time allows.
    void firstScanAfterIdleAsRescan_data()
    {
        QTest::addColumn<int>("backlogBytes");
        QTest::addColumn<int>("idleMs");
        QTest::newRow("full backlog, ten minutes") << int(sim::SimDefaultBacklogBytes) << 600000;
        QTest::newRow("one answer's worth") << 1020 << 60000;
        QTest::newRow("small backlog, a minute") << 200 << 60000;
    }
    void firstScanAfterIdleAsRescan()
    {
        QFETCH(int, backlogBytes);
        QFETCH(int, idleMs);
        StartSim({Module(10, 29, 1001), Module(20, 35, 2001), Module(20, 35, 2002), Module(30, 50, 3001)});
        sim::TSimController& controller = *fRig.simulator->ControllerByNad(5);
        controller.SetBacklogBytes(uint32_t(backlogBytes));
        controller.FillBacklogAsIdle(idleMs);
        QVERIFY(controller.BacklogBytes() > uint32_t(backlogBytes) - 13);
        TScanUser user;
        TWorkflowSession s(user);
        QVERIFY(s.ChooseKorvo(5));
        QCOMPARE(ScanMBXDevices(s), TRunResult::rrDone);
        std::map<int32_t, std::pair<TMBXStatus, int32_t>> first;
        for (const TMBXDevice* d : s.Modules().List())
            first[d->NAD()] = {d->Status(), d->MessageCount()};
        QCOMPARE(ScanMBXDevices(s), TRunResult::rrDone);
        std::map<int32_t, TMBXStatus> again;
        for (const TMBXDevice* d : s.Modules().List())
            again[d->NAD()] = d->Status();

        QCOMPARE(first.size(), size_t(3));
        QCOMPARE(again.size(), size_t(3));
        const TMBXScanLimits limits = TMBXScanLimits::For(s.CommSettings().TimeoutMBXDetection);
        for (const auto& [nad, judged] : first) {
            QVERIFY2(again.count(nad) && again[nad] == judged.first,
                     qPrintable(QString("NAD %1: status %2 first, %3 again, %4 announcements first")
                                    .arg(nad)
                                    .arg(int(judged.first))
                                    .arg(again.count(nad) ? int(again[nad]) : -1)
                                    .arg(judged.second)));
            if (nad != 20)
                QVERIFY2(!limits.IsDuplicate(judged.second) && !limits.IsUnreliable(judged.second),
                         qPrintable(QString("NAD %1: %2 announcements").arg(nad).arg(judged.second)));
        }
        QCOMPARE(first[10].first, TMBXStatus::isOK);
        QCOMPARE(first[20].first, TMBXStatus::isDuplicate);
        qInfo("first scan after idle: %d, %d (pair), %d announcements", first[10].second, first[20].second,
              first[30].second);
    }

    // Thousands of NADs announcing: the table stops at 1024 rows and the user is told why.
    void floodedBusIsCapped()
    {
        sim::TSimulator simulator;
        simulator.SetModuleBusFactory([](const std::vector<sim::SimModuleConfig>&, uint32_t) {
            return std::make_unique<TFloodBus>();
        });
        sim::SimControllerConfig c;
        c.ip = "127.0.0.2";
        QVERIFY(simulator.AddController(c));
        QVERIFY(simulator.Start());
        TScanUser user;
        TWorkflowSession s(user);
        s.SetCommSettings({.TimeoutMBXDetection = 1500});
        QVERIFY(s.ChooseKorvo(5));
        QCOMPARE(DetectMBXModules(s), TRunResult::rrDone);
        QCOMPARE(s.Modules().Count(), mbx::MaxNADListEntries);
        QCOMPARE(user.messages, std::vector<std::string>{wftext::BusFlooded});
        QVERIFY(!s.AddModule(6000)); // nor does a row added by hand go past the cap
    }

    // A module on old firmware is found but unsupported: unchecked and disabled. An unreachable
    // controller gives the message and an empty table.
    void unsupportedAndUnreachable()
    {
        sim::SimModuleConfig old = Module(40, 29, 4001);
        old.versionMajor = 2;
        StartSim({Module(10, 29, 1001), old});
        TScanUser user;
        TWorkflowSession s(user);
        s.SetCommSettings({.TimeoutMBXDetection = 1000});
        QVERIFY(s.ChooseKorvo(5));
        QCOMPARE(ScanMBXDevices(s), TRunResult::rrDone);
        QCOMPARE(s.Modules().Count(), 2);
        const TMBXDevice* unsupported = s.Modules()[1];
        QCOMPARE(unsupported->Status(), TMBXStatus::isUnsupported);
        QVERIFY(!s.Checked(unsupported) && s.Disabled(unsupported));
        QVERIFY(s.Checked(s.Modules()[0]));

        s.Comm().SetWaitTime(200);
        QVERIFY(s.ChooseKorvo(77)); // no such controller
        QCOMPARE(s.Modules().Count(), 0);
        QCOMPARE(ScanMBXDevices(s), TRunResult::rrFailed);
        QCOMPARE(user.messages, std::vector<std::string>{"Error connecting to Korvo."});
        QCOMPARE(s.Modules().Count(), 0);
    }

    // Controllers found by the broadcast scan, ascending by NAD; the module scan behind each one
    // finds only that controller's modules, also when the controller is given with its address.
    void controllersAndTheirModules()
    {
        StartSim({Module(10, 29, 1001)}, {Module(60, 35, 6001), Module(61, 35, 6002)});
        TScanUser user;
        TWorkflowSession s(user);
        s.SetCommSettings({.TimeoutMBXDetection = 1000});
        QCOMPARE(s.ScanKorvos(), 2);
        QCOMPARE(s.Korvos().GetItem(0)->NAD(), 3);
        QCOMPARE(s.Korvos().GetItem(0)->IP(), std::string("127.0.0.3"));
        QCOMPARE(s.Korvos().GetItem(1)->NAD(), 5);
        QCOMPARE(s.ChosenKorvo(), -1);
        QCOMPARE(ScanMBXDevices(s), TRunResult::rrRefused); // no controller chosen yet

        QVERIFY(s.ChooseKorvo(3));
        QCOMPARE(ScanMBXDevices(s), TRunResult::rrDone);
        QCOMPARE(s.Modules().Count(), 2);
        QCOMPARE(s.Modules()[0]->NAD(), 60);
        QVERIFY(s.ChooseKorvo(3)); // the same target: the table stays
        QCOMPARE(s.Modules().Count(), 2);

        TWorkflowSession direct(user);
        direct.SetCommSettings(s.CommSettings());
        QVERIFY(direct.ChooseKorvo(5, "127.0.0.2"));
        QCOMPARE(ScanMBXDevices(direct), TRunResult::rrDone);
        QCOMPARE(direct.Modules().Count(), 1);
        QCOMPARE(direct.Modules()[0]->NAD(), 10);
        QVERIFY(direct.ChooseKorvo(3)); // another controller: the table is emptied
        QCOMPARE(direct.Modules().Count(), 0);
    }

    // The split makes both modules of a pair choose free NADs; the rescan shows them apart.
    void splitDuplicatePair()
    {
        StartSim({Module(10, 29, 1001), Module(20, 35, 2001), Module(20, 35, 2002)});
        TScanUser user;
        TWorkflowSession s(user);
        QVERIFY(s.ChooseKorvo(5));
        QCOMPARE(ScanMBXDevices(s), TRunResult::rrDone);
        TMBXDevice* pair = s.Modules().FindByNAD(20);
        QVERIFY(pair && pair->Duplicate());
        QCOMPARE(SplitModule(s, pair), TRunResult::rrDone);
        QCOMPARE(s.Modules().Count(), 3);
        std::set<int32_t> nads;
        for (const TMBXDevice* d : s.Modules().List()) {
            QVERIFY(!d->Duplicate());
            nads.insert(d->NAD());
        }
        QCOMPARE(nads.size(), size_t(3));
        QVERIFY(!nads.count(20));
        QVERIFY(nads.count(10));
        QCOMPARE(fBus->ModulesAtNAD(20).size(), size_t(0));
    }

    // The meter over the controller communicator: every module answers its requests, the module
    // with the bus-error flag shows it.
    void busQualityLive()
    {
        sim::SimModuleConfig faulty = Module(11, 29, 1002);
        faulty.busError = true;
        StartSim({Module(10, 29, 1001), faulty});
        TScanUser user;
        TWorkflowSession s(user);
        s.SetCommSettings({.TimeoutMBXDetection = 1000});
        QVERIFY(s.ChooseKorvo(5));
        QCOMPARE(ScanMBXDevices(s), TRunResult::rrDone);
        QCOMPARE(s.CheckedCount(), 2);
        int updates = 0;
        auto meter = StartBusTest(s);
        QVERIFY(meter && meter->Running());
        meter->OnUpdate = [&] { ++updates; };
        testsupport::PumpFor(2500);
        meter->Stop();
        QVERIFY(!meter->Running());
        QVERIFY2(updates >= 5, qPrintable(QString::number(updates)));
        QCOMPARE(meter->Rows().size(), size_t(2));
        QVERIFY(meter->Rows()[0].Quality > 0);
        QVERIFY(meter->Rows()[1].Quality > 0);
        QVERIFY(!meter->Rows()[0].BusError);
        QVERIFY(meter->Rows()[1].BusError);
        QVERIFY(meter->BusQuality() > 0);
        QVERIFY2(meter->EthQuality() >= 90 && meter->EthQuality() <= 100, qPrintable(QString::number(meter->EthQuality())));
        QVERIFY(meter->EthSpeed() > 0);
        qInfo("bus quality %.1f %%, Ethernet quality %d %%, %d msg/s after %d cycles", meter->BusQuality(),
              meter->EthQuality(), meter->EthSpeed(), updates);
    }
};

QTEST_GUILESS_MAIN(TestWorkflowScan)
#include "tst_operations_scan.moc"
