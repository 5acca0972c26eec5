// One writer per controller inside the desktop program: while the plant update writes to a
// controller, the main window's commands that would talk to it are off, their hint naming the
// plant update, and forced they are refused without a frame to the modules; while the main window
// reads from the controller, the plant window can neither plan nor start.
#include "AppDriver.h"
#include "Fixtures.h"
#include "TestSupport.h"

#include "fMain.h"
#include "fPlantUpdate.h"
#include "uModuleModel.h"
#include "link/uCommSettings.h"
#include "sim/SimModules.h"
#include "plant/PlantUpdate.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

using namespace testsupport;
using namespace apptest;

namespace {

// A main window that keeps the messages the session gives it instead of showing boxes.
class TQuietMain : public TfmMain {
public:
    QStringList errors;
    void ShowMessage(const std::string& Text, TMessageKind Kind) override
    {
        if (Kind == TMessageKind::mkError)
            errors << QString::fromStdString(Text);
        else
            TfmMain::ShowMessage(Text, Kind);
    }
};

// "controller 5 (127.0.0.2) is in use by <Run>, since hh:mm"
bool NamesRun(const QString& Hint, const QString& Run)
{
    return QRegularExpression("^controller 5 \\(127\\.0\\.0\\.2\\) is in use by " + Run + ", since \\d\\d:\\d\\d$")
        .match(Hint)
        .hasMatch();
}

} // namespace

class TestAppLock : public QObject {
    Q_OBJECT

    QTemporaryDir fConfigDir;
    QTemporaryDir fDir;
    TSimRig fRig;
    TModalFailSafe fFailSafe;
    const TCommSettings fSettings{.TimeoutKorvoScan = 500, .TimeoutMBXDetection = 1000};

private slots:
    void initTestCase()
    {
        REQUIRE_PRIVATE_NETWORK();
        qputenv("XDG_CONFIG_HOME", fConfigDir.path().toUtf8());
        LoadDefaultCardDescriptions();
        // 101 gets the folder's image; 102's card has none, so the plant update never talks to it.
        QVERIFY(fRig.Start({SimModule(101, 29, 501), SimModule(102, 107, 502)}));
        WriteHexFile(fDir.filePath("io.hex").toStdString(), FirmwareImage(1024, 29, 3, 4));
    }
    void cleanupTestCase() { fRig.Stop(); }

    void oneWriterPerController()
    {
        TQuietMain w;
        w.Session().SetCommSettings(fSettings);
        w.CreateKeptDialogs();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTest::mouseClick(w.btnScanKorvos, Qt::LeftButton);
        QCOMPARE(w.KorvoModel()->rowCount(), 1);
        ClickRow(w.vstKorvos, 0);
        w.ActionList1Update();
        QTest::mouseClick(w.btnScanMBX, Qt::LeftButton);
        QCOMPARE(w.Session().Modules().Count(), 2);
        TMBXDevice* other = w.Session().Modules().FindByNAD(102);
        w.Session().CheckAllModules(false);
        w.Session().SetChecked(other, true);
        w.ActionList1Update();
        const QList<QPushButton*> talking = {w.btnScanMBX, w.btnReadFirmware, w.btnBusQuality};
        for (QPushButton* b : talking)
            QVERIFY(b->isEnabled() && !NamesRun(b->toolTip(), ".*"));
        const QString ownHint = w.btnReadFirmware->toolTip();

        w.acPlantUpdate->trigger();
        QVERIFY(w.fmPlantUpdate);
        TfmPlantUpdate& fm = *w.fmPlantUpdate;
        fm.edFolder->setText(fDir.path());
        QTest::mouseClick(fm.btnPlan, Qt::LeftButton);
        QCOMPARE(fm.Plant().Result().ToWrite(), 1);

        // While the plant update writes 101: what the main window shows, and what it does forced.
        const sim::TSimModuleState before = *fRig.bus->Module(1);
        bool looked = false;
        QStringList hints;
        bool allOff = true;
        TRunResult forcedRead = TRunResult::rrDone, forcedScan = TRunResult::rrDone;
        int rowsAfter = -1;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, &w, [&] {
            if (looked || fm.Plant().Running() == 0)
                return;
            looked = true;
            for (QPushButton* b : talking) {
                allOff = allOff && !b->isEnabled();
                hints << b->toolTip();
            }
            hints << w.acVerify->toolTip();
            forcedRead = ReadFirmware(w.Session(), fDir.path().toStdString());
            forcedScan = ScanMBXDevices(w.Session());
            rowsAfter = w.Session().Modules().Count();
        });
        watch.start(50);
        QTest::mouseClick(fm.btnStart, Qt::LeftButton);
        watch.stop();
        QVERIFY(looked);
        QVERIFY(allOff);
        for (const QString& h : hints)
            QVERIFY2(NamesRun(h, "the plant update"), qPrintable(h));
        QCOMPARE(forcedRead, TRunResult::rrRefused);
        QCOMPARE(forcedScan, TRunResult::rrRefused);
        QCOMPARE(w.errors.size(), 2);
        QVERIFY2(NamesRun(w.errors[0], "the plant update"), qPrintable(w.errors[0]));
        QCOMPARE(rowsAfter, 2); // a scan would have emptied the table first
        QCOMPARE(fRig.bus->Module(1)->framesReceived, before.framesReceived);
        QCOMPARE(fRig.bus->Module(1)->bootEntries, before.bootEntries);
        QCOMPARE(fm.Plant().Result().Count(TPlantResult::prOk), 1);

        // The plant is done: the commands are back, with their own hints.
        w.ActionList1Update();
        for (QPushButton* b : talking)
            QVERIFY(b->isEnabled());
        QCOMPARE(w.btnReadFirmware->toolTip(), ownHint);

        // The other way round: while the main window reads 102, the plant window waits.
        QVERIFY(fm.btnPlan->isEnabled() && fm.btnStart->isEnabled());
        w.ChooseFolder = [&](const QString&) { return fDir.path(); };
        bool plantOff = false;
        QString planHint, startHint;
        QObject::connect(&watch, &QTimer::timeout, &w, [&] {
            if (!w.Session().Busy() || !planHint.isEmpty())
                return;
            plantOff = !fm.btnPlan->isEnabled() && !fm.btnStart->isEnabled();
            planHint = fm.btnPlan->toolTip();
            startHint = fm.btnStart->toolTip();
        });
        watch.start(50);
        TModalAnswerer summary([](QWidget* Box) { return qobject_cast<QMessageBox*>(Box) && Box->close(); });
        QTest::mouseClick(w.btnReadFirmware, Qt::LeftButton);
        watch.stop();
        QVERIFY(plantOff);
        QVERIFY2(NamesRun(planHint, "the firmware read-back"), qPrintable(planHint));
        QVERIFY2(NamesRun(startHint, "the firmware read-back"), qPrintable(startHint));
        QVERIFY(fm.btnPlan->isEnabled() && fm.btnStart->isEnabled());
        QVERIFY(fm.btnStart->toolTip().isEmpty());
        fm.close();
    }
};

QTEST_MAIN(TestAppLock)
#include "tst_app_lock.moc"
