// The plant update against simulated controllers: the plan writes nothing and names the right
// action per module; the run brings every "update" and "recover" module to the folder's image with
// its own header and touches nothing else; a second plan finds nothing to do; the limit of
// failures and the canary stop the run from starting more modules; an interrupted write resumes
// with only the differing blocks written.
#include "Fixtures.h"
#include "TestSupport.h"
#include "link/uCommSettings.h"
#include "sim/SimConfig.h"
#include "sim/SimModules.h"
#include "sim/Simulator.h"
#include "plant/PlantHistory.h"
#include "plant/PlantUpdate.h"
#include "session/ControllerClaims.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace {

using namespace testsupport;

constexpr size_t ImageSize = 2048; // 16 blocks: a few seconds per module

struct TListener : IPlantUpdateListener {
    std::vector<TPlantModuleRecord> started, ended;
    void ModuleStarted(const TPlantModuleRecord& R) override { started.push_back(R); }
    void ModuleEnded(const TPlantModuleRecord& R) override { ended.push_back(R); }
};

std::unique_ptr<TWorkflowSession> NewSession(IWorkflowUser& User)
{
    return std::make_unique<TWorkflowSession>(User);
}

// "controller/NAD" -> action text
std::map<QString, QString> Actions(const TPlantPlan& Plan)
{
    std::map<QString, QString> a;
    for (const TPlantModule& m : Plan.Modules)
        a[QString("%1/%2").arg(m.ControllerNAD).arg(m.NAD)] = QString::fromStdString(PlantActionText(m.Action));
    return a;
}

const TPlantModule* Find(const TPlantPlan& Plan, int32_t Controller, int32_t NAD)
{
    for (const TPlantModule& m : Plan.Modules)
        if (m.ControllerNAD == Controller && m.NAD == NAD)
            return &m;
    return nullptr;
}

} // namespace

// Keeps the service history's records as they end.
struct TEndedRecords : IServiceRecorder {
    std::vector<THistoryRecord> ended;
    int64_t BeginModule(const THistoryRecord&) override { return 0; }
    void EndModule(int64_t, const THistoryRecord& Record) override { ended.push_back(Record); }
};

// Keeps how the records were stored: how many starts each transaction held, any record stored on
// its own, and the modules whose controller had passed frames of the write to its bus when their
// start was stored.
struct TTogetherRecords : IServiceRecorder {
    std::function<uint64_t(int32_t Controller)> FramesSent; // to its module bus since it was made
    std::map<int32_t, uint64_t> FramesAtPlan;
    std::vector<size_t> startsPerTransaction;
    std::vector<std::string> sentBeforeStored;
    int alone = 0;
    bool inside = false;
    std::vector<THistoryRecord> begun;
    int64_t BeginModule(const THistoryRecord& Record) override
    {
        alone += inside ? 0 : 1;
        begun.push_back(Record);
        return int64_t(begun.size());
    }
    void EndModule(int64_t, const THistoryRecord&) override { alone += inside ? 0 : 1; }
    void StoreTogether(const std::function<void()>& Store) override
    {
        inside = true;
        Store();
        inside = false;
        for (const THistoryRecord& r : begun)
            if (FramesSent(r.ControllerNAD) != FramesAtPlan[r.ControllerNAD])
                sentBeforeStored.push_back(std::to_string(r.ControllerNAD) + "/" + std::to_string(r.ModuleNADBefore));
        if (!begun.empty())
            startsPerTransaction.push_back(begun.size());
        begun.clear();
    }
};

class TestWorkflowsPlant : public QObject {
    Q_OBJECT

    std::unique_ptr<sim::TSimulator> fSim;
    std::unique_ptr<QTemporaryDir> fDir;
    std::map<int, std::vector<uint8_t>> fImages; // card -> image as in the folder

    void StartSim(const sim::SimConfig& Config)
    {
        fSim = std::make_unique<sim::TSimulator>(Config);
        std::string error;
        QVERIFY2(fSim->Start(&error), error.c_str());
    }

    sim::TSimModuleBus& Bus(uint32_t Controller)
    {
        return *static_cast<sim::TSimModuleBus*>(fSim->ControllerByNad(Controller)->ModuleBus());
    }

    int Id(uint32_t Controller, uint32_t NAD)
    {
        const auto ids = Bus(Controller).ModulesAtNAD(NAD);
        return ids.empty() ? -1 : ids.front();
    }

    void WriteImage(const QString& Name, int Card, uint8_t Major, uint8_t Minor)
    {
        fImages[Card] = FirmwareImage(ImageSize, uint16_t(Card), Major, Minor);
        WriteHexFile(fDir->filePath(Name).toStdString(), fImages[Card]);
    }

    std::string Folder() const { return fDir->path().toStdString(); }

    // The module runs the folder's image with its own header: serial, NAD, size and checksum.
    void CheckRunsImage(uint32_t Controller, uint32_t NAD, int Card)
    {
        const int id = Id(Controller, NAD);
        QVERIFY(id >= 0);
        const auto state = Bus(Controller).Module(id);
        QVERIFY(!state->bootLoaderActive);
        const std::vector<uint8_t>& img = fImages[Card];
        const std::vector<uint8_t> mem = Bus(Controller).ReadMemory(id, 0, uint32_t(img.size()));
        const TMBXHeader h = DecodeMBXHeader(mem.data() + MBXHeaderOffset);
        QCOMPARE(h.serial_number, state->serial);
        QCOMPARE(h.network_address, NAD * 8);
        QCOMPARE(h.code_size, uint16_t(img.size()));
        QCOMPARE(h.crc, MBXImageChecksum(img.data(), img.size()));
        QVERIFY(std::equal(img.begin(), img.begin() + MBXHeaderOffset, mem.begin()));
        QVERIFY(std::equal(img.begin() + MinFirmwareImageSize, img.end(), mem.begin() + MinFirmwareImageSize));
    }

    sim::SimConfig PlantConfig()
    {
        std::ifstream in(std::string(KORVO_SOURCE_DIR) + "/sim/plant-test.json");
        std::stringstream text;
        text << in.rdbuf();
        sim::SimConfig config;
        std::string error;
        if (!sim::SimConfigFromJson(text.str(), config, error))
            qFatal("plant-test.json: %s", error.c_str());
        return config;
    }

    // One controller with Count modules of card 29 at 3.0 (NAD 11, 12, ...); the folder has 3.4.
    void StartOneBus(int Count, std::vector<int> Cards = {})
    {
        sim::SimConfig config;
        sim::SimControllerConfig c;
        c.nad = 5;
        c.ip = "127.0.0.2";
        c.seed = 5;
        for (int i = 0; i < Count; ++i) {
            sim::SimModuleConfig m = SimModule(uint32_t(11 + i), uint16_t(i < int(Cards.size()) ? Cards[size_t(i)] : 29),
                                               uint32_t(7001 + i));
            m.versionMajor = 3;
            m.versionMinor = 0;
            c.modules.push_back(m);
        }
        config.controllers.push_back(c);
        StartSim(config);
    }

    // Controllers 5 and 12 with two modules of card 29 at 3.0 each (NAD 11, 12 and 21, 22).
    void StartTwoBuses()
    {
        sim::SimConfig config;
        for (uint32_t c : {5u, 12u}) {
            sim::SimControllerConfig ctl;
            ctl.nad = c;
            ctl.ip = c == 5 ? "127.0.0.2" : "127.0.0.3";
            ctl.seed = c;
            for (uint32_t i = 1; i <= 2; ++i) {
                sim::SimModuleConfig m = SimModule(c == 5 ? 10 + i : 20 + i, 29, c * 100 + i);
                m.versionMajor = 3;
                m.versionMinor = 0;
                ctl.modules.push_back(m);
            }
            config.controllers.push_back(ctl);
        }
        StartSim(config);
    }

private slots:
    void initTestCase() { REQUIRE_PRIVATE_NETWORK(); }
    void init()
    {
        fDir = std::make_unique<QTemporaryDir>();
        fImages.clear();
    }
    void cleanup() { fSim.reset(); }

    void planRunAndRunAgain()
    {
        StartSim(PlantConfig());
        WriteImage("io-3.4.hex", 29, 3, 4);
        WriteImage("ai-3.5.hex", 35, 3, 5);
        // Module 203 was cut off half-way through a write: half of the image, still in its boot loader.
        const std::vector<uint8_t> half(fImages[29].begin(), fImages[29].begin() + ImageSize / 2);
        QVERIFY(Bus(12).WriteMemory(Id(12, 203), 0, half));

        TRecordingUser user;
        TPlantUpdate plant(user, NewSession, {});
        TListener listener;
        plant.SetListener(&listener);
        QCOMPARE(plant.Plan(Folder(), {5, 12, 20, 33}, {.Parallel = 5}), TPlantOutcome::poDone);
        const std::map<QString, QString> expected = {
            {"5/101", "update"},
            {"5/102", "up to date"},
            {"5/103", "update"},
            {"5/104", "skip: duplicate NAD - split first"},
            {"12/201", "up to date"},
            {"12/202", "no image"},
            {"12/203", "recover"},
            {"20/301", "update"},
            {"20/302", "newer than folder"},
            {"20/303", "skip: unsupported"},
        };
        QCOMPARE(Actions(plant.Result()), expected);
        QCOMPARE(plant.Result().Controllers.size(), size_t(4));
        QVERIFY(!plant.Result().Controllers[3].Answered); // 33 does not exist
        QCOMPARE(plant.Result().Blocks, 4 * 16);
        QVERIFY(plant.Result().EstimateSeconds > 8 && plant.Result().EstimateSeconds < 30);
        // The plan wrote nothing: no module was asked into its boot loader.
        for (uint32_t c : {5u, 12u, 20u})
            for (int id : Bus(c).ModuleIds())
                QCOMPARE(Bus(c).Module(id)->bootEntries, uint64_t(0));

        QCOMPARE(plant.Run({}), TPlantOutcome::poDone);
        for (const TPlantModule& m : plant.Result().Modules)
            QCOMPARE(m.Result, PlantActionWrites(m.Action) ? TPlantResult::prOk : TPlantResult::prNone);
        CheckRunsImage(5, 101, 29);
        CheckRunsImage(5, 103, 35);
        CheckRunsImage(12, 203, 29);
        CheckRunsImage(20, 301, 29);
        QCOMPARE(QString::fromStdString(Find(plant.Result(), 5, 103)->VersionAfter), QString("3.5.0.0"));
        // Nothing else was touched.
        for (const auto& [c, nad] : std::vector<std::pair<uint32_t, uint32_t>>{
                 {5, 102}, {5, 104}, {12, 201}, {12, 202}, {20, 302}, {20, 303}})
            for (int id : Bus(c).ModulesAtNAD(nad))
                QCOMPARE(Bus(c).Module(id)->bootEntries, uint64_t(0));
        // Each write reached the listener at its start and end, with the file it got.
        QCOMPARE(listener.started.size(), size_t(4));
        QCOMPARE(listener.ended.size(), size_t(4));
        for (const TPlantModuleRecord& r : listener.ended) {
            QCOMPARE(QString::fromStdString(r.Result), QString("ok"));
            // The image as written, hashed as a send and a verify of the same file hash it.
            const TFirmwareFile* file = plant.Library().TargetFor(r.CardID);
            QVERIFY(file && file->Image);
            QCOMPARE(r.Sha256, Sha256Hex(file->Image->Memory(), file->Image->Size()));
            QCOMPARE(r.FileSize, file->Image->Size());
            QVERIFY(r.Seconds > 0);
            QCOMPARE(r.BlocksWritten, 16);
        }

        // Run again: everything is up to date, and nothing is written.
        std::map<int, uint64_t> entries;
        for (int id : Bus(5).ModuleIds())
            entries[id] = Bus(5).Module(id)->bootEntries;
        QCOMPARE(plant.Plan(Folder(), {5, 12, 20}, {.Parallel = 5}), TPlantOutcome::poDone);
        QCOMPARE(plant.Result().ToWrite(), 0);
        for (const char* key : {"5/101", "5/103", "12/203", "20/301"})
            QCOMPARE(Actions(plant.Result())[key], QString("up to date"));
        QCOMPARE(plant.Run({}), TPlantOutcome::poDone);
        for (int id : Bus(5).ModuleIds())
            QCOMPARE(Bus(5).Module(id)->bootEntries, entries[id]);
    }

    // With at most one failure allowed, module after module: the first fails and nothing starts after it.
    // With no controller named, the controllers come from a controller scan that runs beside the
    // module scans: each controller listens from its answer on, so the plan takes about the
    // controller scan's wait instead of that wait and the module scan's one after the other, also
    // when the controllers have idled with a full backlog. They are listed ascending by NAD. One of
    // them in use by another run refuses the plan; a cancel ends the controller scan at once.
    void controllerScanBesideModuleScans_data()
    {
        QTest::addColumn<QString>("mode");
        for (const char* mode : {"all free", "idle controllers", "one in use", "cancelled"})
            QTest::newRow(mode) << QString(mode);
    }
    void controllerScanBesideModuleScans()
    {
        QFETCH(QString, mode);
        StartTwoBuses();
        if (mode == "idle controllers")
            for (uint32_t c : {5u, 12u})
                fSim->ControllerByNad(c)->FillBacklogAsIdle(60000);
        WriteImage("io-3.4.hex", 29, 3, 4);
        TCommSettings settings;
        settings.TimeoutKorvoScan = 3000;
        settings.TimeoutMBXDetection = 3000;
        std::string refusal;
        const int other = 0;
        std::unique_ptr<TControllerClaim> held;
        if (mode == "one in use")
            held = TControllerClaim::Take(12, "127.0.0.3", "the send", &other, refusal);
        TRecordingUser user;
        user.cancelArmed = mode == "cancelled";
        TPlantUpdate plant(user, NewSession, settings);
        QElapsedTimer clock;
        clock.start();
        const TPlantOutcome outcome = plant.Plan(Folder(), {}, {.Parallel = 2});
        const qint64 ms = clock.elapsed();
        if (mode == "one in use") {
            QCOMPARE(outcome, TPlantOutcome::poRefused);
            QVERIFY2(!user.messages.empty() && QString::fromStdString(user.messages.back()).contains("the send"),
                     user.messages.empty() ? "no message" : user.messages.back().c_str());
            held.reset();
            QCOMPARE(plant.PlanInUse({}), std::string());
            return;
        }
        if (mode == "cancelled") {
            QCOMPARE(outcome, TPlantOutcome::poCancelled);
            QVERIFY2(ms < 1500, qPrintable(QString("the cancelled plan took %1 ms").arg(ms)));
            return;
        }
        QCOMPARE(outcome, TPlantOutcome::poDone);
        std::vector<int32_t> controllers;
        for (const TPlantController& c : plant.Result().Controllers)
            controllers.push_back(c.NAD);
        QCOMPARE(controllers, (std::vector<int32_t>{5, 12}));
        QCOMPARE(Actions(plant.Result()), (std::map<QString, QString>{
                                              {"5/11", "update"}, {"5/12", "update"}, {"12/21", "update"}, {"12/22", "update"}}));
        // One after the other the waits alone take 6 s; side by side about 3.
        QVERIFY2(ms < 5000, qPrintable(QString("the plan took %1 ms").arg(ms)));
    }

    void maxFailuresStopsStarting()
    {
        StartOneBus(4);
        WriteImage("io.hex", 29, 3, 4);
        sim::SimModuleFaults deaf;
        deaf.silentWrites = -1;
        QVERIFY(Bus(5).SetModuleFaults(Id(5, 11), deaf));
        TRecordingUser user;
        TPlantUpdate plant(user, NewSession, {.TimeoutMBXSend = 200, .MaxRetryMBX = 1});
        QCOMPARE(plant.Plan(Folder(), {5}, {.Parallel = 1}), TPlantOutcome::poDone);
        QCOMPARE(plant.Result().ToWrite(), 4);
        QCOMPARE(plant.Run({.MaxFailures = 1}), TPlantOutcome::poFailed);
        QCOMPARE(Find(plant.Result(), 5, 11)->Result, TPlantResult::prFailed);
        // Its session ran with the plant's settings: one retry, not the default ten.
        QCOMPARE(Find(plant.Result(), 5, 11)->Retries, 1);
        for (uint32_t nad : {12u, 13u, 14u}) {
            QCOMPARE(Find(plant.Result(), 5, nad)->Result, TPlantResult::prNotStarted);
            QCOMPARE(Bus(5).Module(Id(5, nad))->bootEntries, uint64_t(0));
        }
    }

    // The canary of card 29 fails: no module besides the canaries is written.
    void failingCanaryStopsTheRest()
    {
        StartOneBus(4, {29, 29, 35, 35});
        WriteImage("io.hex", 29, 3, 4);
        WriteImage("ai.hex", 35, 3, 4);
        Bus(5).SetNeverStarts(Id(5, 11), true);
        TRecordingUser user;
        TPlantUpdate plant(user, NewSession, {.TimeoutMBXSend = 200, .MaxRetryMBX = 1});
        QCOMPARE(plant.Plan(Folder(), {5}, {.Parallel = 4}), TPlantOutcome::poDone);
        QCOMPARE(plant.Run({.MaxFailures = 10, .Canary = true}), TPlantOutcome::poFailed);
        QCOMPARE(Find(plant.Result(), 5, 11)->Result, TPlantResult::prFailed);
        QVERIFY(Find(plant.Result(), 5, 11)->Canary && Find(plant.Result(), 5, 13)->Canary);
        for (uint32_t nad : {12u, 14u}) {
            QCOMPARE(Find(plant.Result(), 5, nad)->Result, TPlantResult::prNotStarted);
            QCOMPARE(Bus(5).Module(Id(5, nad))->bootEntries, uint64_t(0));
        }
    }

    // Controller 12 answers the plan, then no longer: each of its modules fails with the reason,
    // counts as a failure, and ends the canary phase like any failed module; the other controller
    // goes on as the plant's rules say.
    void deadControllerFailsItsModules_data()
    {
        QTest::addColumn<bool>("deadFirst");
        QTest::addColumn<bool>("canary");
        QTest::addColumn<int>("maxFailures");
        QTest::addColumn<QString>("healthy"); // result of controller 5's modules
        QTest::addColumn<QString>("healthyReason"); // how it begins
        QTest::newRow("canary elsewhere") << false << true << 3 << "ok" << "";
        QTest::newRow("canary on the dead controller")
            << true << true << 3 << "not started" << "not started: the first module of card";
        QTest::newRow("limit of failures") << true << false << 2 << "not started" << "not started: 2 modules failed";
    }
    void deadControllerFailsItsModules()
    {
        QFETCH(bool, deadFirst);
        QFETCH(bool, canary);
        QFETCH(int, maxFailures);
        QFETCH(QString, healthy);
        QFETCH(QString, healthyReason);
        StartTwoBuses();
        WriteImage("io.hex", 29, 3, 4);
        TRecordingUser user;
        TPlantUpdate plant(user, NewSession, {});
        TListener listener;
        TEndedRecords history;
        TPlantHistory recorder(&history, &listener);
        plant.SetListener(&recorder);
        const std::vector<int32_t> order = deadFirst ? std::vector<int32_t>{12, 5} : std::vector<int32_t>{5, 12};
        QCOMPARE(plant.Plan(Folder(), order, {.Parallel = 2}), TPlantOutcome::poDone);
        QCOMPARE(plant.Result().ToWrite(), 4);
        sim::SimFaults deaf;
        deaf.lostRequestPercent = 100;
        fSim->ControllerByNad(12)->SetFaults(deaf);

        QCOMPARE(plant.Run({.MaxFailures = maxFailures, .Canary = canary}), TPlantOutcome::poFailed);
        QCOMPARE(plant.Result().Count(TPlantResult::prFailed), 2);
        for (uint32_t nad : {21u, 22u}) {
            const TPlantModule* m = Find(plant.Result(), 12, nad);
            QCOMPARE(QString::fromStdString(PlantResultText(m->Result)), QString("failed"));
            QCOMPARE(QString::fromStdString(m->Reason), QString("connecting to the controller failed"));
        }
        for (uint32_t nad : {11u, 12u}) {
            const TPlantModule* m = Find(plant.Result(), 5, nad);
            QCOMPARE(QString::fromStdString(PlantResultText(m->Result)), healthy);
            if (healthy != "ok")
                QVERIFY2(QString::fromStdString(m->Reason).startsWith(healthyReason), m->Reason.c_str());
            else
                CheckRunsImage(5, nad, 29);
        }
        // The history hears of every module that ended, also of those that never started.
        int failedRecords = 0;
        for (const TPlantModuleRecord& r : listener.ended)
            failedRecords += r.ControllerNAD == 12 && r.Result == "failed" ? 1 : 0;
        QCOMPARE(failedRecords, 2);
        // The service history says "error" as for every other operation, with no version after.
        int errorRecords = 0;
        for (const THistoryRecord& r : history.ended) {
            errorRecords += r.ControllerNAD == 12 && r.Status == "error" ? 1 : 0;
            QVERIFY(r.Status == "ok" || r.VersionAfter.empty());
        }
        QCOMPARE(errorRecords, 2);
    }

    // The modules that start in one turn have their "running" records stored together, and stored
    // before any frame of the write goes to their controllers; their ends are stored together too.
    void startsStoredTogetherBeforeTheWrite()
    {
        StartTwoBuses();
        WriteImage("io.hex", 29, 3, 4);
        TRecordingUser user;
        TPlantUpdate plant(user, NewSession, {});
        TTogetherRecords history;
        TPlantHistory recorder(&history, nullptr);
        plant.SetListener(&recorder);
        QCOMPARE(plant.Plan(Folder(), {5, 12}, {.Parallel = 2}), TPlantOutcome::poDone);
        history.FramesSent = [this](int32_t Controller) {
            uint64_t frames = 0;
            for (const auto& [count, requests] : fSim->ControllerByNad(uint32_t(Controller))->MbxFramesPerRequest())
                frames += count * requests;
            return frames;
        };
        for (const int32_t c : {5, 12})
            history.FramesAtPlan[c] = history.FramesSent(c);
        QCOMPARE(plant.Run({}), TPlantOutcome::poDone);
        QCOMPARE(history.startsPerTransaction, std::vector<size_t>{4});
        QCOMPARE(history.sentBeforeStored, std::vector<std::string>{});
        QCOMPARE(history.alone, 0);
    }

    // A write cancelled at about 80 % resumes as "recover" and, skipping identical blocks, writes
    // the header's blocks and the rest only; the module ends ok with the whole image.
    void resumeWritesOnlyWhatDiffers()
    {
        StartOneBus(1);
        WriteImage("io.hex", 29, 3, 4);
        TRecordingUser user;
        TPlantUpdate plant(user, NewSession, {});
        QCOMPARE(plant.Plan(Folder(), {5}, {}), TPlantOutcome::poDone);
        user.onProgress = [&](uint32_t, uint32_t) {
            if (plant.Result().Modules[0].Percent >= 80)
                user.cancelArmed = true;
        };
        QCOMPARE(plant.Run({}), TPlantOutcome::poCancelled);
        QCOMPARE(plant.Result().Modules[0].Result, TPlantResult::prCancelled);
        const int id = Id(5, 11);
        QVERIFY(Bus(5).Module(id)->bootLoaderActive);
        const uint64_t before = Bus(5).Module(id)->blocksWritten;
        QVERIFY2(before >= 12 && before < 16, std::to_string(before).c_str());

        user.onProgress = nullptr;
        user.cancelArmed = false;
        QCOMPARE(plant.Plan(Folder(), {5}, {}), TPlantOutcome::poDone);
        QCOMPARE(Actions(plant.Result())["5/11"], QString("recover"));
        QCOMPARE(plant.Run({.SkipIdenticalBlocks = true}), TPlantOutcome::poDone);
        const uint64_t written = Bus(5).Module(id)->blocksWritten - before;
        // Blocks 0 and 1 hold the header; the blocks after the interruption were never written.
        QCOMPARE(written, uint64_t(2 + (16 - before)));
        QCOMPARE(plant.Result().Modules[0].BlocksWritten, int(written));
        QCOMPARE(plant.Result().Modules[0].BlocksSkipped, int(16 - written));
        CheckRunsImage(5, 11, 29);
    }
};

QTEST_GUILESS_MAIN(TestWorkflowsPlant)
#include "tst_plant_update.moc"
