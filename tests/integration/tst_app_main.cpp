// The main window driven through its widgets against virtual controllers and modules over loopback
// UDP: the controller list, the module scan's judgement, loading files, sending, cancelling, the
// two warnings, split and read-back, and the New NAD editor.
#include "AppDriver.h"
#include "Fixtures.h"
#include "TestSupport.h"

#include "fAutofill.h"
#include "fMain.h"
#include "uElidedLabel.h"
#include "fProgress.h"
#include "fWarning.h"
#include "uModuleModel.h"
#include "uModuleView.h"
#include "link/uCommSettings.h"
#include "modules/uMBXHelper.h"
#include "sim/SimModules.h"
#include "sim/Simulator.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QScreen>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>

#include <fstream>
#include <map>

using namespace testsupport;
using namespace apptest;

namespace {

struct TController {
    uint32_t nad;
    std::string ip;
    std::vector<sim::SimModuleConfig> modules;
};

// Virtual controllers with their module buses, looked up by controller NAD.
struct TSimPlant {
    std::unique_ptr<sim::TSimulator> simulator;
    std::map<uint32_t, sim::TSimModuleBus*> buses;

    bool Start(const std::vector<TController>& controllers)
    {
        simulator = std::make_unique<sim::TSimulator>();
        uint32_t current = 0;
        simulator->SetModuleBusFactory([this, &current](const std::vector<sim::SimModuleConfig>& m, uint32_t seed) {
            auto made = std::make_unique<sim::TSimModuleBus>(m, seed);
            buses[current] = made.get();
            return made;
        });
        for (const TController& c : controllers) {
            sim::SimControllerConfig cfg;
            cfg.nad = c.nad;
            cfg.ip = c.ip;
            cfg.seed = c.nad;
            cfg.modules = c.modules;
            current = c.nad;
            if (!simulator->AddController(cfg))
                return false;
        }
        return simulator->Start();
    }
    sim::TSimModuleBus& Bus(uint32_t nad = 5) { return *buses.at(nad); }
    // The id of the (first) virtual module at a NAD.
    int Id(uint32_t nad, uint32_t controller = 5)
    {
        const std::vector<int> ids = Bus(controller).ModulesAtNAD(nad);
        return ids.empty() ? -1 : ids.front();
    }
};

sim::SimModuleConfig Old(uint32_t nad)
{
    sim::SimModuleConfig m = SimModule(nad, 29, 9000 + nad);
    m.versionMajor = 2;
    return m;
}

// A main window whose detection wait can be watched: the test changes the virtual modules while
// the announcements are being counted and before the card information is read.
class TTestMain : public TfmMain {
public:
    std::function<void()> duringDetection;
    std::function<void()> afterDetection;
    bool DetectionWait(TMBXCommunicator& Comm, int32_t TotalWaitMs) override
    {
        if (duringDetection)
            QTimer::singleShot(1000, duringDetection);
        const bool ok = TfmMain::DetectionWait(Comm, TotalWaitMs);
        if (afterDetection)
            afterDetection();
        return ok;
    }
};

QString Cell(TfmMain& W, int Row, int Column)
{
    return W.ModuleModel()->index(Row, Column).data(Qt::DisplayRole).toString();
}

QString KorvoRow(TfmMain& W, int Row)
{
    return W.KorvoModel()->index(Row, 0).data(Qt::DisplayRole).toString();
}

bool RowChecked(TfmMain& W, int Row)
{
    return W.ModuleModel()->index(Row, 0).data(Qt::CheckStateRole).toInt() == Qt::Checked;
}

bool RowDisabled(TfmMain& W, int Row)
{
    return !(W.ModuleModel()->index(Row, 0).flags() & Qt::ItemIsEnabled);
}

int RowOfNAD(TfmMain& W, int32_t NAD)
{
    for (int r = 0; r < W.ModuleModel()->rowCount(); ++r)
        if (W.RowDevice(r) && W.RowDevice(r)->NAD() == NAD)
            return r;
    return -1;
}

// Scan the controllers, choose the one with this NAD and scan its modules, all through clicks.
void ScanModulesOf(TfmMain& W, int32_t Korvo)
{
    QTest::mouseClick(W.btnScanKorvos, Qt::LeftButton);
    int row = -1;
    for (int r = 0; r < W.KorvoModel()->rowCount(); ++r)
        if (KorvoRow(W, r).endsWith(QString("  %1").arg(Korvo)))
            row = r;
    QVERIFY2(row >= 0, "the controller did not answer the scan");
    ClickRow(W.vstKorvos, row);
    W.ActionList1Update();
    QVERIFY(W.btnScanMBX->isEnabled());
    QTest::mouseClick(W.btnScanMBX, Qt::LeftButton);
}

// Answers message boxes with OK and records their texts; warning dialogs as told.
struct TBoxes {
    QStringList texts;
    bool confirmWarnings = false;
    std::unique_ptr<TModalAnswerer> answerer;
    TBoxes()
    {
        answerer = std::make_unique<TModalAnswerer>([this](QWidget* w) {
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                texts << box->text();
                box->accept();
                return true;
            }
            if (auto* warn = qobject_cast<TfmWarningDlg*>(w)) {
                texts << warn->lblText->text();
                if (confirmWarnings) {
                    QTest::mouseClick(warn->cbConfirm, Qt::LeftButton);
                    QTest::mouseClick(warn->btnYes, Qt::LeftButton);
                } else {
                    QTest::mouseClick(warn->btnNo, Qt::LeftButton);
                }
                return true;
            }
            return false;
        });
    }
};

std::vector<uint8_t> ReadAll(const QString& Path)
{
    QFile f(Path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray b = f.readAll();
    return std::vector<uint8_t>(b.begin(), b.end());
}

} // namespace

class TestAppMain : public QObject {
    Q_OBJECT

    TSimPlant fPlant;
    std::unique_ptr<QTemporaryDir> fDir;
    QTemporaryDir fConfigDir; // the settings store of every test, never the user's
    apptest::TModalFailSafe fFailSafe; // a window nobody closes ends the test instead of hanging it
    TCommSettings fSettings;           // what the test's main windows run with

    std::unique_ptr<TTestMain> NewMain()
    {
        auto w = std::make_unique<TTestMain>();
        w->Session().SetCommSettings(fSettings);
        w->CreateKeptDialogs();
        w->show();
        // Window shortcuts (Ctrl+Up / Ctrl+Down) reach only the active window.
        w->activateWindow();
        if (!QTest::qWaitForWindowActive(w.get()))
            qWarning("main window not active: shortcuts will not fire");
        return w;
    }

    QString Hex(const std::vector<uint8_t>& Image, const QString& Name = "fw.hex", bool Broken = false)
    {
        const QString path = fDir->filePath(Name);
        WriteHexFile(path.toStdString(), Image, Broken);
        return path;
    }

    void Open(TfmMain& W, QPushButton* Button, const QString& Path)
    {
        W.ChooseOpenFile = [Path](const QString&, const QString&) { return Path; };
        QTest::mouseClick(Button, Qt::LeftButton);
    }

    // Starts editing the New NAD of a row by clicks and types Text followed by Key.
    void EditNewNAD(TfmMain& W, int Row, const QString& Text, Qt::Key Key = Qt::Key_Return)
    {
        ClickRow(W.vstMBXDevices, Row, 2);
        ClickRow(W.vstMBXDevices, Row, mcNewNAD);
        auto* edit = W.vstMBXDevices->findChild<QLineEdit*>();
        QVERIFY2(edit && edit->isVisible(), "no editor opened on the New NAD cell");
        edit->selectAll();
        if (Text.isEmpty())
            QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, Text);
        QTest::keyClick(edit, Key);
        QVERIFY(WaitFor([&] { return !W.vstMBXDevices->findChild<QLineEdit*>() ||
                                     !W.vstMBXDevices->findChild<QLineEdit*>()->isVisible(); },
                        2000));
    }

private slots:
    void initTestCase()
    {
        REQUIRE_PRIVATE_NETWORK();
        qputenv("XDG_CONFIG_HOME", fConfigDir.path().toUtf8());
        LoadDefaultCardDescriptions();
    }
    void init()
    {
        fDir = std::make_unique<QTemporaryDir>();
        fSettings = {.TimeoutKorvoScan = 500, .TimeoutMBXDetection = 1000};
    }
    void cleanup() { fPlant = TSimPlant(); }

    void startState()
    {
        auto w = NewMain();
        QCoreApplication::processEvents();
        w->ActionList1Update();
        QCOMPARE(w->KorvoModel()->rowCount(), 0);
        QCOMPARE(w->ModuleModel()->rowCount(), 0);
        for (QPushButton* b : {w->btnScanMBX, w->btnWrite, w->btnReadFirmware, w->btnReadConfiguration, w->btnFill,
                               w->btnBusQuality})
            QVERIFY2(!b->isEnabled(), qPrintable(b->text()));
        QVERIFY(w->btnScanKorvos->isEnabled());
        QVERIFY(w->windowTitle().startsWith("KorvoMBXManager v"));
        QCOMPARE(w->gbFirmware->width() + w->gbConfiguration->width() + 3 * 8 <= w->width() + 1, true);
    }

    void resizeSplitsTheFileBoxes()
    {
        auto w = NewMain();
        w->resize(1000, 602);
        QCoreApplication::processEvents();
        QCOMPARE(w->gbFirmware->width(), 656);
        QCOMPARE(w->gbConfiguration->width(), 320);
        QCOMPARE(w->gbConfiguration->x(), 672);
    }

    void controllerList()
    {
        QVERIFY(fPlant.Start({{300, "127.0.0.2", {SimModule(31, 29, 1)}},
                              {7, "127.0.0.3", {SimModule(71, 29, 2)}},
                              {52, "127.0.0.4", {SimModule(521, 29, 3)}}}));
        auto w = NewMain();
        QTest::mouseClick(w->btnScanKorvos, Qt::LeftButton);
        QCOMPARE(w->KorvoModel()->rowCount(), 3);
        QCOMPARE(KorvoRow(*w, 0), QString("1.  7"));
        QCOMPARE(KorvoRow(*w, 1), QString("2.  52"));
        QCOMPARE(KorvoRow(*w, 2), QString("3.  300"));
        QCOMPARE(w->KorvoModel()->index(0, 0).data(Qt::ToolTipRole).toString(), QString("127.0.0.3"));

        // A double click checks the row and scans its modules at once.
        DoubleClickRow(w->vstKorvos, 0);
        QCOMPARE(w->ModuleModel()->rowCount(), 1);
        QCOMPARE(Cell(*w, 0, mcNAD), QString("71"));
        // The target's own row keeps the table; another row empties it.
        ClickRow(w->vstKorvos, 0);
        QCOMPARE(w->ModuleModel()->rowCount(), 1);
        ClickRow(w->vstKorvos, 1);
        QCOMPARE(w->ModuleModel()->rowCount(), 0);
        QCOMPARE(w->KorvoModel()->CheckedRow(), 1);

        // The header reverses the order and empties the module table; a second click restores it.
        DoubleClickRow(w->vstKorvos, 1);
        QCOMPARE(w->ModuleModel()->rowCount(), 1);
        ClickHeader(w->vstKorvos, 0);
        QCOMPARE(KorvoRow(*w, 0), QString("1.  300"));
        QCOMPARE(KorvoRow(*w, 2), QString("3.  7"));
        QCOMPARE(w->ModuleModel()->rowCount(), 0);
        ClickHeader(w->vstKorvos, 0);
        QCOMPARE(KorvoRow(*w, 0), QString("1.  7"));
    }

    // Duplicates, a module heard too rarely that never answers, one heard rarely that answers,
    // old firmware, and healthy modules with their card information.
    void moduleScanJudgesModules()
    {
        fSettings.TimeoutMBXDetection = 2500;
        QVERIFY(fPlant.Start({{5, "127.0.0.2",
                               {SimModule(101, 29, 20001), SimModule(102, 35, 20002, "[A]\r\n"), SimModule(103, 29, 20003),
                                SimModule(103, 29, 20004), SimModule(104, 107, 20005), SimModule(105, 29, 20006),
                                Old(106)}}}));
        auto w = NewMain();
        const int rare1 = fPlant.Id(104), rare2 = fPlant.Id(105);
        // Both rare modules fall silent a second into the count; only 105 comes back for its card information.
        w->duringDetection = [&] {
            fPlant.Bus().SetDropPercent(rare1, 100);
            fPlant.Bus().SetDropPercent(rare2, 100);
        };
        w->afterDetection = [&] { fPlant.Bus().SetDropPercent(rare2, 0); };
        ScanModulesOf(*w, 5);

        QCOMPARE(w->ModuleModel()->rowCount(), 6);
        for (int r = 0; r < 6; ++r)
            QCOMPARE(Cell(*w, r, mcNAD), QString::number(101 + r));
        QCOMPARE(Cell(*w, 0, mcStatus), QString("ok"));
        QCOMPARE(Cell(*w, 0, mcSerial), QString("20001"));
        QCOMPARE(Cell(*w, 0, mcType), QString::fromStdString(CardIdToName(29)));
        QVERIFY(!Cell(*w, 0, mcFirmware).isEmpty());
        QVERIFY(!Cell(*w, 0, mcTransferDate).isEmpty());
        QCOMPARE(w->ModuleModel()->index(0, mcLamp).data(ModuleLampRole).toInt(), 1);

        const int dup = 2;
        QCOMPARE(Cell(*w, dup, mcStatus), QString("duplicate"));
        QCOMPARE(w->ModuleModel()->index(dup, mcLamp).data(ModuleLampRole).toInt(), 2);
        QVERIFY(Cell(*w, dup, mcSerial).isEmpty());
        QVERIFY(Cell(*w, dup, mcFirmware).isEmpty());
        QVERIFY(Cell(*w, dup, mcTransferDate).isEmpty());
        QVERIFY(w->SplitButton(dup) && !w->SplitButton(dup)->isHidden());
        QVERIFY(w->SplitButton(0) && w->SplitButton(0)->isHidden());
        // A shared NAD is never written: unchecked and disabled like an unsupported row, its Split
        // button still pressable, its hint saying why.
        QVERIFY(!RowChecked(*w, dup) && RowDisabled(*w, dup));
        QVERIFY(w->SplitButton(dup)->isEnabled());
        QCOMPARE(w->ModuleModel()->index(dup, mcStatus).data(Qt::ToolTipRole).toString(),
                 QString("module NAD 103: several modules share this NAD: split them first"));
        // The NAD column is sorted ascending; its glyph shows the next sort's direction.
        QVERIFY(w->vstMBXDevices->header()->isSortIndicatorShown());
        QCOMPARE(w->vstMBXDevices->header()->sortIndicatorSection(), int(mcNAD));
        QCOMPARE(w->vstMBXDevices->header()->sortIndicatorOrder(), Qt::DescendingOrder);

        QCOMPARE(Cell(*w, 3, mcStatus), QString("unreliable"));
        QCOMPARE(Cell(*w, 4, mcStatus), QString("ok"));
        QCOMPARE(Cell(*w, 4, mcSerial), QString("20006"));

        QCOMPARE(Cell(*w, 5, mcStatus), QString("unsupported"));
        QVERIFY(!RowChecked(*w, 5));
        QVERIFY(RowDisabled(*w, 5));
        QVERIFY(RowChecked(*w, 0));
        QCOMPARE(Cell(*w, 0, mcNewNAD), QString("Enter new NAD"));
        QVERIFY(Cell(*w, dup, mcNewNAD).isEmpty());

        // Sorting: NAD twice gives descending then ascending; Status starts ascending.
        ClickHeader(w->vstMBXDevices, mcNAD);
        QCOMPARE(Cell(*w, 0, mcNAD), QString("106"));
        ClickHeader(w->vstMBXDevices, mcNAD);
        QCOMPARE(Cell(*w, 0, mcNAD), QString("101"));
        // The header check box: off for all, on again for all but the disabled row.
        ClickHeader(w->vstMBXDevices, 0);
        for (int r = 0; r < 6; ++r)
            QVERIFY(!RowChecked(*w, r));
        ClickHeader(w->vstMBXDevices, 0);
        for (int r = 0; r < 6; ++r)
            QCOMPARE(RowChecked(*w, r), r != 5 && r != dup);
        QCOMPARE(w->vstMBXDevices->header()->sortIndicatorOrder(), Qt::DescendingOrder);
    }

    // The controller left idle with a full backlog, then with a small one: "Scan MBX" shows every
    // module as the rescan right after it does (no false "duplicate", no false "unreliable").
    void firstScanAfterIdleAsRescan_data()
    {
        QTest::addColumn<int>("backlogBytes");
        QTest::addColumn<int>("idleMs");
        QTest::newRow("full backlog") << int(sim::SimDefaultBacklogBytes) << 600000;
        QTest::newRow("small backlog") << 200 << 60000;
    }
    void firstScanAfterIdleAsRescan()
    {
        QFETCH(int, backlogBytes);
        QFETCH(int, idleMs);
        fSettings.TimeoutMBXDetection = 2500;
        QVERIFY(fPlant.Start({{5, "127.0.0.2",
                               {SimModule(101, 29, 20001), SimModule(102, 35, 20002), SimModule(103, 29, 20003),
                                SimModule(103, 29, 20004)}}}));
        sim::TSimController& controller = *fPlant.simulator->ControllerByNad(5);
        controller.SetBacklogBytes(uint32_t(backlogBytes));
        controller.FillBacklogAsIdle(idleMs);
        auto w = NewMain();
        auto shown = [&] {
            QStringList rows;
            for (int r = 0; r < w->ModuleModel()->rowCount(); ++r)
                rows << Cell(*w, r, mcNAD) + " " + Cell(*w, r, mcStatus) + " " +
                            QString::number(w->ModuleModel()->index(r, mcLamp).data(ModuleLampRole).toInt()) +
                            (w->SplitButton(r) && !w->SplitButton(r)->isHidden() ? " split" : "");
            return rows;
        };
        ScanModulesOf(*w, 5);
        const QStringList first = shown();
        QVERIFY(w->btnScanMBX->isEnabled());
        QTest::mouseClick(w->btnScanMBX, Qt::LeftButton);
        QCOMPARE(first, shown());
        QCOMPARE(first, (QStringList{"101 ok 1", "102 ok 1", "103 duplicate 2 split"}));
    }

    void loadingFilesSetsTheChecks()
    {
        QVERIFY(fPlant.Start({{5, "127.0.0.2",
                               {SimModule(101, 29, 1), SimModule(102, 35, 2), SimModule(103, 35, 3), SimModule(104, 50, 4)}}}));
        auto w = NewMain();
        ScanModulesOf(*w, 5);
        QCOMPARE(w->ModuleModel()->rowCount(), 4);

        Open(*w, w->btnOpenFirmware, Hex(FirmwareImage(512, 35, 3, 2, 1, 9), "card35.HEX"));
        QCOMPARE(w->lblCardID->text(), QString::fromStdString(CardIdToName(35)));
        QCOMPARE(w->lblVersion->text(), QString("3.2.1.9"));
        QVERIFY(w->cbSendFirmware->isChecked());
        QCOMPARE(QList<bool>({RowChecked(*w, 0), RowChecked(*w, 1), RowChecked(*w, 2), RowChecked(*w, 3)}),
                 QList<bool>({false, true, true, false}));

        // A configuration disables the modules that cannot take one and checks those that can.
        const QString ini = fDir->filePath("c.ini");
        std::ofstream(ini.toStdString(), std::ios::binary) << std::string(2048, 'x');
        Open(*w, w->btnOpenConfiguration, ini);
        QCOMPARE(w->lblConfigSize->text(), QString("2048 bytes"));
        QVERIFY(RowChecked(*w, 0) && RowChecked(*w, 1) && RowChecked(*w, 2));
        QVERIFY(!RowChecked(*w, 3) && RowDisabled(*w, 3));
        QTest::mouseClick(w->btnClearConfiguration, Qt::LeftButton);
        QVERIFY(!RowDisabled(*w, 3));
        QVERIFY(w->lblConfigSize->text().isEmpty());

        // Another extension leaves the firmware loaded; a bad checksum loads nothing and the error
        // box says why.
        Open(*w, w->btnOpenFirmware, fDir->filePath("notes.txt"));
        QVERIFY(w->Session().Firmware());
        TBoxes boxes;
        Open(*w, w->btnOpenFirmware, Hex(FirmwareImage(512, 35, 3), "bad.hex", true));
        QCOMPARE(boxes.texts.size(), 1);
        QVERIFY2(boxes.texts[0].contains("line 1: checksum"), qPrintable(boxes.texts[0]));
        QVERIFY(!w->Session().Firmware());
        QVERIFY(w->lblCardID->text().isEmpty() && w->lblVersion->text().isEmpty());
        QVERIFY(w->lblFirmwareName->toolTip().isEmpty());
        QVERIFY(!w->cbSendFirmware->isChecked());
    }

    // Firmware and new NADs to two modules: the modules hold the image with their own header and run
    // under the new NADs; the loaded image stays as it was.
    void sendFirmwareAndNewNADs()
    {
        QVERIFY(fPlant.Start({{5, "127.0.0.2", {SimModule(101, 29, 501), SimModule(102, 29, 502), SimModule(103, 35, 503)}}}));
        auto w = NewMain();
        ScanModulesOf(*w, 5);
        const std::vector<uint8_t> image = FirmwareImage(600, 29, 3, 7, 0, 1);
        Open(*w, w->btnOpenFirmware, Hex(image));
        const std::vector<uint8_t> loaded = w->Session().Firmware()->Bytes();
        EditNewNAD(*w, 0, "111");
        EditNewNAD(*w, 1, "112");
        QCOMPARE(Cell(*w, 0, mcNewNAD), QString("111"));
        QVERIFY(w->cbSendNewNAD->isChecked());
        const int id1 = fPlant.Id(101), id2 = fPlant.Id(102);

        TBoxes boxes;
        w->ActionList1Update();
        QTest::mouseClick(w->btnWrite, Qt::LeftButton);
        QVERIFY2(boxes.texts.isEmpty(), qPrintable(boxes.texts.join("; ")));

        QCOMPARE(Cell(*w, 0, mcStatus), QString("ok"));
        QCOMPARE(Cell(*w, 1, mcStatus), QString("ok"));
        QCOMPARE(Cell(*w, 2, mcStatus), QString("ok")); // not written: it keeps what the scan found
        QCOMPARE(Cell(*w, 0, mcNAD), QString("111"));
        QCOMPARE(Cell(*w, 1, mcNAD), QString("112"));
        QCOMPARE(Cell(*w, 0, mcFirmware), QString("3.7.0.1"));
        QVERIFY(Cell(*w, 0, mcNewNAD) == QString("Enter new NAD"));
        QCOMPARE(fPlant.Bus().Module(id1)->nad, 111u);
        QCOMPARE(fPlant.Bus().Module(id2)->nad, 112u);
        for (int id : {id1, id2}) {
            const std::vector<uint8_t> mem = fPlant.Bus().ReadMemory(id, 0, uint32_t(loaded.size()));
            // Outside the header the module holds the loaded image byte for byte.
            QVERIFY(std::equal(mem.begin(), mem.begin() + MBXHeaderOffset, loaded.begin()));
            QVERIFY(std::equal(mem.begin() + MBXHeaderOffset + MBXHeaderSize, mem.end(),
                               loaded.begin() + MBXHeaderOffset + MBXHeaderSize));
        }
        const std::vector<uint8_t> nadField = fPlant.Bus().ReadMemory(id1, 0x60, 4);
        QCOMPARE(uint32_t(nadField[0] << 24 | nadField[1] << 16 | nadField[2] << 8 | nadField[3]), 111u * 8);
        QVERIFY(w->Session().Firmware()->Bytes() == loaded);
    }

    // The first module's firmware never starts, the user cancels during the second, the third is
    // never reached: each row says so, the failed one's hint gives its reason, and one summary box
    // lists all three and names the module left in its boot loader.
    void sendWithAFailureAndACancel()
    {
        QVERIFY(fPlant.Start({{5, "127.0.0.2", {SimModule(101, 29, 1), SimModule(102, 29, 2), SimModule(103, 29, 3)}}}));
        auto w = NewMain();
        ScanModulesOf(*w, 5);
        Open(*w, w->btnOpenFirmware, Hex(FirmwareImage(1024, 29, 3)));
        fPlant.Bus().SetNeverStarts(fPlant.Id(101), true);
        QTimer watch;
        watch.setInterval(10);
        connect(&watch, &QTimer::timeout, [&] {
            const TMBXDevice* d = w->RowDevice(1);
            if (d && d->Status() == TMBXStatus::isSendingFirmware && w->fmProgress->btnCancel->isVisible()) {
                QTest::mouseClick(w->fmProgress->btnCancel, Qt::LeftButton);
                watch.stop();
            }
        });
        watch.start();
        TFailSafe failSafe(60000);
        TBoxes boxes;
        w->ActionList1Update();
        QTest::mouseClick(w->btnWrite, Qt::LeftButton);
        QVERIFY2(!failSafe.Fired(), "a box stayed open");
        QCOMPARE(Cell(*w, 0, mcStatus), QString("no firmware"));
        QCOMPARE(Cell(*w, 1, mcStatus), QString("cancelled"));
        // Not reached: the row keeps what the scan found, and its hint says why.
        QCOMPARE(Cell(*w, 2, mcStatus), QString("ok"));
        QCOMPARE(w->ModuleModel()->index(2, mcStatus).data(Qt::ToolTipRole).toString(),
                 QString("module NAD 103: not reached"));
        QVERIFY(fPlant.Bus().Module(fPlant.Id(102))->bootLoaderActive);
        QVERIFY(!w->fmProgress->isVisible());

        const QString hint = w->ModuleModel()->index(0, mcStatus).data(Qt::ToolTipRole).toString();
        QVERIFY2(hint.startsWith("module NAD 101: the firmware did not start"), qPrintable(hint));
        QCOMPARE(hint, QString::fromStdString(w->Session().StatusDetail(w->RowDevice(0))));

        QCOMPARE(boxes.texts.size(), 1);
        const QString summary = boxes.texts[0];
        QVERIFY2(summary.startsWith("Send: 0 of 3 modules ok.\n\nNAD 101, no firmware: the firmware did not start"),
                 qPrintable(summary));
        QVERIFY2(summary.contains("\nNAD 102, cancelled: "), qPrintable(summary));
        QVERIFY2(summary.contains("\n    Module NAD 102 waits in its boot loader: send again, or scan."),
                 qPrintable(summary));
        // Not reached: the row keeps the status the scan gave it.
        QVERIFY2(summary.contains("\nNAD 103, not reached (still ok)\n    Left to do: send again."), qPrintable(summary));
    }

    // A declined card-id warning, firmware that never starts and a NAD conflict.
    void sendRefusalsAndFailures()
    {
        QVERIFY(fPlant.Start({{5, "127.0.0.2", {SimModule(101, 29, 1), SimModule(102, 35, 2), SimModule(103, 35, 3)}}}));
        auto w = NewMain();
        ScanModulesOf(*w, 5);
        TBoxes boxes;

        // Conflict: two rows would end on one NAD.
        EditNewNAD(*w, 1, "150");
        EditNewNAD(*w, 2, "150");
        w->ActionList1Update();
        QTest::mouseClick(w->btnWrite, Qt::LeftButton);
        // The message's own text first, the rows that collide on the next line.
        QCOMPARE(boxes.texts, QStringList({"Duplicating NADs, write cancelled!\n"
                                           "row 2 (NAD 102) would get NAD 150, and so would row 3 (NAD 103)"}));
        QCOMPARE(fPlant.Bus().Module(fPlant.Id(102))->nad, 102u);
        // The refused command keeps the new NADs for the user to mend; here they are taken back.
        QCOMPARE(w->RowDevice(1)->NewNAD(), 150);
        EditNewNAD(*w, 1, "");
        EditNewNAD(*w, 2, "");
        w->ActionList1Update();
        QVERIFY(!w->cbSendNewNAD->isChecked());
        boxes.texts.clear();

        // Card-35 firmware checks 102 and 103; the user adds 101, whose card differs, and declines.
        Open(*w, w->btnOpenFirmware, Hex(FirmwareImage(300, 35, 3)));
        ClickRow(w->vstMBXDevices, 0, mcCheck);
        const QRect box = w->vstMBXDevices->visualRect(w->ModuleModel()->index(0, mcCheck));
        if (!RowChecked(*w, 0))
            QTest::mouseClick(w->vstMBXDevices->viewport(), Qt::LeftButton, {}, box.center());
        QVERIFY(RowChecked(*w, 0));
        fPlant.Bus().SetNeverStarts(fPlant.Id(102), true);
        w->ActionList1Update();
        QTest::mouseClick(w->btnWrite, Qt::LeftButton);
        // The warning (its own text first and exact, then the module and the two cards), then the
        // summary: the declined module got nothing and runs its firmware, the others were not reached.
        QVERIFY2(boxes.texts.size() == 2, qPrintable(boxes.texts.join("; ")));
        QVERIFY2(boxes.texts[0].startsWith(NormalizeLineBreaks(QString::fromUtf8(wftext::CardIdWarning)) + "\n\n"),
                 qPrintable(boxes.texts[0]));
        QVERIFY2(boxes.texts[0].endsWith("Module NAD 101: card " + QString::fromStdString(CardIdToName(29)) +
                                         "; the firmware is for " + QString::fromStdString(CardIdToName(35)) + "."),
                 qPrintable(boxes.texts[0]));
        QVERIFY2(boxes.texts[1].contains("NAD 101, cancelled: card id warning declined; nothing sent") &&
                     boxes.texts[1].contains("NAD 102, not reached"),
                 qPrintable(boxes.texts[1]));
        QVERIFY(!fPlant.Bus().Module(fPlant.Id(101))->bootLoaderActive);
        QCOMPARE(Cell(*w, 0, mcStatus), QString("cancelled"));
        QCOMPARE(w->ModuleModel()->index(1, mcStatus).data(Qt::ToolTipRole).toString(),
                 QString("module NAD 102: not reached"));

        // Without 101 the run goes on; 102 never leaves its boot loader.
        ClickRow(w->vstMBXDevices, 0, mcCheck);
        if (RowChecked(*w, 0))
            QTest::mouseClick(w->vstMBXDevices->viewport(), Qt::LeftButton, {}, box.center());
        QVERIFY(!RowChecked(*w, 0));
        w->ActionList1Update();
        QTest::mouseClick(w->btnWrite, Qt::LeftButton);
        QCOMPARE(Cell(*w, 1, mcStatus), QString("no firmware"));
        QCOMPARE(Cell(*w, 2, mcStatus), QString("ok"));
    }

    void splitShowsTwoModules()
    {
        fSettings.TimeoutMBXDetection = 2500;
        QVERIFY(fPlant.Start({{5, "127.0.0.2", {SimModule(101, 29, 1), SimModule(103, 29, 3), SimModule(103, 29, 4)}}}));
        auto w = NewMain();
        ScanModulesOf(*w, 5);
        const int dup = RowOfNAD(*w, 103);
        QVERIFY(dup >= 0);
        QPushButton* split = w->SplitButton(dup);
        QVERIFY(split && !split->isHidden() && split->isEnabled());
        QCOMPARE(split->toolTip(), QString::fromStdString(wftext::SplitHint));
        // While the split runs its row shows "splitting..." on screen (the table is painted).
        bool seen = false;
        QTimer watch;
        watch.setInterval(20);
        connect(&watch, &QTimer::timeout, [&] {
            const int row = RowOfNAD(*w, 103);
            seen = seen || (row >= 0 && Cell(*w, row, mcStatus) == "splitting..." && w->vstMBXDevices->updatesEnabled());
        });
        watch.start();
        QTest::mouseClick(split, Qt::LeftButton);
        QVERIFY(seen);
        QCOMPARE(w->ModuleModel()->rowCount(), 3);
        QCOMPARE(RowOfNAD(*w, 103), -1);
        for (int r = 0; r < 3; ++r)
            QCOMPARE(Cell(*w, r, mcStatus), QString("ok"));
    }

    void readBackIntoAFolder()
    {
        QVERIFY(fPlant.Start({{5, "127.0.0.2", {SimModule(101, 29, 1, "[General]\r\nX=1\r\n"), SimModule(102, 50, 2)}}}));
        auto w = NewMain();
        ScanModulesOf(*w, 5);
        const QString folder = fDir->filePath("back");
        QDir().mkpath(folder);
        w->ChooseFolder = [folder](const QString&) { return folder; };
        w->ActionList1Update();
        TFailSafe failSafe(60000);
        TBoxes boxes;
        QTest::mouseClick(w->btnReadFirmware, Qt::LeftButton);
        // The summary says which files went where.
        QCOMPARE(boxes.texts, QStringList({"Reading firmware: 2 of 2 modules ok.\n\n2 files written to " + folder +
                                           ":\n" + QString::fromStdString(CardIdToName(29)) + " 101.bin\n" +
                                           QString::fromStdString(CardIdToName(50)) + " 102.bin"}));
        for (int32_t nad : {101, 102}) {
            const TMBXDevice* d = w->RowDevice(RowOfNAD(*w, nad));
            const QString file = folder + "/" + QString::fromStdString(CardIdToName(d->CardID())) + " " +
                                 QString::number(nad) + ".bin";
            QCOMPARE(ReadAll(file), fPlant.Bus().ReadMemory(fPlant.Id(nad), 0, d->CodeSize()));
            QCOMPARE(Cell(*w, RowOfNAD(*w, nad), mcStatus), QString("ok"));
        }
        QTest::mouseClick(w->btnReadConfiguration, Qt::LeftButton);
        const QString ini = folder + "/" + QString::fromStdString(CardIdToName(29)) + " 101.ini";
        const std::string text = "[General]\r\nX=1\r\n";
        QCOMPARE(ReadAll(ini), std::vector<uint8_t>(text.begin(), text.end()));
        QCOMPARE(Cell(*w, RowOfNAD(*w, 102), mcStatus), QString("no configuration"));
        QCOMPARE(boxes.texts.size(), 2);
        QVERIFY2(boxes.texts[1].contains("1 file written to " + folder + ":\n" + QString::fromStdString(CardIdToName(29)) +
                                         " 101.ini"),
                 qPrintable(boxes.texts[1]));
        QVERIFY(!failSafe.Fired());
    }

    // Two modules under NAD 103: the row is never checked, not by loading firmware, not by Fill's
    // numbers; a send to the others leaves it as the scan judged it.
    void duplicateRowIsNeverWritten()
    {
        fSettings.TimeoutMBXDetection = 2500;
        QVERIFY(fPlant.Start({{5, "127.0.0.2",
                               {SimModule(101, 29, 1), SimModule(102, 29, 2), SimModule(103, 29, 3), SimModule(103, 29, 4)}}}));
        auto w = NewMain();
        ScanModulesOf(*w, 5);
        const int dup = RowOfNAD(*w, 103);
        QVERIFY(dup >= 0);
        QVERIFY(!RowChecked(*w, dup) && RowDisabled(*w, dup));
        Open(*w, w->btnOpenFirmware, Hex(FirmwareImage(512, 29, 3)));
        QVERIFY(!RowChecked(*w, dup) && RowDisabled(*w, dup));
        QVERIFY(RowChecked(*w, RowOfNAD(*w, 101)) && RowChecked(*w, RowOfNAD(*w, 102)));

        TModalAnswerer fill([](QWidget* dlg) {
            auto* f = qobject_cast<TfmAutofill*>(dlg);
            if (!f)
                return false;
            f->edFirstNAD->selectAll();
            QTest::keyClicks(f->edFirstNAD, "200");
            QTest::mouseClick(f->btnOk, Qt::LeftButton);
            return true;
        });
        w->ActionList1Update();
        QTest::mouseClick(w->btnFill, Qt::LeftButton);
        QCOMPARE(w->RowDevice(dup)->NewNAD(), 0);
        QVERIFY(Cell(*w, dup, mcNewNAD).isEmpty());
        QCOMPARE(w->RowDevice(RowOfNAD(*w, 101))->NewNAD(), 200);
        QCOMPARE(w->RowDevice(RowOfNAD(*w, 102))->NewNAD(), 201);

        TFailSafe failSafe(60000);
        TBoxes boxes;
        w->ActionList1Update();
        QTest::mouseClick(w->btnWrite, Qt::LeftButton);
        QVERIFY2(boxes.texts.isEmpty(), qPrintable(boxes.texts.join("; ")));
        QCOMPARE(RowOfNAD(*w, 200) >= 0 && RowOfNAD(*w, 201) >= 0, true);
        QCOMPARE(Cell(*w, RowOfNAD(*w, 200), mcStatus), QString("ok"));
        const int row = RowOfNAD(*w, 103);
        QCOMPARE(Cell(*w, row, mcStatus), QString("duplicate"));
        QCOMPARE(w->ModuleModel()->index(row, mcLamp).data(ModuleLampRole).toInt(), 2);
        QVERIFY(Cell(*w, row, mcSerial).isEmpty());
        QVERIFY(w->SplitButton(row) && !w->SplitButton(row)->isHidden() && w->SplitButton(row)->isEnabled());
        for (int id : fPlant.Bus().ModulesAtNAD(103))
            QCOMPARE(fPlant.Bus().Module(id)->blocksWritten, uint64_t(0));
        QVERIFY(!failSafe.Fired());
    }

    // Closing the window (its close box, Alt+F4 and "Close" all come here) during a send asks first.
    // "No": the send goes on and ends "ok". "Yes": it is cancelled as Cancel does, and the window
    // closes once it has stopped.
    void closeDuringASend_data()
    {
        QTest::addColumn<bool>("quit");
        QTest::newRow("No") << false;
        QTest::newRow("Yes") << true;
    }
    void closeDuringASend()
    {
        QFETCH(bool, quit);
        QVERIFY(fPlant.Start({{5, "127.0.0.2", {SimModule(101, 29, 1)}}}));
        auto w = NewMain();
        ScanModulesOf(*w, 5);
        Open(*w, w->btnOpenFirmware, Hex(FirmwareImage(1024, 29, 3)));
        QTimer closer;
        closer.setInterval(10);
        connect(&closer, &QTimer::timeout, [&] {
            const TMBXDevice* d = w->RowDevice(0);
            if (d && d->Status() == TMBXStatus::isSendingFirmware && w->ModuleModel()->index(0, mcStatus).data().toString() != "sending 0%") {
                closer.stop();
                w->close();
            }
        });
        QStringList questions;
        TModalAnswerer answer([&](QWidget* dlg) {
            auto* box = qobject_cast<QMessageBox*>(dlg);
            if (!box)
                return false;
            questions << box->text();
            if (QAbstractButton* b = box->button(quit ? QMessageBox::Yes : QMessageBox::No))
                QTest::mouseClick(b, Qt::LeftButton);
            else
                box->accept();
            return true;
        });
        TFailSafe failSafe(60000);
        closer.start();
        w->ActionList1Update();
        QTest::mouseClick(w->btnWrite, Qt::LeftButton);
        QVERIFY(!failSafe.Fired());
        QCOMPARE(questions, QStringList({"A transfer is running. Modules being written now stay in their boot loader. "
                                         "Stop and quit?"}));
        if (quit) {
            QCOMPARE(Cell(*w, 0, mcStatus), QString("cancelled"));
            QVERIFY(fPlant.Bus().Module(fPlant.Id(101))->bootLoaderActive);
            QVERIFY(WaitFor([&] { return !w->isVisible(); }, 5000));
        } else {
            QCOMPARE(Cell(*w, 0, mcStatus), QString("ok"));
            QVERIFY(!fPlant.Bus().Module(fPlant.Id(101))->bootLoaderActive);
            QCoreApplication::processEvents();
            QVERIFY(w->isVisible());
        }
    }

    // A rescan takes the old rows off the screen before it listens: what the table shows during
    // the detection is what an empty table shows.
    void rescanClearsTheRowsFirst()
    {
        QVERIFY(fPlant.Start({{5, "127.0.0.2", {SimModule(101, 29, 1), SimModule(102, 29, 2)}}}));
        auto w = NewMain();
        QWidget* viewport = w->vstMBXDevices->viewport();
        const auto shown = [&] {
            const QPoint at = viewport->mapTo(w.get(), QPoint(0, 0));
            return w->screen()->grabWindow(w->winId()).copy(QRect(at, viewport->size())).toImage();
        };
        QVERIFY(WaitFor([&] { return !shown().isNull(); }, 2000));
        const QImage empty = shown();
        ScanModulesOf(*w, 5);
        QCOMPARE(w->ModuleModel()->rowCount(), 2);
        QCoreApplication::processEvents();
        QVERIFY(shown() != empty);
        QImage during;
        w->afterDetection = [&] { during = shown(); };
        QTest::mouseClick(w->btnScanMBX, Qt::LeftButton);
        QCOMPARE(w->ModuleModel()->rowCount(), 2);
        QVERIFY(!during.isNull());
        QVERIFY(during == empty);
    }

    // At its smallest the window keeps every control clear of the others; it cannot be made smaller.
    void minimumSizeKeepsControlsApart()
    {
        auto w = NewMain();
        const QSize least = w->MinimumClientSize();
        QVERIFY(least.width() <= TfmMain::DesignWidth && least.width() > TfmMain::DesignWidth - 100);
        QVERIFY(least.height() <= TfmMain::DesignHeight && least.height() >= 350);
        w->resize(640, 300);
        QCoreApplication::processEvents();
        QCOMPARE(w->size(), least);
        QWidget* panel = w->btnWrite->parentWidget();
        const auto apart = [](QWidget* Parent, const QList<QWidget*>& Children) {
            for (int i = 0; i < Children.size(); ++i) {
                const QRect a = Children[i]->geometry();
                if (!Children[i]->isVisible())
                    continue;
                if (!QRect(QPoint(0, 0), Parent->size()).contains(a))
                    return Children[i]->objectName() + " leaves its parent";
                for (int j = i + 1; j < Children.size(); ++j)
                    if (Children[j]->isVisible() && a.intersects(Children[j]->geometry()))
                        return QString("%1 overlaps %2").arg(i).arg(j);
            }
            return QString();
        };
        for (QWidget* box : {static_cast<QWidget*>(w->gbFirmware), static_cast<QWidget*>(w->gbConfiguration), panel}) {
            const QString problem = apart(box, box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        }
        const QString problem = apart(w.get(), {w->gbFirmware, w->gbConfiguration, w->vstKorvos, w->vstMBXDevices, panel});
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // The file and folder choosers use the system's font size, not the window's 11 pixels.
    void fileDialogsUseTheSystemFont()
    {
        auto w = NewMain();
        QList<QFont> fonts;
        TModalAnswerer answer([&](QWidget* dlg) {
            auto* files = qobject_cast<QFileDialog*>(dlg);
            if (!files)
                return false;
            fonts << files->font();
            files->reject();
            return true;
        });
        TFailSafe failSafe(10000);
        QVERIFY(w->ChooseOpenFile("MBX firmware (*.hex)", "hex").isEmpty());
        QVERIFY(w->ChooseFolder("Select folder to save firmware file(s):").isEmpty());
        QVERIFY(w->ChooseSaveFile("CSV file (*.csv)", "csv").isEmpty());
        QVERIFY(!failSafe.Fired());
        QCOMPARE(fonts.size(), 3);
        for (const QFont& f : fonts) {
            QVERIFY(f.pixelSize() != 11);
            QCOMPARE(f, QApplication::font());
        }
    }

    void newNADEditorAndAutofill()
    {
        QVERIFY(fPlant.Start({{5, "127.0.0.2",
                               {SimModule(101, 29, 1), SimModule(102, 29, 2), SimModule(103, 29, 3), SimModule(104, 29, 4),
                                SimModule(105, 29, 5)}}}));
        auto w = NewMain();
        ScanModulesOf(*w, 5);
        EditNewNAD(*w, 0, "2097151");
        QCOMPARE(w->RowDevice(0)->NewNAD(), 2097151);
        EditNewNAD(*w, 0, "2097152");
        QCOMPARE(w->RowDevice(0)->NewNAD(), 2097151);
        EditNewNAD(*w, 0, "77", Qt::Key_Escape);
        QCOMPARE(w->RowDevice(0)->NewNAD(), 2097151);
        EditNewNAD(*w, 0, "101"); // the module's own NAD: nothing to change
        QCOMPARE(w->RowDevice(0)->NewNAD(), 0);
        QCOMPARE(Cell(*w, 0, mcNewNAD), QString("Enter new NAD"));

        // Autofill from 100 over five rows of which the second and fourth are unchecked.
        for (int r : {1, 3}) {
            const QRect box = w->vstMBXDevices->visualRect(w->ModuleModel()->index(r, mcCheck));
            QTest::mouseClick(w->vstMBXDevices->viewport(), Qt::LeftButton, {}, box.center());
            QVERIFY(!RowChecked(*w, r));
        }
        TModalAnswerer fill([](QWidget* dlg) {
            auto* f = qobject_cast<TfmAutofill*>(dlg);
            if (!f)
                return false;
            f->edFirstNAD->selectAll();
            QTest::keyClicks(f->edFirstNAD, "100");
            QTest::mouseClick(f->btnOk, Qt::LeftButton);
            return true;
        });
        w->ActionList1Update();
        QTest::mouseClick(w->btnFill, Qt::LeftButton);
        QCOMPARE(QList<int>({w->RowDevice(0)->NewNAD(), w->RowDevice(1)->NewNAD(), w->RowDevice(2)->NewNAD(),
                             w->RowDevice(3)->NewNAD(), w->RowDevice(4)->NewNAD()}),
                 QList<int>({100, 0, 101, 0, 102}));
        QVERIFY(w->cbSendNewNAD->isChecked());

        // Moves: the first row cannot go up; Ctrl+Down moves it and the sort glyph goes away.
        ClickRow(w->vstMBXDevices, 0, 2);
        w->ActionList1Update();
        QVERIFY(!w->acMoveMBXUp->isEnabled());
        QVERIFY(w->acMoveMBXDown->isEnabled());
        // The autofill dialog has just closed; the offscreen platform does not hand activation back.
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        w->vstMBXDevices->setFocus();
        QTest::keyClick(w->vstMBXDevices, Qt::Key_Down, Qt::ControlModifier);
        QCOMPARE(Cell(*w, 1, mcNAD), QString("101"));
        QCOMPARE(Cell(*w, 1, mcNo), QString("2."));
        QCOMPARE(w->vstMBXDevices->header()->sortIndicatorSection(), -1);
    }
};

QTEST_MAIN(TestAppMain)
#include "tst_app_main.moc"
