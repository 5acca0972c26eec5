// korvombx update end to end: the built program (KORVOMBX_BIN) against simulated controllers
// served in this process. The dry run's JSON names every module's action and writes nothing; an
// unconfirmed plan writes nothing either (exit 5); a folder without a usable image exits 4, one
// controller that does not answer alone exits 2; the confirmed run leaves every module ok, the CSV
// report says so, and the exit code is 0.
#include "Fixtures.h"
#include "TestSupport.h"
#include "sim/SimModules.h"
#include "sim/Simulator.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// Outcome of one program run. exitCode stays -1 when the program crashed or had to be killed, so
// it never matches an expected code. json is an empty object whenever stdout is not one JSON
// object.
struct TRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QJsonObject json;
};

} // namespace

class TestKorvombxPlant : public QObject {
    Q_OBJECT

    QString fBin;
    QTemporaryDir fTemp;
    // Serves controllers 5 and 12 inside this process. It is built and started in initTestCase and
    // lives as long as the test object.
    std::unique_ptr<sim::TSimulator> fSim;

    QString Path(const QString& Name) const { return fTemp.path() + "/" + Name; }

    // Starts the program with a 500 ms scan timeout so unanswering controllers are given up on
    // quickly. It runs in the temp dir, so relative paths like "fw" and "empty" resolve there, and
    // it uses a private config home. A run still going after 120 s is killed.
    TRun Run(const QStringList& Args) const
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", Path("config"));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(fTemp.path());
        p.start(fBin, QStringList{"--timeout-korvo-scan", "500"} + Args);
        p.closeWriteChannel(); // no terminal to confirm on
        TRun r;
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished();
        }
        // A crash or kill yields -1 rather than whatever exit code Qt reports, so such a run
        // cannot pass as a refusal.
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        r.json = QJsonDocument::fromJson(r.out).object();
        return r;
    }

    static QString Describe(const TRun& R)
    {
        return QString("exit %1\nstdout: %2\nstderr: %3").arg(R.exitCode).arg(QString(R.out), QString(R.err));
    }

    // Sums boot-loader entries over every module of both simulated controllers. Comparing the sum
    // before and after a run shows whether that run touched any module.
    uint64_t BootEntries()
    {
        uint64_t n = 0;
        for (uint32_t c : {5u, 12u}) {
            auto& bus = *static_cast<sim::TSimModuleBus*>(fSim->ControllerByNad(c)->ModuleBus());
            for (int id : bus.ModuleIds())
                n += bus.Module(id)->bootEntries;
        }
        return n;
    }

private slots:
    void initTestCase()
    {
        REQUIRE_PRIVATE_NETWORK();
        fBin = qEnvironmentVariable("KORVOMBX_BIN");
        QVERIFY2(!fBin.isEmpty(), "KORVOMBX_BIN is not set");
        sim::SimConfig config;
        for (const auto& [nad, ip] : std::vector<std::pair<uint32_t, std::string>>{{5, "127.0.0.2"}, {12, "127.0.0.3"}}) {
            sim::SimControllerConfig c;
            c.nad = nad;
            c.ip = ip;
            c.seed = nad;
            // Module ids follow nad*10+1 and nad*10+2, e.g. 51/52 and 121/122. The first gets
            // versionMinor 0 and the same 29 as io.hex, so the dry run expects "update". The
            // second uses 107, for which fw holds no image, so it expects "no image".
            sim::SimModuleConfig old = testsupport::SimModule(nad * 10 + 1, 29, nad * 100 + 1);
            old.versionMinor = 0;
            c.modules.push_back(old);
            c.modules.push_back(testsupport::SimModule(nad * 10 + 2, 107, nad * 100 + 2));
            config.controllers.push_back(c);
        }
        fSim = std::make_unique<sim::TSimulator>(config);
        std::string error;
        QVERIFY2(fSim->Start(&error), error.c_str());
        QDir().mkpath(Path("fw"));
        QDir().mkpath(Path("empty"));
        testsupport::WriteHexFile(Path("fw/io.hex").toStdString(), testsupport::FirmwareImage(1024, 29, 3, 4));
        // Written with the extra true flag. The dry run below expects exactly this one refused
        // file, under rule "checksum".
        testsupport::WriteHexFile(Path("fw/broken.hex").toStdString(), testsupport::FirmwareImage(512, 35, 3, 4), true);
    }

    void refusals_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("no usable image") << QStringList{"--firmware-dir", "empty"} << 4;
        QTest::newRow("no controller answers") << QStringList{"--firmware-dir", "fw", "--controller", "40"} << 2;
        QTest::newRow("not confirmed") << QStringList{"--firmware-dir", "fw", "--controller", "5"} << 5;
        // Without --firmware-dir the program exits 1 before any module is touched.
        QTest::newRow("no folder") << QStringList{"--controller", "5"} << 1;
    }
    void refusals()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        // Each refusal must leave boot entries unchanged, i.e. no module was put into its boot
        // loader.
        const uint64_t before = BootEntries();
        const TRun r = Run(QStringList{"update"} + args);
        QVERIFY2(r.exitCode == exitCode, qPrintable(Describe(r)));
        QCOMPARE(BootEntries(), before);
    }

    void dryRunThenRun()
    {
        const uint64_t before = BootEntries();
        TRun r = Run({"--json", "update", "--firmware-dir", "fw", "--dry-run"});
        QVERIFY2(r.exitCode == 0, qPrintable(Describe(r)));
        QCOMPARE(BootEntries(), before);
        QStringList actions;
        // Each module becomes "controller/nad action". These are sorted so the comparison does not
        // depend on the order modules appear in the JSON.
        for (const QJsonValue& v : r.json["modules"].toArray()) {
            const QJsonObject m = v.toObject();
            actions << QString("%1/%2 %3").arg(m["controller"].toInt()).arg(m["nad"].toInt()).arg(m["action"].toString());
        }
        actions.sort();
        QCOMPARE(actions, (QStringList{"12/121 update", "12/122 no image", "5/51 update", "5/52 no image"}));
        QCOMPARE(r.json["refused_files"].toArray().size(), 1);
        QCOMPARE(r.json["refused_files"].toArray()[0].toObject()["rule"].toString(), QString("checksum"));
        // Two modules to update with eight blocks each: 2 × 8 = 16.
        QCOMPARE(r.json["blocks"].toInt(), 16);

        // The confirmed run, updating two modules in parallel and writing the CSV report into the
        // temp dir.
        r = Run({"update", "--firmware-dir", "fw", "--yes", "--parallel", "2", "--report", Path("plant.csv")});
        QVERIFY2(r.exitCode == 0, qPrintable(Describe(r)));
        QFile csv(Path("plant.csv"));
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(csv.readAll());
        // Both updated modules appear with eight blocks, status ok and version 3.4.0.0.
        QCOMPARE(text.count(",update,8,ok,3.4.0.0,"), 2);
        // Not a terminal: one line per finished module on standard error.
        QCOMPARE(QString(r.err).count(": ok"), 2);
    }
};

QTEST_GUILESS_MAIN(TestKorvombxPlant)
#include "tst_cli_plant.moc"
