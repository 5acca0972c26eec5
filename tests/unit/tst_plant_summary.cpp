// What a front end says of a large plant: the outcome grouped by result and by the plan's action,
// the modules that need a look listed under their group (at most a few, the rest counted), and one
// line per controller while it is written.
#include "TestSupport.h"
#include "plant/PlantSummary.h"

#include <QtTest>

#include <map>

namespace {

// "result/action/reason" per module of controller 5 (a reason may be empty); results "ok", "failed",
// "not started", "running", "waiting" or "-" for a module the plan leaves alone; actions as shown.
TPlantPlan PlanOf(const QStringList& Modules, bool SilentController = false)
{
    TPlantPlan plan;
    TPlantController ctl;
    ctl.NAD = 5;
    ctl.Answered = true;
    plan.Controllers.push_back(ctl);
    if (SilentController) {
        TPlantController silent;
        silent.NAD = 33;
        plan.Controllers.push_back(silent);
    }
    const std::map<QString, TPlantResult> results = {
        {"ok", TPlantResult::prOk},           {"failed", TPlantResult::prFailed},
        {"not started", TPlantResult::prNotStarted}, {"running", TPlantResult::prRunning},
        {"waiting", TPlantResult::prPending}, {"-", TPlantResult::prNone}};
    const std::map<QString, TPlantAction> actions = {
        {"update", TPlantAction::paUpdate}, {"up to date", TPlantAction::paUpToDate}, {"no image", TPlantAction::paNoImage}};
    for (int i = 0; i < Modules.size(); ++i) {
        const QStringList f = Modules[i].split('/');
        TPlantModule m;
        m.ControllerNAD = 5;
        m.NAD = 101 + i;
        m.CardName = "MBX-AIO8";
        m.Serial = 5101 + i;
        m.Result = results.at(f[0]);
        m.Action = actions.at(f[1]);
        m.Reason = f[2].toStdString();
        m.Percent = 10 * i;
        plan.Modules.push_back(m);
    }
    return plan;
}

} // namespace

class TestPlantSummary : public QObject {
    Q_OBJECT
private slots:
    void outcome_data()
    {
        QTest::addColumn<QStringList>("modules");
        QTest::addColumn<bool>("silentController");
        QTest::addColumn<QString>("text");
        QTest::newRow("all ok: one line")
            << QStringList{"ok/update/", "ok/update/", "ok/update/"} << false << "ok: 3\n";
        QTest::newRow("what needs a look is listed under its group")
            << QStringList{"ok/update/", "ok/update/version not confirmed", "failed/update/block 3: no answer",
                           "not started/update/not started: 1 module failed", "-/up to date/", "-/no image/no file for card 29"}
            << false
            << "ok: 2\n"
               "  controller 5 module 102 MBX-AIO8 serial 5102: version not confirmed\n"
               "failed: 1\n"
               "  controller 5 module 103 MBX-AIO8 serial 5103: block 3: no answer\n"
               "not started: 1\n"
               "  controller 5 module 104 MBX-AIO8 serial 5104: not started: 1 module failed\n"
               "up to date: 1\n"
               "no image: 1\n"
               "  controller 5 module 106 MBX-AIO8 serial 5106: no file for card 29\n";
        QTest::newRow("a long group is counted past the first few")
            << QStringList{"failed/update/a", "failed/update/b", "failed/update/c", "failed/update/d"} << false
            << "failed: 4\n"
               "  controller 5 module 101 MBX-AIO8 serial 5101: a\n"
               "  controller 5 module 102 MBX-AIO8 serial 5102: b\n"
               "  ... and 2 more\n";
        QTest::newRow("a controller without answer")
            << QStringList{"ok/update/"} << true << "ok: 1\ncontrollers without answer: 1 (33)\n";
    }
    void outcome()
    {
        QFETCH(QStringList, modules);
        QFETCH(bool, silentController);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(PlantOutcomeText(PlanOf(modules, silentController), 2)), text);
    }

    // One controller's line while it is written: its counts, then each running module's percentage.
    void controllerLine()
    {
        const TPlantPlan plan = PlanOf({"ok/update/", "failed/update/x", "running/update/", "running/update/", "waiting/update/"}, true);
        const std::vector<TPlantControllerCount> counts = CountByController(plan);
        QCOMPARE(counts.size(), size_t(2));
        QCOMPARE(QString::fromStdString(PlantControllerLine(plan.Controllers[0], counts[0])),
                 QString("controller 5: 1 ok, 1 failed, 1 left; running 103:20% 104:30%"));
        QCOMPARE(QString::fromStdString(PlantControllerLine(plan.Controllers[1], counts[1])),
                 QString("controller 33: no answer"));
    }
};

QTEST_GUILESS_MAIN(TestPlantSummary)
#include "tst_plant_summary.moc"
