// One writer per controller across programs: two korvombx sends started at once on one controller,
// of which exactly one writes and the other ends at once with exit code 2 and who holds the
// controller; and the lock a killed korvombx left behind, taken over by the next one.
#include "Fixtures.h"
#include "TestSupport.h"

#include "platform/Platform.h"
#include "sim/SimModules.h"
#include "session/ControllerLock.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>

using namespace testsupport;

class TestCliLock : public QObject {
    Q_OBJECT

    QString fBin;
    QTemporaryDir fTemp;
    TSimRig fRig;

    void Start(QProcess& P, const QStringList& Args) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", fTemp.filePath("config"));
        P.setProcessEnvironment(env);
        P.start(fBin, Args);
        QVERIFY(P.waitForStarted());
    }
    QStringList SendArgs(int Module, const QString& Hex) const
    {
        return {"--json", "send", "--controller", "5", "--module", QString::number(Module), "--firmware", Hex};
    }
    static QString Describe(QProcess& P)
    {
        return QString("exit %1\nstdout: %2\nstderr: %3")
            .arg(P.exitCode())
            .arg(QString(P.readAllStandardOutput()), QString(P.readAllStandardError()));
    }

private slots:
    void initTestCase()
    {
        REQUIRE_PRIVATE_NETWORK();
        fBin = qEnvironmentVariable("KORVOMBX_BIN");
        QVERIFY2(QFileInfo(fBin).isExecutable(), "KORVOMBX_BIN must name the built korvombx (ctest sets it)");
        QVERIFY(fTemp.isValid());
        QVERIFY(fRig.Start({SimModule(101, 29, 501), SimModule(102, 29, 502), SimModule(103, 29, 503)}));
        // Eight blocks at 500 ms each: the first send still writes when the second has ended.
        WriteHexFile(fTemp.filePath("io.hex").toStdString(), FirmwareImage(1024, 29, 3, 4));
        WriteHexFile(fTemp.filePath("long.hex").toStdString(), FirmwareImage(8192, 29, 3, 5));
    }
    void cleanupTestCase() { fRig.Stop(); }

    void secondSendRefusedAtOnce()
    {
        QProcess a, b;
        Start(a, SendArgs(101, fTemp.filePath("io.hex")));
        Start(b, SendArgs(102, fTemp.filePath("io.hex")));
        QVERIFY(QTest::qWaitFor([&] { return a.state() == QProcess::NotRunning || b.state() == QProcess::NotRunning; },
                                60000));
        QProcess& loser = a.state() == QProcess::NotRunning ? a : b;
        QProcess& winner = &loser == &a ? b : a;
        const int loserModule = &loser == &a ? 0 : 1, winnerModule = &loser == &a ? 1 : 0;
        // The refused one ended while the other was still at work, and never reached the modules.
        QVERIFY2(winner.state() == QProcess::Running, qPrintable(Describe(winner)));
        QCOMPARE(loser.exitCode(), 2);
        const QString said = loser.readAllStandardError();
        const QRegularExpression expected("controller 5 \\(127\\.0\\.0\\.2\\) is in use by korvombx, process " +
                                          QString::number(winner.processId()) + ", since \\d\\d:\\d\\d\n");
        QVERIFY2(expected.match(said).hasMatch(), qPrintable(said));
        QVERIFY(winner.waitForFinished(60000));
        QVERIFY2(winner.exitCode() == 0, qPrintable(Describe(winner)));
        QCOMPARE(fRig.bus->Module(winnerModule)->blocksWritten, 8u);
        QCOMPARE(fRig.bus->Module(loserModule)->bootEntries, 0u);
        QCOMPARE(fRig.bus->Module(loserModule)->blocksWritten, 0u);
        QVERIFY(!QFile::exists(QString::fromStdString(TControllerLock::FileName(5))));
    }

    void lockOfKilledProgramTakenOver()
    {
        const QString lockFile = QString::fromStdString(TControllerLock::FileName(5));
        QProcess killed;
        Start(killed, SendArgs(103, fTemp.filePath("long.hex")));
        QVERIFY(QTest::qWaitFor([&] { return fRig.bus->Module(2)->blocksWritten > 0; }, 30000));
        ::kill(pid_t(killed.processId()), SIGKILL);
        QVERIFY(killed.waitForFinished(10000));
        QCOMPARE(killed.exitStatus(), QProcess::CrashExit);
        QVERIFY(QFile::exists(lockFile)); // what the killed program left

        QProcess next;
        Start(next, {"--json", "modules", "--controller", "5"});
        QVERIFY(next.waitForFinished(60000));
        QVERIFY2(next.exitCode() == 0, qPrintable(Describe(next)));
        QVERIFY(!QFile::exists(lockFile));
    }
};

QTEST_GUILESS_MAIN(TestCliLock)
#include "tst_cli_lock.moc"
