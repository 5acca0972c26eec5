// The module table's rules that both front ends draw from: cell texts, hints, lamps and tones, the
// header sort state, the new-NAD editor's value rule and the enabling rules of the commands.
#include "Fixtures.h"
#include "TestSupport.h"
#include "modules/uMBXHelper.h"
#include "presentation/TableRules.h"
#include "operations/Operations.h"
#include "session/WorkflowSession.h"

#include <QTemporaryDir>

#include <fstream>
#include <functional>

namespace {

using namespace testsupport;

// Only what these tests need; every other callback keeps the interface's own behaviour.
class TQuietUser : public IWorkflowUser {
public:
    // Hook run from ShowMessage, so a test can inspect the session at the moment a message
    // arrives; actionStatesWhileBusy uses it to check the command states while an operation still
    // holds the session.
    std::function<void()> onMessage;

    void ProgressShow(const std::string&, const std::string&, bool, bool) override {}
    void Progress(uint32_t, uint32_t, bool&) override {}
    void ProgressHide() override {}
    void RowStatusChanged(const TMBXDevice&) override {}
    void ModulesChanged() override {}
    // Declines every warning, so no test continues past a confirmation prompt.
    bool ConfirmWarning(const std::string&) override { return false; }
    void ShowMessage(const std::string&, TMessageKind) override
    {
        if (onMessage)
            onMessage();
    }
};

// One row of the cell-text table.
struct TCellCase {
    // Label printed with a failed check, so the message shows which table row broke.
    const char* name;
    int column;
    int row;
    // Applied after the loop's default card, version and transfer date, so it can override any of
    // them (for example card 999 or another date).
    std::function<void(TMBXDevice&)> setup;
    // The checked state the row gets after setup; the loop verifies the session accepted it before
    // reading the cell.
    bool checked;
    const char* expected;
};

// The commands whose enabled state depends on the session or the focused row, by name.
QString Enabled(const TActionStates& s)
{
    // The order here fixes the order of names in the returned string, so every expected string in
    // the tests lists commands in this order. Some names differ from the field: "Send" is
    // WriteNewNADs and "cbNAD" is SendNewNAD.
    const std::pair<const char*, bool> flags[] = {
        {"ClearKorvos", s.ClearKorvos}, {"ScanMBX", s.ScanMBXDevices},  {"ClearMBX", s.ClearMBX},
        {"Up", s.MoveMBXUp},            {"Down", s.MoveMBXDown},        {"Fill", s.AutoFill},
        {"Send", s.WriteNewNADs},       {"cbNAD", s.SendNewNAD},        {"cbFw", s.SendFirmware},
        {"cbCfg", s.SendConfiguration}, {"ReadFw", s.ReadFirmware},     {"ReadCfg", s.ReadConfiguration},
        {"Bus", s.BusTest},
    };
    QStringList on;
    for (const auto& [name, value] : flags)
        if (value)
            on << name;
    // With no flag set this is an empty string, which the "nothing" row and the busy check compare
    // against.
    return on.join(' ');
}

// The commands that only the busy guard ever disables.
bool IdleCommandsEnabled(const TActionStates& s)
{
    // These commands are left out of Enabled: the idle tests expect all of them on, and the busy
    // test expects all but About and Close off.
    return s.ScanKorvos && s.OpenFirmware && s.ClearFirmware && s.OpenConfiguration && s.ClearConfig && s.EditNewNAD &&
           s.About && s.Close;
}

// Writes a file of n bytes, each 'x'; actionStates uses it as a 100-byte configuration file.
void WriteBytes(const std::string& path, size_t n)
{
    std::ofstream out(path, std::ios::binary);
    out << std::string(n, 'x');
}

} // namespace

class TestWorkflowTable : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test function, so each starts with card 35 as the only described card;
    // cards such as 36 or 999 have no entry.
    void init()
    {
        CardDescriptions().Clear();
        CardDescriptions().Add(35, {"IO-35", "Digital inputs and outputs"});
    }
    // Empties the shared description registry so nothing registered here outlives the test.
    void cleanup() { CardDescriptions().Clear(); }

    // Every text column, with the card fields blanked for duplicate and splitting rows.
    void cellTexts()
    {
        using S = TMBXStatus;
        // Each helper returns a setup callback for a case, so a table row can say status(S::isOK)
        // instead of writing a lambda.
        const auto status = [](S st) { return [st](TMBXDevice& d) { d.SetStatus(st); }; };
        const auto date = [](platform::TDateTime dt) { return [dt](TMBXDevice& d) { d.SetTransferDate(dt); }; };
        const auto newNAD = [](int32_t n) { return [n](TMBXDevice& d) { d.SetNewNAD(n); }; };
        const auto none = [](TMBXDevice&) {};
        // Shown rules: duplicate and splitting rows blank the serial, firmware and date cells; an
        // unchecked or unsupported row shows no new NAD; new NAD 0 shows a prompt; columns drawn
        // as check boxes or lamps have no text.
        const TCellCase cases[] = {
            {"No. first row", mcNo, 0, none, true, "1."},
            {"No. fifth row", mcNo, 4, none, true, "5."},
            {"NAD", mcNAD, 0, none, true, "77"},
            {"serial", mcSerial, 0, status(S::isOK), true, "0"},
            {"serial of unchecked row", mcSerial, 0, status(S::isOK), false, "0"},
            {"serial duplicate", mcSerial, 0, status(S::isDuplicate), true, ""},
            {"serial splitting", mcSerial, 0, status(S::isSplitting), true, ""},
            {"serial unreliable", mcSerial, 0, status(S::isUnreliable), true, "0"},
            {"type known", mcType, 0, none, true, "IO-35"},
            {"type unknown", mcType, 0, [](TMBXDevice& d) { d.SetCardID(999); }, true, "Unknown (999)"},
            {"firmware", mcFirmware, 0, status(S::isOK), true, "4.1.0.0"},
            {"firmware duplicate", mcFirmware, 0, status(S::isDuplicate), true, ""},
            {"firmware splitting", mcFirmware, 0, status(S::isSplitting), true, ""},
            {"date afternoon", mcTransferDate, 0, date({2024, 5, 1, 13, 7, 9, 0}), true, "2024-05-01 13:07:09"},
            {"date zero", mcTransferDate, 0, date({}), true, "invalid date"},
            {"date not a date", mcTransferDate, 0, date({2024, 13, 1, 0, 0, 0, 0}), true, ""},
            {"date duplicate", mcTransferDate, 0,
             [](TMBXDevice& d) {
                 d.SetTransferDate({2024, 5, 1, 13, 7, 9, 0});
                 d.SetStatus(S::isDuplicate);
             },
             true, ""},
            {"date zero splitting", mcTransferDate, 0, [](TMBXDevice& d) { d.SetStatus(S::isSplitting); }, true, ""},
            {"new NAD prompt", mcNewNAD, 0, newNAD(0), true, "Enter new NAD"},
            {"new NAD value", mcNewNAD, 0, newNAD(1234), true, "1234"},
            {"new NAD unchecked", mcNewNAD, 0, newNAD(1234), false, ""},
            {"new NAD prompt unchecked", mcNewNAD, 0, newNAD(0), false, ""},
            {"new NAD duplicate", mcNewNAD, 0, [](TMBXDevice& d) { d.SetDuplicate(true); }, false, ""},
            {"new NAD unsupported", mcNewNAD, 0, [](TMBXDevice& d) { d.SetVersionSupported(false); }, true, ""},
            {"status ok", mcStatus, 0, status(S::isOK), true, "ok"},
            {"status empty", mcStatus, 0, status(S::isEmpty), true, ""},
            {"status sending", mcStatus, 0, status(S::isSendingFirmware), true, "sending 42%"},
            {"status reading", mcStatus, 0, status(S::isReadingFirmware), true, "reading 42%"},
            {"check column", mcCheck, 0, none, true, ""},
            {"lamp column", mcLamp, 0, status(S::isOK), true, ""},
            {"split column", mcSplit, 0, status(S::isDuplicate), true, ""},
        };
        // A fresh user and session for each case, so a status, check or progress value cannot
        // carry into the next case.
        for (const TCellCase& c : cases) {
            TQuietUser user;
            TWorkflowSession s(user);
            bool cancel = false;
            // Sets the transfer percentage to 42 of 100, which the sending and reading status
            // texts show as "42%".
            s.Context().TransferProgress(42, 100, cancel);
            // NAD 77 is what the "NAD" case expects in its cell.
            TMBXDevice* d = s.AddModule(77);
            QVERIFY(d);
            d->SetCardID(35);
            d->SetVersion("4.1.0.0");
            // A valid default date, so only the date cases change what the date cell shows.
            d->SetTransferDate({2023, 1, 2, 3, 4, 5, 0});
            c.setup(*d);
            // Set after setup, so the checked state the case asks for is the one the cell is
            // rendered with.
            s.SetChecked(d, c.checked);
            QVERIFY2(s.Checked(d) == c.checked, c.name);
            // The row index only shows in the No. column: row 0 gives "1." and row 4 gives "5.",
            // the index plus one with a dot.
            const std::string text = ModuleCellText(s, *d, c.column, c.row);
            // The failure message carries the actual text, quoted, next to the case name.
            QVERIFY2(text == c.expected, qPrintable(QString("%1: \"%2\"").arg(c.name, QString::fromStdString(text))));
        }
    }

    // The Type column's hint is the card's description (nothing for a card the table lacks); the
    // Status and lamp columns say why a duplicate row is not written; no other column has a hint.
    void cellHints()
    {
        TQuietUser user;
        TWorkflowSession s(user);
        // NAD 5 is what the duplicate hint below names ("module NAD 5").
        TMBXDevice* d = s.AddModule(5);
        d->SetCardID(35);
        QCOMPARE(ModuleCellHint(s, *d, mcType), std::string("Digital inputs and outputs"));
        // Walks every column from mcCheck through mcSplit; with a plain row only the Type column
        // has a hint.
        for (int column = mcCheck; column <= mcSplit; ++column)
            if (column != mcType)
                QCOMPARE(ModuleCellHint(s, *d, column), std::string());
        // Card 36 has no entry from init, so the Type hint becomes empty.
        d->SetCardID(36);
        QCOMPARE(ModuleCellHint(s, *d, mcType), std::string());
        // Marking the row duplicate gives the Status and lamp columns a reason hint; other
        // columns, such as NAD, stay empty.
        d->SetDuplicate(true);
        for (int column : {int(mcStatus), int(mcLamp)})
            QCOMPARE(ModuleCellHint(s, *d, column),
                     std::string("module NAD 5: several modules share this NAD: split them first"));
        QCOMPARE(ModuleCellHint(s, *d, mcNAD), std::string());
        // A duplicate row shows no new NAD text even when it counts as checked.
        QCOMPARE(NewNADCellText(*d, true), std::string());
    }

    void statusLamp_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("lamp");
        using S = TMBXStatus;
        using L = TStatusLamp;
        // One row per status: green for a good read or write, red for faults, grey for an
        // unsupported module, yellow for work in progress, splitting, cancelled or a missing
        // configuration.
        const std::pair<S, L> table[] = {
            {S::isEmpty, L::slNone},
            {S::isOK, L::slGreen},
            {S::isWriteOK, L::slGreen},
            {S::isError, L::slRed},
            {S::isDuplicate, L::slRed},
            {S::isUnreliable, L::slRed},
            {S::isNoFirmware, L::slRed},
            {S::isUnsupported, L::slGrey},
            {S::isWritingNewNAD, L::slYellow},
            {S::isStartingFirmware, L::slYellow},
            {S::isBootActive, L::slYellow},
            {S::isSendingFirmware, L::slYellow},
            {S::isSendingConfiguration, L::slYellow},
            {S::isSplitting, L::slYellow},
            {S::isCancelled, L::slYellow},
            {S::isReadingFirmware, L::slYellow},
            {S::isReadingConfiguration, L::slYellow},
            {S::isNoConfiguration, L::slYellow},
        };
        // Ties this table to the status text list, so a status added there without a lamp row here
        // fails this check.
        QCOMPARE(std::size(table), MBXStatusText.size());
        for (const auto& [status, lamp] : table)
            QTest::newRow(std::string(MBXStatusTextOf(status)).append(" #").append(std::to_string(int(status))).c_str())
                << int(status) << int(lamp);
    }
    void statusLamp()
    {
        QFETCH(int, status);
        QFETCH(int, lamp);
        QCOMPARE(int(StatusLamp(TMBXStatus(status))), lamp);
    }

    void cellTone_data()
    {
        QTest::addColumn<bool>("checked");
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("newNAD");
        QTest::addColumn<int>("tone");
        // Data columns cannot hold enum values directly here, so tones go through int on both
        // sides of the comparison.
        const int normal = int(TCellTone::ctNormal), grey = int(TCellTone::ctGrey), silver = int(TCellTone::ctSilver);
        // NAD and Status cells are normal when the row is checked and grey when it is not.
        QTest::newRow("checked NAD") << true << int(mcNAD) << 0 << normal;
        QTest::newRow("unchecked NAD") << false << int(mcNAD) << 0 << grey;
        QTest::newRow("unchecked status") << false << int(mcStatus) << 5 << grey;
        // The new NAD column follows the value, not the check: silver when the new NAD is 0 (the
        // prompt), normal when a value is set, checked or not.
        QTest::newRow("new NAD prompt") << true << int(mcNewNAD) << 0 << silver;
        QTest::newRow("new NAD value") << true << int(mcNewNAD) << 5 << normal;
        QTest::newRow("new NAD unchecked, none") << false << int(mcNewNAD) << 0 << silver;
        QTest::newRow("new NAD unchecked, value") << false << int(mcNewNAD) << 5 << normal;
    }
    void cellTone()
    {
        QFETCH(bool, checked);
        QFETCH(int, column);
        QFETCH(int, newNAD);
        QFETCH(int, tone);
        // The module's own NAD (5) plays no part; only the new NAD and the checked flag vary.
        TMBXDevice d(5);
        d.SetNewNAD(newNAD);
        QCOMPARE(int(ModuleCellTone(d, checked, column)), tone);
    }

    // Ops: "m<col>" module table header click, "k" controller list sort, "c" clear the column,
    // "a" set ascending. Expected: the direction each sort took (A/D), then the sorted column.
    void sortState_data()
    {
        QTest::addColumn<QString>("ops");
        QTest::addColumn<QString>("expected");
        // Trace of "m2 m8 m8 m2": column 2 sorts A; a new column 8 starts again at A, a repeat
        // flips it to D, and returning to column 2 starts at A. The column kept is 2.
        QTest::newRow("one column flips") << "m2 m2 m2" << "A D A 2";
        QTest::newRow("another column starts ascending") << "m2 m8 m8 m2" << "A A D A 2";
        // SetAscending(true) after a sort makes the next click on the same column ascending again
        // instead of flipping.
        QTest::newRow("after a scan") << "m2 a m2" << "A A 2";
        QTest::newRow("clear, then the same column") << "m2 c m2" << "A A 2";
        // ClearColumn leaves no column, reported as -1.
        QTest::newRow("clear alone") << "m3 c" << "A -1";
        QTest::newRow("controller list flips") << "k k k" << "A D A 0";
        // SortAgain keeps flipping its direction across a clear, so "k c k" gives A then D, and
        // the column reads 0.
        QTest::newRow("controller list keeps direction over a clear") << "k c k" << "A D 0";
        QTest::newRow("controller scan") << "k c a k" << "A A 0";
    }
    void sortState()
    {
        QFETCH(QString, ops);
        QFETCH(QString, expected);
        // A fresh state per data row; its defaults give ascending first on any column.
        TSortState state;
        QStringList seen;
        for (const QString& op : ops.split(' ')) {
            // "m8" sorts column 8; the number after the letter is the column.
            if (op.startsWith('m'))
                seen << (state.SortBy(op.mid(1).toInt()) ? "A" : "D");
            else if (op == "k")
                seen << (state.SortAgain(0) ? "A" : "D");
            else if (op == "c")
                state.ClearColumn();
            else if (op == "a")
                state.SetAscending(true);
            // After a sort, Ascending() gives the direction the next click will take: false right
            // after an ascending sort, true after a descending one.
            if (op.startsWith('m') || op == "k")
                QCOMPARE(state.Ascending(), seen.back() == "D"); // the glyph shows the next direction
        }
        // The final sorted column is appended last, as in "A D A 2".
        seen << QString::number(state.Column());
        QCOMPARE(seen.join(' '), expected);
    }

    // Expected -1 means nothing is stored.
    void newNADFromEdit_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("moduleNAD");
        QTest::addColumn<int>("expected");
        // Empty or all-blank text clears the new NAD to 0.
        QTest::newRow("empty clears") << "" << false << 42 << 10 << 0;
        QTest::newRow("blanks clear") << " \t " << false << 42 << 10 << 0;
        QTest::newRow("number") << "500" << false << 42 << 10 << 500;
        // Leading blanks and a plus sign are accepted, but a trailing blank, letters, hex, a lone
        // sign, zero and negatives all keep the current value (42).
        QTest::newRow("leading blanks") << "  500" << false << 42 << 10 << 500;
        QTest::newRow("plus sign") << "+500" << false << 42 << 10 << 500;
        QTest::newRow("trailing blank keeps") << "500 " << false << 42 << 10 << 42;
        QTest::newRow("letters keep") << "abc" << false << 42 << 10 << 42;
        QTest::newRow("digits then letters keep") << "12a" << false << 42 << 10 << 42;
        QTest::newRow("hex keeps") << "0x10" << false << 42 << 10 << 42;
        QTest::newRow("sign alone keeps") << "-" << false << 42 << 10 << 42;
        QTest::newRow("zero keeps") << "0" << false << 42 << 10 << 42;
        QTest::newRow("negative keeps") << "-5" << false << 42 << 10 << 42;
        // Accepted values run from 1 to 2097151; 2097152 and anything larger, including values
        // past 32 bits, keep the current value.
        QTest::newRow("largest") << "2097151" << false << 42 << 10 << 2097151;
        QTest::newRow("one") << "1" << false << 42 << 10 << 1;
        QTest::newRow("above largest keeps") << "2097152" << false << 42 << 10 << 42;
        QTest::newRow("beyond 32 bits keeps") << "4294967306" << false << 42 << 10 << 42;
        QTest::newRow("huge keeps") << "99999999999999999999" << false << 42 << 10 << 42;
        // Entering the module's own NAD (10), with or without leading blanks, clears the new NAD
        // instead of storing it.
        QTest::newRow("own NAD clears") << "10" << false << 42 << 10 << 0;
        QTest::newRow("own NAD with blanks clears") << " 10" << false << 42 << 10 << 0;
        // With no value yet (current 0), rejected text leaves 0.
        QTest::newRow("no value yet, letters") << "abc" << false << 0 << 10 << 0;
        // Escape stores nothing at all, even on empty text, coded as -1 in this table.
        QTest::newRow("Esc after typing") << "500" << true << 42 << 10 << -1;
        QTest::newRow("Esc on empty") << "" << true << 42 << 10 << -1;
    }
    void newNADFromEdit()
    {
        QFETCH(QString, text);
        QFETCH(bool, cancelled);
        QFETCH(int, current);
        QFETCH(int, moduleNAD);
        QFETCH(int, expected);
        // nullopt means the edit is dropped; a value, including 0, is what gets stored.
        const std::optional<int32_t> v = NewNADFromEdit(text.toStdString(), cancelled, current, moduleNAD);
        QCOMPARE(v.has_value(), expected >= 0);
        if (v)
            QCOMPARE(*v, int32_t(expected));
    }

    void newNADEditText()
    {
        // A new NAD of 0 starts the editor empty rather than showing "0".
        QCOMPARE(NewNADEditText(0), std::string());
        QCOMPARE(NewNADEditText(2097151), std::string("2097151"));
        // What the editor starts with comes back unchanged.
        QCOMPARE(NewNADFromEdit(NewNADEditText(300), false, 300, 10).value_or(-1), 300);
    }

    // checks: one character per row ('x' checked, '-' unchecked, 'd' disabled by an old firmware).
    void actionStates_data()
    {
        QTest::addColumn<QString>("checks");
        // Only row 0 ever gets a new NAD (500), and only when this is true.
        QTest::addColumn<bool>("newNAD");   // row 0 has a new NAD
        QTest::addColumn<QString>("files"); // "f" firmware of card 35, "c" configuration
        QTest::addColumn<int>("focused");
        // The controller list's row count and whether a controller is chosen; ScanMBX needs a
        // chosen controller, ClearKorvos only a non-empty list.
        QTest::addColumn<int>("korvoRows");
        QTest::addColumn<bool>("korvoChosen");
        // The state of the send-new-NAD check box the front end passes in.
        QTest::addColumn<bool>("nadBox");
        QTest::addColumn<QString>("enabled");
        QTest::addColumn<bool>("uncheckNAD");
        QTest::newRow("nothing") << "" << false << "" << -1 << 0 << false << false << "" << true;
        QTest::newRow("controllers listed") << "" << false << "" << -1 << 3 << false << false << "ClearKorvos" << true;
        QTest::newRow("controller chosen") << "" << false << "" << -1 << 3 << true << false << "ClearKorvos ScanMBX"
                                           << true;
        const QString scanned = "ClearKorvos ScanMBX ClearMBX";
        // Once modules are listed, Fill, ReadFw, ReadCfg and Bus need at least one checked row
        // ("none checked" leaves only the scanned three).
        QTest::newRow("scanned, no focus") << "xxx" << false << "" << -1 << 3 << true << false
                                           << scanned + " Fill ReadFw ReadCfg Bus" << true;
        // Up needs a focused row above, Down one below; a focus past the end, a single row or a
        // disabled row enables neither, while an unchecked row still moves.
        QTest::newRow("scanned, first focused") << "xxx" << false << "" << 0 << 3 << true << false
                                                << scanned + " Down Fill ReadFw ReadCfg Bus" << true;
        QTest::newRow("scanned, middle focused") << "xxx" << false << "" << 1 << 3 << true << false
                                                 << scanned + " Up Down Fill ReadFw ReadCfg Bus" << true;
        QTest::newRow("scanned, last focused") << "xxx" << false << "" << 2 << 3 << true << false
                                               << scanned + " Up Fill ReadFw ReadCfg Bus" << true;
        QTest::newRow("focus past the end") << "xxx" << false << "" << 3 << 3 << true << false
                                            << scanned + " Fill ReadFw ReadCfg Bus" << true;
        QTest::newRow("single row focused") << "x" << false << "" << 0 << 3 << true << false
                                            << scanned + " Fill ReadFw ReadCfg Bus" << true;
        QTest::newRow("disabled row focused") << "xdx" << false << "" << 1 << 3 << true << false
                                              << scanned + " Fill ReadFw ReadCfg Bus" << true;
        QTest::newRow("unchecked row moves") << "x-x" << false << "" << 1 << 3 << true << false
                                             << scanned + " Up Down Fill ReadFw ReadCfg Bus" << true;
        QTest::newRow("none checked") << "---" << false << "" << -1 << 3 << true << false << scanned << true;
        // With a new NAD on a checked row, cbNAD is offered, and Send follows only when the box is
        // checked; the UncheckSendNewNAD flag goes false.
        QTest::newRow("new NAD, box unchecked") << "xxx" << true << "" << -1 << 3 << true << false
                                                << scanned + " Fill cbNAD ReadFw ReadCfg Bus" << false;
        QTest::newRow("new NAD, box checked") << "xxx" << true << "" << -1 << 3 << true << true
                                              << scanned + " Fill Send cbNAD ReadFw ReadCfg Bus" << false;
        // A new NAD on an unchecked row counts for nothing: no Send or cbNAD, and the box should
        // be unchecked.
        QTest::newRow("new NAD on an unchecked row") << "-xx" << true << "" << -1 << 3 << true << true
                                                     << scanned + " Fill ReadFw ReadCfg Bus" << true;
        // A loaded firmware or configuration enables Send and its check box only while some row is
        // checked.
        QTest::newRow("firmware loaded") << "xxx" << false << "f" << -1 << 3 << true << false
                                         << scanned + " Fill Send cbFw ReadFw ReadCfg Bus" << true;
        QTest::newRow("firmware, none checked") << "---" << false << "f" << -1 << 3 << true << false << scanned
                                                << true;
        QTest::newRow("configuration loaded") << "xxx" << false << "c" << -1 << 3 << true << false
                                              << scanned + " Fill Send cbCfg ReadFw ReadCfg Bus" << true;
        QTest::newRow("both files and new NAD") << "xxx" << true << "fc" << -1 << 3 << true << true
                                                << scanned + " Fill Send cbNAD cbFw cbCfg ReadFw ReadCfg Bus" << false;
    }
    void actionStates()
    {
        QFETCH(QString, checks);
        QFETCH(bool, newNAD);
        QFETCH(QString, files);
        QFETCH(int, focused);
        QFETCH(int, korvoRows);
        QFETCH(bool, korvoChosen);
        QFETCH(bool, nadBox);
        QFETCH(QString, enabled);
        QFETCH(bool, uncheckNAD);

        TQuietUser user;
        TWorkflowSession s(user);
        // Rows get NADs 10, 11, 12 and so on; a 'd' row is marked as running an unsupported
        // version.
        for (int i = 0; i < checks.size(); ++i) {
            TMBXDevice* d = s.AddModule(10 + i);
            QVERIFY(d);
            d->SetCardID(35);
            d->SetVersionSupported(checks[i] != 'd');
        }
        QTemporaryDir dir;
        if (files.contains('f')) {
            const std::string fw = dir.filePath("fw.hex").toStdString();
            WriteHexFile(fw, FirmwareImage(300, 35, 4));
            QVERIFY(s.OpenFirmware(fw));
        }
        if (files.contains('c')) {
            const std::string cfg = dir.filePath("cfg.ini").toStdString();
            WriteBytes(cfg, 100);
            QVERIFY(s.OpenConfiguration(cfg));
        }
        // Called after the modules and files are set up and before the checks are applied; the
        // loop below then confirms 'd' rows report disabled.
        s.UpdateModuleChecks();
        for (int i = 0; i < checks.size(); ++i) {
            const TMBXDevice* d = s.Modules()[i];
            if (checks[i] != 'd')
                QVERIFY(s.SetChecked(d, checks[i] == 'x'));
            QCOMPARE(s.Disabled(d), checks[i] == 'd');
        }
        // Set after the checks, so the checked state of row 0 decides whether this value counts.
        if (newNAD)
            s.Modules()[0]->SetNewNAD(500);

        // TActionInput takes the focused row, whether a controller is chosen, the controller row
        // count and the NAD check box, in that order.
        const TActionStates a = ActionStates(s, {focused, korvoChosen, korvoRows, nadBox});
        QCOMPARE(Enabled(a), enabled);
        QCOMPARE(a.UncheckSendNewNAD, uncheckNAD);
        QVERIFY(!a.Busy);
        // Without a running operation every idle-only command stays enabled, whatever the row
        // data.
        QVERIFY(IdleCommandsEnabled(a));
    }

    // While a long operation runs, only About and Close stay enabled, whatever the table holds.
    void actionStatesWhileBusy()
    {
        TQuietUser user;
        TWorkflowSession s(user);
        QTemporaryDir dir;
        const std::string fw = dir.filePath("fw.hex").toStdString();
        WriteHexFile(fw, FirmwareImage(300, 35, 4));
        for (int nad : {10, 11, 12})
            s.AddModule(nad)->SetCardID(35);
        QVERIFY(s.OpenFirmware(fw));
        s.Modules()[0]->SetNewNAD(500);
        // Middle row focused among three, controller chosen, NAD box checked, so Up, Down and Send
        // are all possible.
        const TActionInput input{1, true, 3, true};
        // Baseline while idle: every data-driven command is on except cbCfg, as no configuration
        // is loaded.
        QCOMPARE(Enabled(ActionStates(s, input)),
                 QString("ClearKorvos ScanMBX ClearMBX Up Down Fill Send cbNAD cbFw ReadFw ReadCfg Bus"));

        bool seen = false;
        // Runs inside the operation, while it still holds the session, which is the only moment
        // the busy states can be read.
        user.onMessage = [&] {
            seen = true;
            QVERIFY(s.Busy());
            const TActionStates a = ActionStates(s, input);
            QVERIFY(a.Busy);
            QCOMPARE(Enabled(a), QString());
            QVERIFY(!a.ScanKorvos && !a.OpenFirmware && !a.ClearFirmware && !a.OpenConfiguration && !a.ClearConfig &&
                    !a.EditNewNAD);
            QVERIFY(a.About && a.Close);
        };
        // A read into a folder that does not exist tells the user so while the run holds the session.
        ReadFirmware(s, dir.filePath("missing").toStdString());
        // Proves the hook ran, so its checks were not skipped.
        QVERIFY(seen);
        // After the run the session is free again and the idle commands come back on.
        QVERIFY(!s.Busy());
        QVERIFY(IdleCommandsEnabled(ActionStates(s, input)));
    }
};

// Runs the test class without a GUI application object.
QTEST_GUILESS_MAIN(TestWorkflowTable)
#include "tst_presentation_table.moc"
