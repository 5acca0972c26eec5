// The module table's context menu in the main window, against virtual modules over loopback UDP:
// "Copy table" puts tab-separated text on the clipboard, "Export table..." writes a CSV file (a card
// name with a quote and a comma quoted in both), "Verify" reads back and reports without writing;
// and the firmware "Open" shows why the HEX reader refused a file.
#include "AppDriver.h"
#include "Fixtures.h"
#include "TestSupport.h"

#include "fMain.h"
#include "uModuleModel.h"
#include "uModuleView.h"
#include "link/uCommSettings.h"
#include "modules/uMBXHelper.h"
#include "sim/SimModules.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

using namespace testsupport;
using namespace apptest;

namespace {

const char* const kQuotedName = "MBX \"Q\", 2";

QString Cell(TfmMain& W, int Row, int Column)
{
    return W.ModuleModel()->index(Row, Column).data(Qt::DisplayRole).toString();
}

// Answers every message box with OK, keeping its text and icon.
struct TBoxes {
    QStringList texts;
    QList<QMessageBox::Icon> icons;
    TModalAnswerer answerer{[this](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box)
            return false;
        texts << box->text();
        icons << box->icon();
        box->accept();
        return true;
    }};
};

} // namespace

class TestAppFleet : public QObject {
    Q_OBJECT

    QTemporaryDir fConfigDir;
    QTemporaryDir fDir;
    TSimRig fRig;
    TModalFailSafe fFailSafe; // a box nobody answers ends the test instead of hanging it

private slots:
    void initTestCase()
    {
        REQUIRE_PRIVATE_NETWORK();
        qputenv("XDG_CONFIG_HOME", fConfigDir.path().toUtf8());
        LoadDefaultCardDescriptions();
        QVERIFY(CardDescriptions().Add(77, {kQuotedName, "Quoted, with comma"}));
        QVERIFY(fRig.Start({SimModule(101, 29, 501), SimModule(102, 77, 502)}));
    }
    void cleanupTestCase() { fRig.Stop(); }

    void tableMenu()
    {
        TfmMain w;
        w.Session().SetCommSettings({.TimeoutKorvoScan = 500, .TimeoutMBXDetection = 1000});
        w.CreateKeptDialogs();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QRect tableBefore = w.vstMBXDevices->geometry();

        QTest::mouseClick(w.btnScanKorvos, Qt::LeftButton);
        QCOMPARE(w.KorvoModel()->rowCount(), 1);
        ClickRow(w.vstKorvos, 0);
        w.ActionList1Update();
        QTest::mouseClick(w.btnScanMBX, Qt::LeftButton);
        QCOMPARE(w.ModuleModel()->rowCount(), 2);
        QCOMPARE(Cell(w, 1, mcType), QString(kQuotedName));

        // The menu opens over the table with its commands; Verify waits for a firmware file.
        const QPoint at = w.vstMBXDevices->visualRect(w.ModuleModel()->index(0, mcNAD)).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, w.vstMBXDevices->viewport()->mapToGlobal(at));
        QApplication::sendEvent(w.vstMBXDevices->viewport(), &event);
        QVERIFY(WaitFor([&] { return w.mnuMBXDevices->isVisible(); }, 2000));
        QStringList captions;
        for (QAction* a : w.mnuMBXDevices->actions())
            if (!a->isSeparator())
                captions << a->text();
        QCOMPARE(captions, (QStringList{"Copy table", "Export table...", "Verify", "History..."}));
        QVERIFY(w.acCopyTable->isEnabled() && w.acExportTable->isEnabled());
        QVERIFY(!w.acVerify->isEnabled());
        w.mnuMBXDevices->hide();
        QCOMPARE(w.vstMBXDevices->geometry(), tableBefore);

        // Copy: the table as shown, tab-separated; the quoted card name stays one field.
        w.acCopyTable->trigger();
        const QString tsv = QApplication::clipboard()->text();
        const QStringList lines = tsv.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], QString("No.\tNAD\tSerial\tType\tFirmware\tTransfer date\tNew NAD\tStatus"));
        for (int row = 0; row < 2; ++row) {
            const QString type = row == 1 ? QString("\"MBX \"\"Q\"\", 2\"") : Cell(w, row, mcType);
            QCOMPARE(lines[row + 1], QStringList({Cell(w, row, mcNo), Cell(w, row, mcNAD), Cell(w, row, mcSerial), type,
                                                  Cell(w, row, mcFirmware), Cell(w, row, mcTransferDate), "",
                                                  Cell(w, row, mcStatus)})
                                         .join('\t'));
        }
        QCOMPARE(Cell(w, 0, mcSerial), QString("501"));

        // Export: the same rows as CSV, lines ended CR LF.
        const QString csvPath = fDir.filePath("table.csv");
        w.ChooseSaveFile = [&](const QString& Filter, const QString& Suffix) {
            return Filter.contains("*.csv") && Suffix == "csv" ? csvPath : QString();
        };
        w.acExportTable->trigger();
        QFile f(csvPath);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString csv = QString::fromUtf8(f.readAll());
        QCOMPARE(csv, QString(tsv).replace("\t", ",").replace("\n", "\r\n"));

        // Verify with the firmware module 101 holds: identical, reported in an information box.
        const int id = fRig.bus->ModulesAtNAD(101).front();
        const std::vector<uint8_t> memory = fRig.bus->ReadMemory(id, 0, sim::SimImageSize);
        const QString hex = fDir.filePath("m101.hex");
        WriteHexFile(hex.toStdString(), memory);
        w.ChooseOpenFile = [&](const QString&, const QString&) { return hex; };
        QTest::mouseClick(w.btnOpenFirmware, Qt::LeftButton);
        QVERIFY(w.Session().Firmware());
        w.ActionList1Update();
        QVERIFY(w.acVerify->isEnabled());
        const uint64_t written = fRig.bus->Module(id)->blocksWritten;
        {
            TBoxes boxes;
            w.acVerify->trigger();
            QCOMPARE(boxes.texts.size(), 1);
            QVERIFY2(boxes.texts[0].contains("module NAD 101: identical"), qPrintable(boxes.texts[0]));
            QCOMPARE(boxes.icons[0], QMessageBox::Information);
        }
        QCOMPARE(fRig.bus->Module(id)->blocksWritten, written);
        QCOMPARE(Cell(w, 0, mcStatus), QString("ok"));

        // A refused file: the error box names the line and the rule; nothing stays loaded.
        const QString bad = fDir.filePath("bad.hex");
        WriteHexFile(bad.toStdString(), memory, true);
        w.ChooseOpenFile = [&](const QString&, const QString&) { return bad; };
        {
            TBoxes boxes;
            QTest::mouseClick(w.btnOpenFirmware, Qt::LeftButton);
            QCOMPARE(boxes.texts.size(), 1);
            QVERIFY2(boxes.texts[0].contains("line 1: checksum: the record says"), qPrintable(boxes.texts[0]));
            QVERIFY(boxes.texts[0].contains("bad.hex"));
            QCOMPARE(boxes.icons[0], QMessageBox::Critical);
        }
        QVERIFY(!w.Session().Firmware());
        w.ActionList1Update();
        QVERIFY(!w.acVerify->isEnabled());
    }
};

QTEST_MAIN(TestAppFleet)
#include "tst_app_fleet.moc"
