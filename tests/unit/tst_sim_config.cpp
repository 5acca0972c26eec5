// korvo-sim's JSON configuration and the built-in demo configuration.
#include "TestSupport.h"
#include "sim/SimConfig.h"
#include "sim/Simulator.h"

#include <map>

// Qt Test runs each private slot below as one test case, and data slots feed rows to the slot of
// the same name without the suffix.
class TestSimConfig : public QObject {
    Q_OBJECT
private slots:
    // The demo configuration must carry every case the scenario tests rely on: two controllers on
    // loopback hosts, one NAD used by two modules, a module that drops frames, a module with major
    // version 2 or lower, and a module of card 29, 35 or 107 that has config bytes.
    void demoHasWhatTheScenariosNeed()
    {
        const sim::SimConfig demo = sim::DemoSimConfig();
        QCOMPARE(demo.controllers.size(), size_t(2));
        std::map<uint32_t, int> nadUse;
        bool unreliable = false, oldFirmware = false, configCard = false;
        for (const auto& c : demo.controllers) {
            QVERIFY(sim::TSimulator::IsLoopbackHost(c.ip));
            for (const auto& m : c.modules) {
                ++nadUse[m.nad];
                unreliable |= m.dropPercent > 0;
                oldFirmware |= m.versionMajor <= 2;
                configCard |= (m.cardId == 29 || m.cardId == 35 || m.cardId == 107) && !m.config.empty();
            }
        }
        QVERIFY(std::any_of(nadUse.begin(), nadUse.end(), [](const auto& e) { return e.second == 2; }));
        QVERIFY(unreliable);
        QVERIFY(oldFirmware);
        QVERIFY(configCard);
    }

    void jsonRoundTrip()
    {
        sim::SimConfig config = sim::DemoSimConfig();
        config.port = 9442;
        config.controllers[0].password = "pw";
        config.controllers[0].faults.splitPercent = 30;
        config.controllers[1].modules[0].busError = true;
        config.controllers[1].busBitRate = 0;
        config.controllers[1].backlogBytes = 1020;
        const std::string json = sim::SimConfigToJson(config);
        sim::SimConfig back;
        std::string error;
        QVERIFY2(sim::SimConfigFromJson(json, back, error), error.c_str());
        QCOMPARE(sim::SimConfigToJson(back), json);
        QCOMPARE(back.port, 9442);
        QCOMPARE(back.controllers[0].faults.splitPercent, 30);
        QCOMPARE(back.controllers[0].busBitRate, sim::SimDefaultBitRate);
        QCOMPARE(back.controllers[1].busBitRate, 0u);
        QCOMPARE(back.controllers[0].backlogBytes, sim::SimDefaultBacklogBytes);
        QCOMPARE(back.controllers[1].backlogBytes, 1020u);
        QCOMPARE(back.controllers[0].modules[1].config, config.controllers[0].modules[1].config);
    }

    // Each row pairs broken input with a word the error text must contain, so that every message
    // names the field at fault, nested paths included.
    void jsonErrors_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("mentions");
        QTest::newRow("not JSON") << "{\"controllers\": [" << "not valid JSON";
        QTest::newRow("no controller list") << "{}" << "controllers";
        QTest::newRow("misspelt field") << R"({"controllers":[{"nad":5,"fautls":{}}]})" << "fautls";
        QTest::newRow("percent out of range")
            << R"({"controllers":[{"faults":{"lostAnswerPercent":101}}]})" << "lostAnswerPercent";
        // 2097152 is 1 << 21, the smallest value that needs a 22nd bit.
        QTest::newRow("module NAD past 21 bits")
            << R"({"controllers":[{"modules":[{"nad":2097152}]}]})" << "modules[0].nad";
        QTest::newRow("fraction") << R"({"controllers":[{"nad":5.5}]})" << "nad";
        QTest::newRow("text for a number") << R"({"controllers":[{"seed":"7"}]})" << "seed";
        QTest::newRow("negative bit rate") << R"({"controllers":[{"busBitRate":-1}]})" << "busBitRate";
        QTest::newRow("backlog smaller than a frame") << R"({"controllers":[{"backlogBytes":12}]})" << "backlogBytes";
    }
    void jsonErrors()
    {
        QFETCH(QString, json);
        QFETCH(QString, mentions);
        sim::SimConfig config;
        // No row sets a port, so any partial write into the target before the failure would show
        // up as a changed port.
        config.port = 1234;
        std::string error;
        QVERIFY(!sim::SimConfigFromJson(json.toStdString(), config, error));
        QVERIFY2(error.find(mentions.toStdString()) != std::string::npos, error.c_str());
        QCOMPARE(config.port, 1234); // a failed read leaves the configuration alone
    }
};

QTEST_GUILESS_MAIN(TestSimConfig)
#include "tst_sim_config.moc"
