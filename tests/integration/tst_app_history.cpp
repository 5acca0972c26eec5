// The service history in the desktop program, against virtual modules over loopback UDP: a send
// (firmware and new NAD), a read-back, a verify and a split through the window's own controls leave
// exactly their records; "History..." shows the focused module's records (or all), its filter and
// sortable columns narrow and order them, "Export..." writes what is shown; the Serial cell's hint
// tells the last write. A damaged history file is named in one notice and the send goes on. With a
// team server (a real PostgreSQL), "Team" shows the records of two computers.
#include "AppDriver.h"
#include "Fixtures.h"
#include "HistoryFill.h"
#include "PgServer.h"
#include "TestSupport.h"

#include "fHistory.h"
#include "fMain.h"
#include "uModuleModel.h"
#include "uModuleView.h"
#include "link/uCommSettings.h"
#include "modules/uMBXHelper.h"
#include "platform/TMemoryStream.h"
#include "platform/ProcessInfo.h"
#include "stores/HistoryStore.h"
#include "stores/HistoryUploader.h"
#include "stores/SettingsStore.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QTableView>
#include <QTemporaryDir>

#include <set>

using namespace testsupport;
using namespace apptest;

namespace {

QString Cell(TfmMain& W, int Row, int Column)
{
    return W.ModuleModel()->index(Row, Column).data(Qt::DisplayRole).toString();
}

int RowOfNAD(TfmMain& W, int32_t Nad)
{
    for (int r = 0; r < W.ModuleModel()->rowCount(); ++r)
        if (W.RowDevice(r) && W.RowDevice(r)->NAD() == Nad)
            return r;
    return -1;
}

std::vector<THistoryRecord> Records(const QString& Path)
{
    THistoryStore store(Path.toStdString());
    std::vector<THistoryRecord> records;
    std::string error;
    store.Query({}, records, error);
    return records;
}

QByteArray FileBytes(const QString& Path)
{
    QFile f(Path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::string Sha(const std::vector<uint8_t>& Bytes)
{
    return Sha256Hex(Bytes.data(), Bytes.size());
}

// Answers every modal message box with OK.
struct TBoxes {
    QStringList texts;
    TModalAnswerer answerer{[this](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box)
            return false;
        texts << box->text();
        box->accept();
        return true;
    }};
};

} // namespace

class TestAppHistory : public QObject {
    Q_OBJECT

    QTemporaryDir fConfigDir;
    QTemporaryDir fDataDir;
    QTemporaryDir fDir;
    TSimRig fRig;
    const TCommSettings fSettings{.TimeoutKorvoScan = 500, .TimeoutMBXDetection = 1500};

    std::unique_ptr<TfmMain> NewMain(const QString& History)
    {
        auto w = std::make_unique<TfmMain>();
        w->Session().SetCommSettings(fSettings);
        w->CreateKeptDialogs();
        w->OpenHistory(History.toStdString());
        w->show();
        return w;
    }

    void Scan(TfmMain& W)
    {
        QTest::mouseClick(W.btnScanKorvos, Qt::LeftButton);
        QCOMPARE(W.KorvoModel()->rowCount(), 1);
        ClickRow(W.vstKorvos, 0);
        W.ActionList1Update();
        QTest::mouseClick(W.btnScanMBX, Qt::LeftButton);
    }

    void CheckOnly(TfmMain& W, int32_t Nad)
    {
        for (const TMBXDevice* d : W.Session().Modules().List())
            W.Session().SetChecked(d, d->NAD() == Nad);
        W.RefreshModuleRows();
        W.ActionList1Update();
    }

private slots:
    void initTestCase()
    {
        REQUIRE_PRIVATE_NETWORK();
        qputenv("XDG_CONFIG_HOME", fConfigDir.path().toUtf8());
        LoadDefaultCardDescriptions();
        // The window opens the default history file before the test hands it its own; with a team
        // server set, that file's uploader would send what other tests recorded there.
        qputenv("XDG_DATA_HOME", fDataDir.path().toUtf8());
    }
    void cleanupTestCase() { fRig.Stop(); }

    void runsThroughTheWindow()
    {
        QVERIFY(fRig.Start({SimModule(101, 29, 501), SimModule(103, 10, 503), SimModule(103, 10, 504)}));
        const QString history = fDir.filePath("window/history.sqlite");
        auto w = NewMain(history);
        Scan(*w);
        QCOMPARE(w->ModuleModel()->rowCount(), 2);
        const QString before = Cell(*w, RowOfNAD(*w, 101), mcFirmware);

        // Split of the shared NAD 103 with its row's button (the scan after it fills the table again).
        QPushButton* split = w->SplitButton(RowOfNAD(*w, 103));
        QVERIFY(split && split->isEnabled());
        QTest::mouseClick(split, Qt::LeftButton);
        QCOMPARE(w->ModuleModel()->rowCount(), 3);

        // Send: firmware with a new NAD to module 101.
        const std::vector<uint8_t> image = FirmwareImage(384, 29, 3, 7, 0, 1);
        const QString hex = fDir.filePath("fw.hex");
        WriteHexFile(hex.toStdString(), image);
        w->ChooseOpenFile = [hex](const QString&, const QString&) { return hex; };
        QTest::mouseClick(w->btnOpenFirmware, Qt::LeftButton);
        const std::vector<uint8_t> loaded = w->Session().Firmware()->Bytes();
        CheckOnly(*w, 101);
        w->RowDevice(RowOfNAD(*w, 101))->SetNewNAD(111);
        w->cbSendNewNAD->setChecked(true);
        w->ActionList1Update();
        TBoxes boxes;
        QTest::mouseClick(w->btnWrite, Qt::LeftButton);
        QCOMPARE(Cell(*w, RowOfNAD(*w, 111), mcStatus), QString("ok"));

        // Read-back into a folder, then verify against the file.
        const QString folder = fDir.filePath("back");
        QVERIFY(QDir().mkpath(folder));
        w->ChooseFolder = [folder](const QString&) { return folder; };
        CheckOnly(*w, 111);
        QTest::mouseClick(w->btnReadFirmware, Qt::LeftButton);
        const QString backFile = folder + "/" + QString::fromStdString(CardIdToName(29)) + " 111.bin";
        const QByteArray back = FileBytes(backFile);
        QVERIFY(!back.isEmpty());
        w->acVerify->trigger();
        QCOMPARE(Cell(*w, RowOfNAD(*w, 111), mcStatus), QString("ok"));

        // The read's summary and the verify's report, and no notice that the history failed.
        QVERIFY2(boxes.texts.size() <= 2 && !boxes.texts.join("; ").contains("service history", Qt::CaseInsensitive),
                 qPrintable(boxes.texts.join("; ")));

        std::vector<THistoryRecord> r = Records(history);
        QCOMPARE(r.size(), size_t(5));
        // The split: a record for each module that answered after it, with its serial and its NAD now.
        std::set<int64_t> splitSerials;
        for (size_t i = 3; i < 5; ++i) {
            QCOMPARE(r[i].Operation, THistoryOperation::hoSplit);
            QCOMPARE(r[i].ModuleNADBefore, 103);
            QCOMPARE(r[i].Status, std::string("ok"));
            QVERIFY(r[i].Serial && r[i].ModuleNADAfter);
            const int splitRow = RowOfNAD(*w, *r[i].ModuleNADAfter);
            QVERIFY(splitRow >= 0);
            QCOMPARE(Cell(*w, splitRow, mcSerial), QString::number(*r[i].Serial));
            splitSerials.insert(*r[i].Serial);
            QVERIFY2(r[i].Reason.rfind("the modules of NAD 103 now answer under NAD ", 0) == 0, r[i].Reason.c_str());
        }
        QCOMPARE(splitSerials, (std::set<int64_t>{503, 504}));
        QVERIFY(r[3].Uuid != r[4].Uuid);
        r.resize(3);
        r.insert(r.begin(), THistoryRecord{}); // firmware, read, verify at 3, 2, 1 as in the run
        QCOMPARE(r[3].Operation, THistoryOperation::hoFirmware);
        QCOMPARE(r[3].Status, std::string("ok"));
        QCOMPARE(r[3].ModuleNADBefore, 101);
        QCOMPARE(r[3].ModuleNADAfter, std::optional<int32_t>(111));
        QCOMPARE(r[3].Serial, std::optional<int64_t>(501));
        QCOMPARE(r[3].ControllerNAD, 5);
        QCOMPARE(r[3].ControllerIP, std::string("127.0.0.2"));
        QCOMPARE(QString::fromStdString(r[3].VersionBefore), before);
        QCOMPARE(r[3].VersionAfter, std::string("3.7.0.1"));
        QCOMPARE(r[3].FileName, hex.toStdString());
        QCOMPARE(r[3].FileSize, std::optional<int64_t>(int64_t(loaded.size())));
        QCOMPARE(r[3].Sha256, Sha(loaded));
        QCOMPARE(r[3].BlocksWritten, 3);
        QCOMPARE(r[2].Operation, THistoryOperation::hoReadFirmware);
        QCOMPARE(r[2].FileName, backFile.toStdString());
        QCOMPARE(r[2].Sha256, Sha(std::vector<uint8_t>(back.begin(), back.end())));
        QCOMPARE(r[1].Operation, THistoryOperation::hoVerify);
        QCOMPARE(r[1].Status, std::string("ok"));
        QCOMPARE(r[1].Sha256, r[3].Sha256);

        // The Serial cell's hint: when, what changed, verified.
        const int row = RowOfNAD(*w, 111);
        QVERIFY(row >= 0);
        QCOMPARE(w->ModuleModel()->index(row, mcSerial).data(Qt::ToolTipRole).toString(),
                 QString::fromStdString(HistoryLocalTime(r[3].StartedUtc, false)) + ", " + before +
                     " -> 3.7.0.1, NAD 101 -> 111, verified");

        // "History..." on the focused module: its three records; with no row focused, all four.
        w->vstMBXDevices->setCurrentIndex(w->ModuleModel()->index(row, mcNAD));
        w->acHistory->trigger();
        TfmHistory* h = w->fmHistory;
        QVERIFY(h && h->isVisible());
        QVERIFY(h->windowTitle().contains("501"));
        QTableView* table = h->tvHistory;
        QCOMPARE(table->model()->rowCount(), 3);
        QCOMPARE(table->model()->index(0, 2).data().toString(), QString("verify"));
        h->edFilter->setText("READ");
        QCOMPARE(table->model()->rowCount(), 1);
        QCOMPARE(table->model()->index(0, 2).data().toString(), QString("read firmware"));
        h->edFilter->clear();
        // A click on the Operation header sorts by it; a second click turns the order round.
        const QHeaderView* header = table->horizontalHeader();
        const auto clickHeader = [&](int Section) {
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                              QPoint(header->sectionViewportPosition(Section) + 5, header->height() / 2));
        };
        clickHeader(2);
        QStringList ops;
        for (int i = 0; i < 3; ++i)
            ops << table->model()->index(i, 2).data().toString();
        QCOMPARE(ops, (QStringList{"firmware", "read firmware", "verify"}));
        clickHeader(2);
        QCOMPARE(table->model()->index(0, 2).data().toString(), QString("verify"));

        // Export: the rows shown, in their order.
        const QString csv = fDir.filePath("history.csv");
        h->ChooseSaveFile = [csv] { return csv; };
        h->edFilter->setText("ok");
        QTest::mouseClick(h->btnExport, Qt::LeftButton);
        const QList<QByteArray> lines = FileBytes(csv).split('\n');
        QCOMPARE(lines.size(), 5);
        QVERIFY(lines[1].contains(",verify,ok,") && lines[3].contains(",firmware,ok,"));

        h->edFilter->clear();
        w->vstMBXDevices->setCurrentIndex({});
        w->acHistory->trigger();
        QVERIFY(!h->windowTitle().contains("501"));
        QCOMPARE(h->tvHistory->model()->rowCount(), 5);
        // A module whose serial was not read: found by controller and NAD, and the title says so.
        h->ShowRecords(THistoryModule{std::nullopt, 5, 101});
        QCOMPARE(h->windowTitle(), QString("Service history - controller 5, NAD 101 (serial not read)"));
        QCOMPARE(h->tvHistory->model()->rowCount(), 0); // every record of NAD 101 has its serial
        // No team server set: the choice stays on this computer.
        QVERIFY(!h->cbSource->isEnabled());
    }

    // A damaged history file: one notice naming it, the send ends "ok", the file stays as it was.
    void damagedFileNeverStopsASend()
    {
        QVERIFY(fRig.Start({SimModule(101, 29, 501)}));
        const QString history = fDir.filePath("damaged.sqlite");
        QFile f(history);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(8192, '\x33'));
        f.close();
        auto w = NewMain(history);
        QVERIFY(w->mbHistoryProblem && w->mbHistoryProblem->isVisible());
        QVERIFY2(w->mbHistoryProblem->text().contains(history), qPrintable(w->mbHistoryProblem->text()));
        QVERIFY(!w->mbHistoryProblem->isModal());
        w->mbHistoryProblem->hide();

        Scan(*w);
        CheckOnly(*w, 101);
        w->RowDevice(0)->SetNewNAD(121);
        w->cbSendNewNAD->setChecked(true);
        w->ActionList1Update();
        TBoxes boxes;
        QTest::mouseClick(w->btnWrite, Qt::LeftButton);
        QCOMPARE(Cell(*w, RowOfNAD(*w, 121), mcStatus), QString("ok"));
        QVERIFY(boxes.texts.isEmpty());
        QVERIFY(!w->mbHistoryProblem->isVisible()); // told once, not again at the send
        QCOMPARE(FileBytes(history), QByteArray(8192, '\x33'));
    }

    // "Team" in the History window: the records of every computer on the team server, read off the
    // window's thread; this computer's own record reaches the server through the uploader that the
    // "HistoryServer" setting starts.
    void teamRecordsInTheWindow()
    {
        TPgServer server;
        QString error;
        QVERIFY2(server.Start(&error) && server.SetUpTeamDatabase("team", &error), qPrintable(error));
        QVERIFY(WritePgpass(fDir.filePath("pgpass"), server.Port(), {{TPgServer::Laptop, TPgServer::LaptopPassword}}));
        // Another laptop's record, on the server already.
        const QString other = fDir.filePath("other/history.sqlite");
        QVERIFY2(FillHistory(other, 1, "laptop-b", 7001, &error), qPrintable(error));
        THistoryUploader otherLaptop(other.toStdString(), server.Address(TPgServer::Laptop, "team"));
        QVERIFY(otherLaptop.SyncNow().Ok);

        TSettingsStore().WriteString("HistoryServer", server.Url(TPgServer::Laptop, "team").toStdString());
        QVERIFY(fRig.Start({SimModule(101, 29, 501)}));
        auto w = NewMain(fDir.filePath("team/history.sqlite"));
        TSettingsStore().WriteString("HistoryServer", "");
        Scan(*w);
        CheckOnly(*w, 101);
        w->RowDevice(0)->SetNewNAD(121);
        w->cbSendNewNAD->setChecked(true);
        w->ActionList1Update();
        TBoxes boxes;
        QTest::mouseClick(w->btnWrite, Qt::LeftButton);
        QCOMPARE(Cell(*w, RowOfNAD(*w, 121), mcStatus), QString("ok"));
        qint64 onServer = -1;
        const bool uploaded = QTest::qWaitFor(
            [&] { return (onServer = server.Number("SELECT count(*) FROM service_history", "team")) == 2; }, 90000);
        QVERIFY2(uploaded, qPrintable(QString("%1 records on the server; %2").arg(onServer).arg(
                               w->mbHistoryProblem ? w->mbHistoryProblem->text() : QString("no notice"))));

        w->vstMBXDevices->setCurrentIndex({});
        w->acHistory->trigger();
        TfmHistory* h = w->fmHistory;
        QVERIFY(h->cbSource->isEnabled());
        QCOMPARE(h->tvHistory->model()->rowCount(), 1); // this computer's file
        h->cbSource->setCurrentIndex(1);
        QVERIFY(QTest::qWaitFor([&] { return !h->Loading(); }, 90000));
        QVERIFY2(h->lblInfo->text().contains("team server"), qPrintable(h->lblInfo->text()));
        QCOMPARE(h->tvHistory->model()->rowCount(), 2);
        QSet<QString> computers;
        for (int row = 0; row < 2; ++row)
            computers << h->tvHistory->model()->index(row, 20).data().toString();
        QCOMPARE(computers, (QSet<QString>{"laptop-b", QString::fromStdString(platform::ComputerName())}));
        QVERIFY(boxes.texts.isEmpty());
        QVERIFY(!w->mbHistoryProblem || !w->mbHistoryProblem->isVisible());
    }
};

QTEST_MAIN(TestAppHistory)
#include "tst_app_history.moc"
