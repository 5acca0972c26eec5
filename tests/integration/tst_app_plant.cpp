// The "Plant update" window against two simulated controllers: opened from the controller list's
// context menu and with Ctrl+U, it plans (rows with actions and lamps), runs (progress bars, results)
// and sums up through its widgets, and saves the report.
#include "AppDriver.h"
#include "Fixtures.h"
#include "TestSupport.h"

#include "fMain.h"
#include "fPlantUpdate.h"
#include "uPictures.h"
#include "plant/PlantUpdate.h"
#include "uModuleModel.h"
#include "link/uCommSettings.h"
#include "sim/SimModules.h"

#include <QContextMenuEvent>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

using namespace testsupport;
using namespace apptest;

class TestAppPlant : public QObject {
    Q_OBJECT

    QTemporaryDir fConfigDir;
    QTemporaryDir fDir;
    TSimRig fRig;
    const TCommSettings fSettings{.TimeoutKorvoScan = 500};

private slots:
    void initTestCase()
    {
        REQUIRE_PRIVATE_NETWORK();
        qputenv("XDG_CONFIG_HOME", fConfigDir.path().toUtf8());
        LoadDefaultCardDescriptions();
        QVERIFY(fRig.Start({SimModule(101, 29, 501)}, {SimModule(201, 29, 601), SimModule(202, 107, 602)}));
        WriteHexFile(fDir.filePath("io.hex").toStdString(), FirmwareImage(1024, 29, 3, 4));
    }
    void cleanupTestCase() { fRig.Stop(); }

    void planRunAndSummary()
    {
        TfmMain w;
        w.Session().SetCommSettings(fSettings);
        w.CreateKeptDialogs();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QRect listBefore = w.vstKorvos->geometry();
        QTest::mouseClick(w.btnScanKorvos, Qt::LeftButton);
        QCOMPARE(w.KorvoModel()->rowCount(), 2);

        // The controller list's menu has the command; Ctrl+U opens the window.
        const QPoint at = w.vstKorvos->viewport()->rect().center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, w.vstKorvos->viewport()->mapToGlobal(at));
        QApplication::sendEvent(w.vstKorvos->viewport(), &event);
        QVERIFY(WaitFor([&] { return w.mnuKorvos->isVisible(); }, 2000));
        QCOMPARE(w.mnuKorvos->actions().first()->text(), QString("Plant update..."));
        // Ctrl+U is the same command, anywhere in the main window.
        QCOMPARE(w.acPlantUpdate->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_U));
        QCOMPARE(w.acPlantUpdate->shortcutContext(), Qt::WindowShortcut);
        QVERIFY(w.actions().contains(w.acPlantUpdate));
        w.mnuKorvos->actions().first()->trigger();
        w.mnuKorvos->hide();
        QVERIFY(WaitFor([&] { return w.fmPlantUpdate && w.fmPlantUpdate->isVisible(); }, 2000));
        QCOMPARE(w.vstKorvos->geometry(), listBefore);
        TfmPlantUpdate& fm = *w.fmPlantUpdate;
        // Fail-safe: a run that hangs is cancelled, so the test ends.
        QTimer failSafe;
        failSafe.setSingleShot(true);
        QObject::connect(&failSafe, &QTimer::timeout, &fm, [&] { fm.Plant().Cancel(); });
        failSafe.start(120000);

        QVERIFY(!fm.btnPlan->isEnabled() && !fm.btnStart->isEnabled());
        fm.ChooseFolder = [&] { return fDir.path(); };
        QTest::mouseClick(fm.btnFolder, Qt::LeftButton);
        QCOMPARE(fm.edFolder->text(), fDir.path());
        // The window stays open: settings changed since it opened count for its next plan and run.
        TCommSettings changed = fSettings;
        changed.TimeoutMBXInfo = 400;
        w.Session().SetCommSettings(changed);
        QTest::mouseClick(fm.btnPlan, Qt::LeftButton);
        QVERIFY(fm.Plant().CommSettings() == changed);
        QCOMPARE(fm.tvPlan->topLevelItemCount(), 3);
        QStringList actions;
        for (int r = 0; r < 3; ++r)
            actions << fm.tvPlan->topLevelItem(r)->text(TfmPlantUpdate::pcController) + "/" +
                           fm.tvPlan->topLevelItem(r)->text(TfmPlantUpdate::pcNAD) + " " +
                           fm.tvPlan->topLevelItem(r)->text(TfmPlantUpdate::pcAction);
        actions.sort();
        QCOMPARE(actions, (QStringList{"3/201 update", "3/202 no image", "5/101 update"}));
        QVERIFY2(fm.lblSummary->text().startsWith("2 modules to write, 16 blocks"), qPrintable(fm.lblSummary->text()));
        QVERIFY(fm.btnStart->isEnabled());

        // While it runs, Start is off and Cancel on; some row's bar moves.
        bool sawRunning = false;
        int highest = 0;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, &fm, [&] {
            sawRunning = sawRunning || (!fm.btnStart->isEnabled() && fm.btnCancel->isEnabled());
            for (int r = 0; r < 3; ++r)
                if (QProgressBar* bar = fm.RowProgress(r))
                    highest = std::max(highest, bar->value());
        });
        watch.start(100);
        changed.TimeoutMBXSend = 450;
        w.Session().SetCommSettings(changed);
        QTest::mouseClick(fm.btnStart, Qt::LeftButton);
        watch.stop();
        QVERIFY(fm.Plant().CommSettings() == changed);
        QVERIFY(sawRunning);
        QVERIFY(highest > 0);
        for (int r = 0; r < 3; ++r) {
            QTreeWidgetItem* item = fm.tvPlan->topLevelItem(r);
            const bool writes = item->text(TfmPlantUpdate::pcAction) == "update";
            QCOMPARE(item->text(TfmPlantUpdate::pcResult), writes ? QString("ok") : QString());
            if (writes) {
                QCOMPARE(fm.RowProgress(r)->value(), 100);
                QCOMPARE(item->text(TfmPlantUpdate::pcFirmwareNow), QString("3.4.0.0"));
            }
        }
        QVERIFY2(fm.lblSummary->text().startsWith("Plant update done: 2 ok, 0 failed"), qPrintable(fm.lblSummary->text()));
        // What is left for the user: the module without an image.
        QVERIFY2(fm.lblSummary->text().endsWith(" Left: 1 with no image."), qPrintable(fm.lblSummary->text()));

        const QString report = fDir.filePath("report.csv");
        fm.ChooseReportFile = [&] { return report; };
        QTest::mouseClick(fm.btnSaveReport, Qt::LeftButton);
        QFile file(report);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString csv = QString::fromUtf8(file.readAll());
        QVERIFY(csv.startsWith("Controller,IP,NAD,Card,Serial,Firmware now,Firmware in folder,Action,Blocks,Result"));
        QCOMPARE(csv.count(",update,8,ok,3.4.0.0,"), 2);
        fm.close();
    }

    // Closing the plant window or the main window while the update writes asks first, as during a
    // send. "No": the run goes on and every module ends ok. "Yes": the run is cancelled as Cancel
    // does (the running module "cancelled", the next "not started" with a grey lamp), and the
    // window closes once it has stopped.
    void closeDuringARun_data()
    {
        QTest::addColumn<bool>("mainWindow");
        QTest::addColumn<bool>("quit");
        QTest::newRow("plant window, No") << false << false;
        QTest::newRow("plant window, Yes") << false << true;
        QTest::newRow("main window, No") << true << false;
        QTest::newRow("main window, Yes") << true << true;
    }
    void closeDuringARun()
    {
        QFETCH(bool, mainWindow);
        QFETCH(bool, quit);
        fRig.Stop();
        QVERIFY(fRig.Start({SimModule(101, 29, 501), SimModule(102, 29, 502)}));
        TfmMain w;
        w.Session().SetCommSettings(fSettings);
        w.CreateKeptDialogs();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.acPlantUpdate->trigger();
        QVERIFY(w.fmPlantUpdate);
        TfmPlantUpdate& fm = *w.fmPlantUpdate;
        fm.ChooseFolder = [&] { return fDir.path(); };
        QTest::mouseClick(fm.btnFolder, Qt::LeftButton);
        QTest::mouseClick(fm.btnPlan, Qt::LeftButton);
        QCOMPARE(fm.tvPlan->topLevelItemCount(), 2);
        QWidget& target = mainWindow ? static_cast<QWidget&>(w) : static_cast<QWidget&>(fm);

        QTimer closer;
        closer.setInterval(10);
        connect(&closer, &QTimer::timeout, &fm, [&] {
            if (fm.RowProgress(0) && fm.RowProgress(0)->value() > 0) {
                closer.stop();
                target.close();
            }
        });
        QStringList questions;
        TModalAnswerer answer([&](QWidget* dlg) {
            auto* box = qobject_cast<QMessageBox*>(dlg);
            if (!box)
                return false;
            questions << box->text();
            QTest::mouseClick(box->button(quit ? QMessageBox::Yes : QMessageBox::No), Qt::LeftButton);
            return true;
        });
        TFailSafe failSafe(60000);
        closer.start();
        QTest::mouseClick(fm.btnStart, Qt::LeftButton);
        QVERIFY(!failSafe.Fired());
        QCOMPARE(questions, QStringList({QString::fromUtf8(wftext::StopAndQuit)}));
        const auto result = [&](int Row) { return fm.tvPlan->topLevelItem(Row)->text(TfmPlantUpdate::pcResult); };
        if (quit) {
            QCOMPARE(result(0), QString("cancelled"));
            QCOMPARE(result(1), QString("not started"));
            const QImage lamp = fm.tvPlan->topLevelItem(1)->icon(TfmPlantUpdate::pcLamp).pixmap(16, 16).toImage();
            QCOMPARE(lamp, LedPicture(0).toImage());
            QVERIFY(fRig.bus->Module(fRig.bus->ModulesAtNAD(101).front())->bootLoaderActive);
            QVERIFY(WaitFor([&] { return !target.isVisible(); }, 5000));
        } else {
            QCOMPARE(result(0), QString("ok"));
            QCOMPARE(result(1), QString("ok"));
            QCoreApplication::processEvents();
            QVERIFY(target.isVisible());
        }
    }

    // At the window's first size every column is on screen, the lamp's included, and no header is cut.
    void columnsFitAtTheFirstSize()
    {
        TRecordingUser user;
        TWorkflowSession model(user);
        TfmPlantUpdate fm(model);
        fm.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fm));
        const QHeaderView* h = fm.tvPlan->header();
        const QFontMetrics metrics(h->font());
        const int margin = 2 * fm.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, h);
        for (int c = 0; c < TfmPlantUpdate::pcCount; ++c) {
            const QString text = fm.tvPlan->headerItem()->text(c);
            QVERIFY2(h->sectionSize(c) >= metrics.horizontalAdvance(text) + margin, qPrintable(text));
        }
        QVERIFY(h->sectionSize(TfmPlantUpdate::pcLamp) >= fm.style()->pixelMetric(QStyle::PM_SmallIconSize) + 4);
        // Room for them all beside the vertical scroll bar a long plan brings.
        const int scrollBar = fm.tvPlan->verticalScrollBar()->isVisible()
                                  ? 0
                                  : fm.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, fm.tvPlan);
        QVERIFY2(h->length() <= fm.tvPlan->viewport()->width() - scrollBar,
                 qPrintable(QString("%1 > %2").arg(h->length()).arg(fm.tvPlan->viewport()->width() - scrollBar)));
    }
};

QTEST_MAIN(TestAppPlant)
#include "tst_app_plant.moc"
