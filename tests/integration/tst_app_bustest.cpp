// The Bus quality window live against the virtual controller: opened through the main window's
// action over a scanned module table, measuring a healthy module, one with the bus-error flag and
// one that never answers, then closed and opened again.
#include "AppDriver.h"
#include "Fixtures.h"
#include "TestSupport.h"
#include "fBusTest.h"

#include "link/uCommSettings.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>

#include <functional>

namespace {

constexpr int32_t Healthy = 10;
constexpr int32_t BusErrorModule = 11;
constexpr int32_t Silent = 30; // in the table, but no module on the bus answers under it

// What the window showed at the end of each cycle.
struct TCycle {
    std::vector<double> quality;
    std::vector<bool> busError;
    double busQuality = 0;
    int32_t ethQuality = 0;
    int32_t ethSpeed = 0;
    bool ethLampGreen = false;
};

struct TRun {
    int result = -1;
    std::vector<TCycle> cycles;
    bool timersStoppedAtClose = false;
    bool indicatorsHiddenAtClose = false;
    bool busErrorLampRed = false;
    bool healthyLampNotRed = false;
    bool healthyBarDrawn = false;
    int rows = 0;
};

// The middle of the bus-error lamp, centred in its cell.
QRgb CentreOfLamp(const QImage& Image, const QRect& Cell)
{
    return Image.pixel(Cell.left() + (Cell.width() - 16) / 2 + 8, Cell.top() + 8);
}

bool IsRed(QRgb c)
{
    return qRed(c) > 150 && qGreen(c) < 90 && qBlue(c) < 90;
}

// Looks at the table as painted: the bus-error lamps and the healthy row's quality cell.
void InspectTable(TfmBusTest& W, TRun& Run)
{
    QTreeView& tree = *W.vstModules;
    const QImage image = tree.viewport()->grab().toImage();
    const int healthy = W.FindRow(Healthy);
    const int faulty = W.FindRow(BusErrorModule);
    const auto cell = [&tree](int Row, int Column) { return tree.visualRect(tree.model()->index(Row, Column)); };
    Run.busErrorLampRed = IsRed(CentreOfLamp(image, cell(faulty, TBusTestModel::bcBusError)));
    Run.healthyLampNotRed = !IsRed(CentreOfLamp(image, cell(healthy, TBusTestModel::bcBusError)));
    const QRect quality = cell(healthy, TBusTestModel::bcQuality);
    const QRgb bar = image.pixel(quality.left() + 3, quality.top() + quality.height() / 2);
    Run.healthyBarDrawn = qGreen(bar) > 100 && qRed(bar) < 40 && qBlue(bar) < 40;
}

// Opens the window through the action, lets it measure for Ms milliseconds, looks at it and closes it.
TRun Measure(TWorkflowSession& Session, int Ms, const std::function<void(TfmBusTest&)>& Check = {})
{
    TRun run;
    // At once when the window's event loop starts, before its first 20 ms tick.
    QTimer::singleShot(0, [&] {
        auto* w = qobject_cast<TfmBusTest*>(QApplication::activeModalWidget());
        if (!w)
            return; // the test fails on the result below
        run.rows = w->Model().rowCount();
        QObject::connect(w, &TfmBusTest::Updated, w, [&run, w] {
            TCycle c;
            for (const TBusTestNodeData& row : w->Meter().Rows()) {
                c.quality.push_back(row.Quality);
                c.busError.push_back(row.BusError);
            }
            c.busQuality = w->Meter().BusQuality();
            c.ethQuality = w->Meter().EthQuality();
            c.ethSpeed = w->Meter().EthSpeed();
            c.ethLampGreen = w->imgEthQuality->pixmap().cacheKey() ==
                             w->LampPixmap(TQualityLamp::qlGreen).cacheKey();
            run.cycles.push_back(c);
        });
        QObject::connect(w, &QDialog::finished, w, [&run, w] {
            run.timersStoppedAtClose = !w->TimersActive();
            run.indicatorsHiddenAtClose = w->imgEthTx->isHidden() && w->imgEthRx->isHidden() &&
                                          w->imgCANTx->isHidden() && w->imgCANRx->isHidden();
        });
        QTimer::singleShot(Ms, w, [&run, w, Check] {
            InspectTable(*w, run);
            if (Check)
                Check(*w);
            w->Button1->click();
        });
    });
    run.result = ExecuteBusTest(nullptr, Session);
    return run;
}

int Median(std::vector<int> Values)
{
    std::sort(Values.begin(), Values.end());
    return Values.empty() ? 0 : Values[Values.size() / 2];
}

} // namespace

class TestBusTestWindow : public QObject {
    Q_OBJECT

private:
    testsupport::TSimRig fRig;
    testsupport::TRecordingUser fUser;
    std::unique_ptr<TWorkflowSession> fSession;
    apptest::TModalFailSafe fFailSafe; // the window left open by a failed step ends the test

private slots:
    void init()
    {
        REQUIRE_PRIVATE_NETWORK();
        sim::SimModuleConfig faulty = testsupport::SimModule(BusErrorModule, 29, 1002);
        faulty.busError = true;
        fSession = fRig.Scanned(fUser, {testsupport::SimModule(Healthy, 29, 1001), faulty});
        QVERIFY(fSession);
        QVERIFY(fSession->AddModule(Silent));
        QCOMPARE(fSession->CheckedCount(), 3);
    }

    void cleanup()
    {
        fSession.reset();
        fRig.Stop();
    }

    void liveMeasurement()
    {
        const std::vector<TMBXDevice*> before = fSession->Modules().List();
        const TRun run = Measure(*fSession, 3500);
        QCOMPARE(run.result, TfmBusTest::mrClose);
        QCOMPARE(run.rows, 3);
        QVERIFY2(run.cycles.size() >= 10, qPrintable(QString::number(run.cycles.size())));
        // Rows in table order: healthy, bus error, silent.
        // A healthy module climbs 2 % per cycle until the 50-cycle window is full (100 %).
        int rising = 0, twoPercentSteps = 0;
        for (size_t i = 1; i < run.cycles.size(); ++i) {
            if (run.cycles[i - 1].quality[0] >= 100.0)
                continue;
            ++rising;
            twoPercentSteps += qAbs(run.cycles[i].quality[0] - run.cycles[i - 1].quality[0] - 2.0) < 1e-9;
        }
        QVERIFY2(twoPercentSteps >= rising * 3 / 4, qPrintable(QString("%1 of %2").arg(twoPercentSteps).arg(rising)));
        const TCycle& last = run.cycles.back();
        const double expected = std::min(100.0, 2.0 * double(run.cycles.size()));
        QVERIFY2(qAbs(last.quality[0] - expected) <= 6.0, qPrintable(QString::number(last.quality[0])));
        QVERIFY(last.quality[1] > 0);
        QCOMPARE(last.quality[2], 0.0);
        QCOMPARE(last.busError, (std::vector<bool>{false, true, false}));
        QCOMPARE(last.busQuality, (last.quality[0] + last.quality[1]) / 3);
        std::vector<int> speeds;
        for (const TCycle& c : run.cycles) {
            QCOMPARE(c.ethQuality, 100);
            QVERIFY(c.ethLampGreen);
            speeds.push_back(c.ethSpeed);
        }
        // One exchange per 20 ms tick, fewer when an answer takes longer than a tick.
        qInfo("%d cycles, healthy module %.1f %%, median speed %d msg/s", int(run.cycles.size()), last.quality[0],
              Median(speeds));
        QVERIFY2(Median(speeds) >= 20 && Median(speeds) <= 60, qPrintable(QString::number(Median(speeds))));
        QVERIFY(run.busErrorLampRed);
        QVERIFY(run.healthyLampNotRed);
        QVERIFY(run.healthyBarDrawn);
        QVERIFY(run.timersStoppedAtClose);
        QVERIFY(run.indicatorsHiddenAtClose);
        // The main window's table is whole: the same records, still checked.
        QCOMPARE(fSession->Modules().List(), before);
        QCOMPARE(fSession->CheckedCount(), 3);
        QCOMPARE(fSession->Modules().List()[0]->NAD(), Healthy);

        // Opened again, everything starts from zero.
        const TRun again = Measure(*fSession, 600);
        QCOMPARE(again.result, TfmBusTest::mrClose);
        QVERIFY(!again.cycles.empty());
        // (A loaded machine may let a cycle or two pass before the first one is seen; a window that
        // kept its counts would show the first run's level instead.)
        QVERIFY2(again.cycles.front().quality[0] <= 6.0 && again.cycles.front().quality[1] <= 6.0,
                 qPrintable(QString("%1 %2").arg(again.cycles.front().quality[0]).arg(again.cycles.front().quality[1])));
        QCOMPARE(fSession->Modules().List(), before);
    }

    // An idle controller's backlog is dropped before the first cycle, and the drain runs none of the
    // caller's events: the window starts measuring while it is being shown.
    void startDrainsBacklog()
    {
        sim::TSimController* controller = fRig.simulator->ControllerByNad(5);
        QVERIFY(controller->FillBacklogAsIdle(60000) > 0);
        const size_t idle = controller->BacklogFrames();
        bool eventRan = false;
        QTimer::singleShot(0, [&eventRan] { eventRan = true; });
        std::unique_ptr<TBusQualityMeter> meter = StartBusTest(*fSession);
        QVERIFY(meter);
        meter->Stop();
        QVERIFY(!eventRan);
        QVERIFY(meter->LastDrain().AnswersDropped > 0);
        QVERIFY2(controller->BacklogFrames() < idle / 4,
                 qPrintable(QString("%1 of %2 frames left").arg(controller->BacklogFrames()).arg(idle)));
        QTRY_VERIFY(eventRan);
    }

    // Requests lost on the link lower the Ethernet quality and turn its lamp red.
    void lossyLink()
    {
        sim::SimFaults faults;
        faults.lostRequestPercent = 50;
        fRig.simulator->ControllerByNad(5)->SetFaults(faults);
        // A lost request costs one short wait and is not retried, so a cycle sees it.
        fSession->Comm().SetWaitTime(100);
        fSession->Comm().SetNoRetires(0);
        const TRun run = Measure(*fSession, 3000);
        QCOMPARE(run.result, TfmBusTest::mrClose);
        QVERIFY(run.cycles.size() >= 5);
        int below = 0, sum = 0;
        for (const TCycle& c : run.cycles) {
            below += c.ethQuality < 100;
            sum += c.ethQuality;
            QCOMPARE(c.ethLampGreen, c.ethQuality == 100);
        }
        qInfo("%d cycles, %d below 100 %%, Ethernet quality %d %% on average", int(run.cycles.size()), below,
              sum / int(run.cycles.size()));
        QVERIFY2(below > 0 && sum / int(run.cycles.size()) < 90, qPrintable(QString::number(sum / int(run.cycles.size()))));
    }
};

QTEST_MAIN(TestBusTestWindow)
#include "tst_app_bustest.moc"
#include "operations/BusQualityMeter.h"
