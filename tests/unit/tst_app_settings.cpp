// The settings of the desktop program through its widgets, over a throw-away config folder: the
// Settings dialog's exchange with the session and the store, the load at start with its stop at a
// value of the wrong type, and the main window's placement and column widths.
#include "Fixtures.h"
#include "TestSupport.h"
#include "fSettings.h"
#include "uAdapterCombo.h"
#include "uWindowSettings.h"

#include "link/uCommSettings.h"
#include "link/uEthernetUtils.h"
#include "link/uOBus.h"
#include "platform/Platform.h"
#include "session/SettingsApply.h"
#include "stores/SettingsStore.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>

#include <functional>

namespace {

// Answers what the program shows modally: runs Script once on the Settings dialog when it is up,
// and closes every message box, keeping its text.
class TModalDriver : public QObject {
public:
    // The timer polls the active modal widget every 10 ms for as long as the driver lives, which
    // is one RunDialog call.
    explicit TModalDriver(std::function<void(TfmSettings&)> Script) : fScript(std::move(Script))
    {
        connect(&fTimer, &QTimer::timeout, this, [this] { Poll(); });
        fTimer.start(10);
    }
    // This holds the text of each message box closed by the driver, in order.
    QStringList messages;
    // Set right after the script runs; when it is true the driver clicks Button1, the button the
    // tests use to close an exchange unconfirmed.
    bool dialogStillOpenAfterScript = false;

private:
    // A message box is handled first: its text is kept and it is accepted. Otherwise, while a
    // script remains, an open Settings dialog gets it once.
    void Poll()
    {
        QWidget* top = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(top)) {
            messages << box->text();
            box->accept();
        } else if (auto* dialog = qobject_cast<TfmSettings*>(top); dialog && fScript) {
            // The script is moved out and cleared, so later polls while the dialog is still up
            // never run it again.
            auto script = std::move(fScript);
            fScript = nullptr;
            // Out of this slot first: the script's clicks may open message boxes of their own.
            QTimer::singleShot(0, dialog, [this, dialog, script] {
                script(*dialog);
                // This is read before Button1 closes the dialog.
                dialogStillOpenAfterScript = dialog->isVisible();
                if (dialogStillOpenAfterScript)
                    dialog->Button1->click();
            });
        }
    }
    QTimer fTimer;
    std::function<void(TfmSettings&)> fScript;
};

// The main window as far as the settings see it: a top-level window with the module table.
struct TMainStandIn {
    // The window is resized to 941 x 602, which later checks expect to survive loading.
    QWidget window;
    QTreeView* table;
    // Eleven columns give the header the sections vstMBXDevices0 to vstMBXDevices10.
    QStandardItemModel model{0, 11};
    TMainStandIn() : table(new QTreeView(&window))
    {
        window.resize(941, 602);
        table->setModel(&model);
    }
    QHeaderView& Header() { return *table->header(); }
};

// This is the CRC the communicator is expected to hold for a password, computed from its UTF-16
// form.
uint16_t HashOf(const std::string& Password)
{
    return PasswordHash(platform::Utf8ToUtf16(Password), 0);
}

// Every value differs from the first-start defaults, so a check can tell an applied value from an
// untouched one; the password contains a non-ASCII letter.
struct TSample {
    std::string password = "Pümpe-42";
    bool direct = true;
    bool logs = true;
    bool fastBlocks = true;
    int parallel = 5;
    QStringList numbers{"1500", "3000", "700", "7", "800"}; // in field order
};

// Each number field gets the sample entry of the same index, so numbers needs at least
// SettingsNumberCount entries.
void FillDialog(TfmSettings& D, const TSample& S)
{
    D.edPassword->setText(QString::fromStdString(S.password));
    D.cbDirect->setChecked(S.direct);
    D.cbDebugLogs->setChecked(S.logs);
    D.cbFastBlocks->setChecked(S.fastBlocks);
    D.seParallelSends->setValue(S.parallel);
    for (int i = 0; i < SettingsNumberCount; ++i)
        D.NumberEdit(TSettingsNumber(i))->setText(S.numbers[i]);
}

QStringList DialogNumbers(TfmSettings& D)
{
    QStringList out;
    for (int i = 0; i < SettingsNumberCount; ++i)
        out << D.NumberEdit(TSettingsNumber(i))->text();
    return out;
}

// The time-outs and the retry count in effect, in the dialog's field order: the session's, which its
// module communicator must hold as well.
QStringList NumbersInEffect(TWorkflowSession& S)
{
    const TCommSettings& c = S.CommSettings();
    // A mismatch returns a one-entry list, so the QCOMPARE fails and shows this text.
    if (!(S.MBXComm().CommSettings() == c))
        return {"the module communicator holds other values"};
    return {QString::number(c.TimeoutKorvoScan), QString::number(c.TimeoutMBXDetection),
            QString::number(c.TimeoutMBXInfo), QString::number(c.MaxRetryMBX), QString::number(c.TimeoutMBXSend)};
}

// These are the values in effect at first start, in field order.
const QStringList Defaults{"1000", "2500", "500", "10", "500"};

} // namespace

class TestAppSettings : public QObject {
    Q_OBJECT

private:
    // This temporary folder is the user config folder for the whole run.
    QTemporaryDir fConfig;
    TEthernetAdapterInfoList fAdapters;
    // One dialog object is reused for every exchange in all tests.
    std::unique_ptr<TfmSettings> fDialog;

    QString IniPath() const { return fConfig.path() + "/Ardentia/KorvoMBXManager.conf"; }
    // An absent file yields empty bytes.
    QByteArray IniBytes() const
    {
        QFile f(IniPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Each call writes one raw value with its own store and syncs, so a later load or store sees
    // it.
    static void Store(const QString& Name, const QVariant& Value)
    {
        TSettingsStore store;
        store.Settings().setValue(Name, Value);
        store.Sync();
    }
    // One exchange through the Settings button; Script acts on the open dialog.
    bool RunDialog(TWorkflowSession& Session, std::string& Password, std::function<void(TfmSettings&)> Script,
                   QStringList* Messages = nullptr, bool* StayedOpen = nullptr)
    {
        // The driver must exist before ExecuteSettings, which blocks in the modal dialog until the
        // driver's timer closes it.
        TModalDriver driver(std::move(Script));
        // The tests expect true after OK has closed the dialog and false after Button1 or a
        // refusal.
        const bool ok = ExecuteSettings(*fDialog, Session, fAdapters, Password);
        if (Messages)
            *Messages = driver.messages;
        if (StayedOpen)
            *StayedOpen = driver.dialogStillOpenAfterScript;
        return ok;
    }
    // The dialog as the next opening shows it.
    QStringList NumbersShown(TWorkflowSession& Session, std::string& Password)
    {
        QStringList shown;
        RunDialog(Session, Password, [&](TfmSettings& D) { shown = DialogNumbers(D); });
        return shown;
    }

private slots:
    void initTestCase()
    {
        // Binding the socket on another adapter or for direct mode must stay inside the namespace.
        REQUIRE_PRIVATE_NETWORK();
        // Every later step writes under this folder.
        QVERIFY(fConfig.isValid());
        // Before the first QSettings of the process: it fixes the user folder once.
        qputenv("XDG_CONFIG_HOME", fConfig.path().toLocal8Bit());
        // The key file must also lie inside the temporary folder.
        QVERIFY(QString::fromStdString(TSettingsStore::KeyFilePath()).startsWith(fConfig.path()));
        fAdapters.Refresh();
        // Several tests select the "lo" adapter, so it must be listed.
        QVERIFY(fAdapters.IndexOf("lo") >= 0);
        fDialog = std::make_unique<TfmSettings>();
    }

    // init removes every stored value and the key file before each test, so each starts as a first
    // start; outOfRangeIsRefused relies on this when it checks KeyExists.
    void init()
    {
        TSettingsStore store;
        store.Settings().clear();
        store.Sync();
        QFile::remove(QString::fromStdString(TSettingsStore::KeyFilePath()));
    }

    void firstStartGivesDefaults()
    {
        TMainStandIn main;
        main.window.move(33, 44);
        main.Header().resizeSection(5, 77);
        testsupport::TRecordingUser user;
        TWorkflowSession session(user);
        std::string password = "left over";
        // An empty store yields an empty error text and leaves the position, the size, the width
        // of column 5 and the password as they were.
        QCOMPARE(LoadSettings(main.window, main.Header(), session, password), std::string());
        QCOMPARE(main.window.pos(), QPoint(33, 44));
        QCOMPARE(main.window.size(), QSize(941, 602));
        QVERIFY(!main.window.isMaximized());
        QCOMPARE(main.Header().sectionSize(5), 77);
        QCOMPARE(NumbersInEffect(session), Defaults);
        QCOMPARE(password, std::string("left over")); // nothing stored, nothing loaded
        QCOMPARE(session.Comm().PasswordCRC(), uint16_t(0));
        QVERIFY(session.EthernetAdapterID().empty());
        QVERIFY(!session.Comm().LogToFile() && !session.MBXComm().OBusMBXTunneller().LogToFile());
        QVERIFY(!session.Comm().DirectConnection());
        password.clear();
        QCOMPARE(NumbersShown(session, password), Defaults);
    }

    // Every value of the dialog is applied at OK, stored, loaded by a new window and shown again.
    void dialogValuesSurviveARestart()
    {
        // The block runs the first session; leaving it ends that session before a fresh window,
        // session and password load from the store alone.
        const TSample sample;
        {
            testsupport::TRecordingUser user;
            TWorkflowSession session(user);
            std::string password;
            const bool ok = RunDialog(session, password, [&](TfmSettings& D) {
                FillDialog(D, sample);
                const int lo = fAdapters.IndexOf("lo");
                // setCurrentIndex does not emit activated, so the signal is sent by hand to run
                // the dialog's handling of a user choice.
                D.cbNetworkAdapter->setCurrentIndex(lo);
                emit D.cbNetworkAdapter->activated(lo);
                QCOMPARE(D.cbNetworkAdapter->toolTip(), D.cbNetworkAdapter->currentText());
                D.btnOK->click();
            });
            QVERIFY(ok);
            QCOMPARE(password, sample.password);
            QCOMPARE(session.Comm().PasswordCRC(), HashOf(sample.password));
            QVERIFY(session.Comm().DirectConnection());
            QVERIFY(session.Comm().LogToFile() && session.MBXComm().OBusMBXTunneller().LogToFile());
            QCOMPARE(NumbersInEffect(session), sample.numbers);
            QVERIFY(session.MBXComm().FastBlockTransfer());
            QCOMPARE(session.ParallelSends(), sample.parallel);
            QCOMPARE(session.EthernetAdapterID(), std::string("lo"));
            // Re-opened on the new adapter at once.
            QCOMPARE(session.Comm().EthAdapter().ID(), std::string("lo"));
            QCOMPARE(session.Comm().HostIP(), std::string("127.0.0.1"));
        }
        TMainStandIn main;
        testsupport::TRecordingUser user;
        TWorkflowSession session(user);
        std::string password;
        QCOMPARE(LoadSettings(main.window, main.Header(), session, password), std::string());
        QCOMPARE(password, sample.password);
        QCOMPARE(session.Comm().PasswordCRC(), HashOf(sample.password));
        QVERIFY(session.Comm().DirectConnection());
        QVERIFY(session.Comm().LogToFile() && session.MBXComm().OBusMBXTunneller().LogToFile());
        QCOMPARE(NumbersInEffect(session), sample.numbers);
        QVERIFY(session.MBXComm().FastBlockTransfer());
        QCOMPARE(session.ParallelSends(), sample.parallel);
        QCOMPARE(session.EthernetAdapterID(), std::string("lo"));
        // The dialog shows them again, the stored adapter selected.
        TSample shown;
        bool adapterShown = false;
        // This second opening only reads the fields, and the driver then closes it with Button1.
        RunDialog(session, password, [&](TfmSettings& D) {
            shown.password = D.edPassword->text().toStdString();
            shown.direct = D.cbDirect->isChecked();
            shown.logs = D.cbDebugLogs->isChecked();
            shown.fastBlocks = D.cbFastBlocks->isChecked();
            shown.parallel = D.seParallelSends->value();
            shown.numbers = DialogNumbers(D);
            adapterShown = D.cbNetworkAdapter->currentIndex() == fAdapters.IndexOf("lo");
        });
        QCOMPARE(shown.password, sample.password);
        QCOMPARE(shown.direct, sample.direct);
        QCOMPARE(shown.logs, sample.logs);
        QCOMPARE(shown.parallel, sample.parallel);
        QCOMPARE(shown.fastBlocks, sample.fastBlocks);
        QCOMPARE(shown.numbers, sample.numbers);
        QVERIFY(adapterShown);
    }

    // One item per adapter, "description (address)", behind what the box already held.
    void adapterComboItems()
    {
        // The items are appended after what the combo already holds; the final call with a null
        // combo only has to return.
        TEthernetAdapterInfoList list;
        list.Add(std::make_unique<TEthernetAdapterInfo>("eth9", "LAN adapter", "192.0.2.10", "255.255.255.0"));
        list.Add(std::make_unique<TEthernetAdapterInfo>("lo", "Loopback", "127.0.0.1", "255.0.0.0"));
        QComboBox combo;
        combo.addItem("kept");
        WriteAdaptersToCombo(list, &combo);
        QCOMPARE(combo.count(), 3);
        QCOMPARE(combo.itemText(0), QString("kept"));
        QCOMPARE(combo.itemText(1), QString("LAN adapter (192.0.2.10)"));
        QCOMPARE(combo.itemText(2), QString("Loopback (127.0.0.1)"));
        WriteAdaptersToCombo(list, nullptr);
    }

    // Opening the list reads the adapters again and selects the dialog's adapter.
    void adapterListRefreshedOnDropDown()
    {
        testsupport::TRecordingUser user;
        TWorkflowSession session(user);
        std::string password;
        // A script that never ran leaves the -2 starting values, which no combo index takes, so
        // the checks below fail.
        int shownAtOpen = -2, countAfterDropDown = 0, selectedAfterDropDown = -2;
        QVERIFY(!RunDialog(session, password, [&](TfmSettings& D) {
            shownAtOpen = D.cbNetworkAdapter->currentIndex(); // the default adapter: no entry
            // After the list is emptied, the popup must read it again: the count afterwards equals
            // fAdapters.Count() and is above zero, and "lo" is selected.
            fAdapters.Clear();
            D.EthernetAdapterID = "lo";
            D.cbNetworkAdapter->showPopup();
            countAfterDropDown = D.cbNetworkAdapter->count();
            selectedAfterDropDown = D.cbNetworkAdapter->currentIndex();
            D.cbNetworkAdapter->hidePopup();
            D.Button1->click();
        }));
        QCOMPARE(shownAtOpen, -1);
        QVERIFY(countAfterDropDown > 0);
        QCOMPARE(countAfterDropDown, fAdapters.Count());
        QCOMPARE(selectedAfterDropDown, fAdapters.IndexOf("lo"));
        QVERIFY(session.EthernetAdapterID().empty()); // cancelled
    }

    // The Default button resets only the fields; Cancel afterwards must leave the stored bytes,
    // the password and every applied value from the earlier OK.
    void defaultThenCancelChangesNothing()
    {
        testsupport::TRecordingUser user;
        TWorkflowSession session(user);
        std::string password;
        const TSample sample;
        QVERIFY(RunDialog(session, password, [&](TfmSettings& D) {
            FillDialog(D, sample);
            D.btnOK->click();
        }));
        // These bytes are the store after the first OK, compared again after the cancelled
        // exchange.
        const QByteArray before = IniBytes();
        QVERIFY(!before.isEmpty());
        QStringList afterDefault;
        bool passwordEmptied = false, boxesCleared = false;
        QVERIFY(!RunDialog(session, password, [&](TfmSettings& D) {
            D.btnReset->click();
            afterDefault = DialogNumbers(D);
            passwordEmptied = D.edPassword->text().isEmpty();
            boxesCleared = !D.cbDirect->isChecked() && !D.cbDebugLogs->isChecked() && !D.cbFastBlocks->isChecked();
            D.Button1->click();
        }));
        QCOMPARE(afterDefault, Defaults);
        QVERIFY(passwordEmptied && boxesCleared);
        QCOMPARE(IniBytes(), before);
        QCOMPARE(NumbersInEffect(session), sample.numbers);
        QCOMPARE(password, sample.password);
        QVERIFY(session.Comm().DirectConnection() && session.Comm().LogToFile());
        // Confirming without touching anything stores the same values and re-opens nothing.
        const std::string adapterBefore = session.Comm().EthAdapter().ID();
        QVERIFY(RunDialog(session, password, [](TfmSettings& D) { D.btnOK->click(); }));
        QCOMPARE(NumbersInEffect(session), sample.numbers);
        QCOMPARE(session.Comm().EthAdapter().ID(), adapterBefore);
    }

    // Stored protected; a clear value of an earlier installation is used and replaced at the next OK.
    void passwordNeverInClear()
    {
        // A clear "OBusPass" value is loaded and its hash applied; after the next OK the file
        // holds the protected mark and neither password in clear, and a new session still loads
        // the new one.
        Store("OBusPass", QStringLiteral("legacy-secret"));
        TMainStandIn main;
        testsupport::TRecordingUser user;
        TWorkflowSession session(user);
        std::string password;
        QCOMPARE(LoadSettings(main.window, main.Header(), session, password), std::string());
        QCOMPARE(password, std::string("legacy-secret"));
        QCOMPARE(session.Comm().PasswordCRC(), HashOf("legacy-secret"));
        QVERIFY(IniBytes().contains("legacy-secret"));
        bool masked = false;
        QVERIFY(RunDialog(session, password, [&](TfmSettings& D) {
            masked = D.edPassword->echoMode() == QLineEdit::Password;
            D.btnOK->click();
        }));
        QVERIFY(masked);
        QVERIFY(!IniBytes().contains("legacy-secret"));
        QVERIFY(IniBytes().contains(TSettingsStore::ProtectedMark));
        QVERIFY(RunDialog(session, password, [](TfmSettings& D) {
            D.edPassword->setText(QStringLiteral("fresh-secret"));
            D.btnOK->click();
        }));
        QVERIFY(!IniBytes().contains("fresh-secret"));
        TWorkflowSession again(user);
        std::string loaded;
        QCOMPARE(LoadSettings(main.window, main.Header(), again, loaded), std::string());
        QCOMPARE(loaded, std::string("fresh-secret"));
    }

    // A number field that does not convert: the message, the fields before it stored and applied,
    // the later ones (and the adapter) keep their values; the dialog closes.
    void notAnIntegerStopsTheWriteThere_data()
    {
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty Korvo detection") << int(TSettingsNumber::snTimeoutKorvoScan) << "";
        QTest::newRow("empty info fetch") << int(TSettingsNumber::snTimeoutMBXInfo) << "";
        QTest::newRow("beyond 32 bits, send timeout") << int(TSettingsNumber::snTimeoutMBXSend) << "4294967296";
        QTest::newRow("not digits, retry") << int(TSettingsNumber::snMaxRetryMBX) << "12a";
    }
    // The sample gets the bad text in one field. For field 2 the expected numbers are 1500, 3000,
    // then the defaults 500, 10, 500, and only the first two names are stored. RunDialog still
    // returns true and the dialog closes.
    void notAnIntegerStopsTheWriteThere()
    {
        QFETCH(int, field);
        QFETCH(QString, text);
        testsupport::TRecordingUser user;
        TWorkflowSession session(user);
        std::string password;
        TSample sample;
        sample.numbers[field] = text;
        QStringList messages;
        QVERIFY(RunDialog(session, password,
                          [&](TfmSettings& D) {
                              FillDialog(D, sample);
                              D.btnOK->click();
                          },
                          &messages));
        QCOMPARE(messages, QStringList{QStringLiteral("'%1' is not a valid integer value").arg(text)});
        // The fields before the bad one come from the sample, and from it onward they come from
        // Defaults.
        QStringList expected = sample.numbers.mid(0, field) + Defaults.mid(field);
        QCOMPARE(NumbersInEffect(session), expected);
        QCOMPARE(password, sample.password); // applied before the numbers
        TSettingsStore store;
        for (int i = 0; i < SettingsNumberCount; ++i) {
            const char* names[] = {"TimeoutKorvoScan", "TimeoutMBXDetection", "TimeoutMBXInfo", "MaxRetryMBX",
                                   "TimeoutMBXSend"};
            // Each name before the bad field exists in the store, and no later one does.
            QCOMPARE(store.ValueExists(names[i]), i < field);
        }
    }

    // Out of range: refused with a message, the dialog stays open, nothing is stored or applied.
    void outOfRangeIsRefused_data()
    {
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("text");
        QTest::newRow("time-out above ten minutes") << int(TSettingsNumber::snTimeoutMBXDetection) << "600001";
        QTest::newRow("retry above 100") << int(TSettingsNumber::snMaxRetryMBX) << "101";
    }
    // Here 600001 and 101 lie one above the highest accepted values; the refusal keeps the dialog
    // open with focus on that field and shows one message. Defaults stay in effect, and no key
    // exists.
    void outOfRangeIsRefused()
    {
        QFETCH(int, field);
        QFETCH(QString, text);
        testsupport::TRecordingUser user;
        TWorkflowSession session(user);
        std::string password;
        TSample sample;
        sample.numbers[field] = text;
        QStringList messages;
        bool stayedOpen = false;
        bool focused = false;
        const bool confirmed = RunDialog(
            session, password,
            [&](TfmSettings& D) {
                FillDialog(D, sample);
                D.btnOK->click();
                // Focus is read right after the click, while the dialog is still open.
                focused = D.focusWidget() == D.NumberEdit(TSettingsNumber(field));
            },
            &messages, &stayedOpen);
        QVERIFY(!confirmed);
        QVERIFY(stayedOpen);
        QVERIFY(focused);
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].startsWith("'" + text + "' is outside the range"), qPrintable(messages[0]));
        QCOMPARE(NumbersInEffect(session), Defaults);
        QVERIFY(!TSettingsStore().KeyExists());
        // The limits themselves are accepted.
        sample.numbers = {"0", "600000", "0", "100", "600000"};
        QVERIFY(RunDialog(session, password, [&](TfmSettings& D) {
            FillDialog(D, sample);
            D.btnOK->click();
        }));
        QCOMPARE(NumbersInEffect(session), sample.numbers);
    }

    // A value of the wrong type stops the loading at that value with the message; what comes
    // before it is in effect, what comes after keeps its default.
    void wrongTypeStopsLoading_data()
    {
        // Stages 4 and 6 have no row.
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("stage"); // the value's place in the loading order, see below
        QTest::newRow("Top") << "Top" << 0;
        QTest::newRow("Maximized") << "Maximized" << 1;
        QTest::newRow("CreateDebugLogs") << "CreateDebugLogs" << 2;
        QTest::newRow("TimeoutKorvoScan") << "TimeoutKorvoScan" << 3;
        QTest::newRow("TimeoutMBXInfo") << "TimeoutMBXInfo" << 5;
        QTest::newRow("TimeoutMBXSend") << "TimeoutMBXSend" << 7;
        QTest::newRow("a column width") << "vstMBXDevices0" << 8;
    }
    void wrongTypeStopsLoading()
    {
        QFETCH(QString, name);
        QFETCH(int, stage);
        // Stages: 0 "Top", 1 "Maximized" (after the window is placed), 2 logs, 3..7 the five numbers
        // in their order, 8 the column widths.
        Store("Left", 210);
        Store("Top", 120);
        Store("CreateDebugLogs", 1);
        const QStringList numbers{"1500", "3000", "700", "7", "800"};
        const char* names[] = {"TimeoutKorvoScan", "TimeoutMBXDetection", "TimeoutMBXInfo", "MaxRetryMBX",
                               "TimeoutMBXSend"};
        for (int i = 0; i < 5; ++i)
            Store(names[i], numbers[i].toInt());
        for (int i = 0; i < 11; ++i)
            Store(QStringLiteral("vstMBXDevices%1").arg(i), 60 + i);
        // For "TimeoutMBXInfo" at stage 5: the position is applied (5 > 0), logs are on (5 > 2),
        // numbers 0 and 1 take the stored values (5 > 3, 5 > 4), and numbers 2 to 4 keep their
        // defaults.
        Store(name, QStringLiteral("not a number"));

        TMainStandIn main;
        main.window.move(5, 6);
        // Section 1 keeps this width in every row: stages below 8 never reach the widths, and a
        // bad vstMBXDevices0 stops before section 1.
        const int designedWidth = main.Header().sectionSize(1);
        testsupport::TRecordingUser user;
        TWorkflowSession session(user);
        std::string password;
        QCOMPARE(QString::fromStdString(LoadSettings(main.window, main.Header(), session, password)),
                 QStringLiteral("Invalid data type for '%1'").arg(name));
        // "Left" and "Top" are applied together, so a bad "Top" leaves the window at (5, 6).
        QCOMPARE(main.window.pos(), stage > 0 ? QPoint(210, 120) : QPoint(5, 6));
        QVERIFY(!main.window.isMaximized());
        QCOMPARE(session.Comm().LogToFile(), stage > 2);
        for (int i = 0; i < 5; ++i)
            QCOMPARE(NumbersInEffect(session)[i], stage > 3 + i ? numbers[i] : Defaults[i]);
        // The widths come last; the first bad one stops them too.
        QCOMPARE(main.Header().sectionSize(1), designedWidth);
    }

    void placementAndColumnsComeBack()
    {
        {
            TMainStandIn main;
            main.window.move(150, 90);
            main.window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&main.window));
            for (int i = 0; i < 11; ++i)
                main.Header().resizeSection(i, 40 + 7 * i);
            // The window is shown and exposed before saving, so its position and column widths are
            // real.
            SaveWindowSettings(main.window, main.Header());
        }
        TSettingsStore store;
        QCOMPARE(store.ReadInteger("Maximized"), 0);
        // Section 10 was resized to 40 + 7 * 10 = 110.
        QCOMPARE(store.ReadInteger("vstMBXDevices10"), 110);
        Store("Width", 1200); // never applied: the window opens with its designed size
        TMainStandIn main;
        testsupport::TRecordingUser user;
        TWorkflowSession session(user);
        std::string password;
        QCOMPARE(LoadSettings(main.window, main.Header(), session, password), std::string());
        QCOMPARE(main.window.pos(), QPoint(150, 90));
        // 957 x 641 outside; before the window is shown its frame is taken as designed.
        QCOMPARE(main.window.size(), QSize(941, 602));
        QVERIFY(!main.window.isMaximized());
        for (int i = 0; i < 11; ++i)
            QCOMPARE(main.Header().sectionSize(i), 40 + 7 * i);
    }

    // A maximised window stores its restored rectangle; only "Maximized" = 1 maximises at start.
    void maximizedState_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<bool>("maximized");
        QTest::newRow("0") << 0 << false;
        QTest::newRow("1") << 1 << true;
        QTest::newRow("2") << 2 << false;
    }
    // The restored frame rectangle is taken before maximising; the stored Left, Top, Width and
    // Height must equal it, then "Maximized" is overwritten with 0, 1 or 2, and only 1 maximises
    // on load.
    void maximizedState()
    {
        QFETCH(int, stored);
        QFETCH(bool, maximized);
        QRect restored;
        {
            TMainStandIn main;
            main.window.move(70, 40);
            main.window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&main.window));
            restored = main.window.frameGeometry();
            main.window.showMaximized();
            QTRY_VERIFY(main.window.isMaximized());
            SaveWindowSettings(main.window, main.Header());
        }
        TSettingsStore store;
        QCOMPARE(store.ReadInteger("Maximized"), 1);
        QCOMPARE(store.ReadInteger("Left"), 70);
        QCOMPARE(store.ReadInteger("Top"), 40);
        QCOMPARE(QRect(70, 40, store.ReadInteger("Width"), store.ReadInteger("Height")), restored);
        Store("Maximized", stored);
        TMainStandIn main;
        testsupport::TRecordingUser user;
        TWorkflowSession session(user);
        std::string password;
        QCOMPARE(LoadSettings(main.window, main.Header(), session, password), std::string());
        QCOMPARE(main.window.pos(), QPoint(70, 40));
        QCOMPARE(main.window.size(), QSize(941, 602));
        // The state flag is read directly, since the window is never shown after loading.
        QCOMPARE(bool(main.window.windowState() & Qt::WindowMaximized), maximized);
    }
};

QTEST_MAIN(TestAppSettings)
#include "tst_app_settings.moc"
