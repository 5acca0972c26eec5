// The rules behind inventory, export and verify that both front ends use: delimited text with its
// quoting, the inventory and module tables as rows, the firmware comparison that leaves out the
// per-module header fields, and when the table's context menu commands are enabled.
#include "Fixtures.h"
#include "TestSupport.h"
#include "modules/uMBXHelper.h"
#include "operations/Inventory.h"
#include "presentation/TableExport.h"
#include "operations/Verify.h"
#include "operations/Operations.h"
#include "presentation/TableRules.h"
#include "session/WorkflowSession.h"

#include <QTemporaryDir>

using namespace testsupport;

namespace {

// The image a send writes to a module: code size and checksum set, then serial, date and NAD.
std::vector<uint8_t> AsSent(const std::vector<uint8_t>& Image, uint32_t Serial, int32_t NAD)
{
    // Order matters: the image is prepared first, the serial is written into the header it then
    // holds, and UpdateMBXHeader last sets NAD and a fixed date, so every call with the same
    // arguments gives the same bytes.
    TMemoryStream work(Image);
    PrepareMBXFirmwareImage(work);
    TMBXHeader h;
    ReadMBXHeader(&work, h);
    h.serial_number = Serial;
    WriteMBXHeader(&work, h);
    UpdateMBXHeader(&work, NAD, platform::TDateTime{2025, 1, 2, 3, 4, 6, 0});
    return work.Bytes();
}

} // namespace

class TestWorkflowsFleet : public QObject {
    Q_OBJECT
private slots:
    // Quoting rule shown by the rows: a field is quoted when it holds the format's own delimiter,
    // a quote, CR or LF, or starts with a blank, and inner quotes are doubled; a comma matters
    // only in CSV and a tab only in TSV, e.g. say "hi" becomes "say ""hi""".
    void delimitedFields_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("tsv");
        QTest::addColumn<QString>("field");
        QTest::newRow("plain") << "MBX-AIO8" << false << "MBX-AIO8";
        QTest::newRow("empty") << "" << false << "";
        QTest::newRow("comma") << "a,b" << false << "\"a,b\"";
        QTest::newRow("quote") << "say \"hi\"" << false << "\"say \"\"hi\"\"\"";
        QTest::newRow("quote and comma") << "MBX \"Q\", 2" << false << "\"MBX \"\"Q\"\", 2\"";
        QTest::newRow("line break") << "two\nlines" << false << "\"two\nlines\"";
        QTest::newRow("carriage return") << "a\rb" << false << "\"a\rb\"";
        QTest::newRow("leading blank") << " x" << false << "\" x\"";
        QTest::newRow("tab in CSV stays") << "a\tb" << false << "a\tb";
        QTest::newRow("tab in TSV quoted") << "a\tb" << true << "\"a\tb\"";
        QTest::newRow("comma in TSV stays") << "a,b" << true << "a,b";
        QTest::newRow("quote in TSV") << "5\" panel" << true << "\"5\"\" panel\"";
    }
    void delimitedFields()
    {
        QFETCH(QString, text);
        QFETCH(bool, tsv);
        QFETCH(QString, field);
        QCOMPARE(QString::fromStdString(DelimitedField(text.toStdString(), tsv ? TsvFormat : CsvFormat)), field);
    }

    // CSV rows end in CRLF and TSV rows in LF; empty fields still leave their delimiter (",\r\n"),
    // and no rows give an empty string rather than a lone line end.
    void delimitedText()
    {
        const TTextRows rows = {{"NAD", "Type"}, {"21", "A,B"}, {"", ""}};
        QCOMPARE(DelimitedText(rows, CsvFormat), std::string("NAD,Type\r\n21,\"A,B\"\r\n,\r\n"));
        QCOMPARE(DelimitedText(rows, TsvFormat), std::string("NAD\tType\n21\tA,B\n\t\n"));
        QCOMPARE(DelimitedText({}, CsvFormat), std::string());

        QTemporaryDir dir;
        std::string error;
        QVERIFY(SaveTextFile(dir.filePath("t.csv").toStdString(), "x\r\n", error));
        // Saving into a folder that does not exist must fail, and the error text must name the
        // path it tried.
        QVERIFY(!SaveTextFile(dir.filePath("missing/t.csv").toStdString(), "x", error));
        QVERIFY(QString::fromStdString(error).contains("missing/t.csv"));
    }

    // What a module holds against the file: Change edits a copy of what a send wrote.
    void compareFirmware_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("differing");
        QTest::addColumn<bool>("checksumOk");
        QTest::newRow("as sent") << 0 << -1 << 0 << true;
        QTest::newRow("other serial, date and NAD") << 1 << -1 << 0 << true;
        // Cases, traced: 1 rewrites only the per-module fields, so nothing differs; 2 flips one
        // body byte; 3 flips two bytes before the header and one after it, so the first difference
        // is 0x10 and three bytes differ; 4 changes the stored checksum; 5 changes a header byte
        // while the checksum still matches; 6 drops the last 16 bytes, each counted as differing
        // from 0x3F0; 7 writes another code size, of which one byte differs.
        QTest::newRow("one byte in the body") << 2 << 0x200 << 1 << false;
        QTest::newRow("three bytes, one before the header") << 3 << 0x10 << 3 << false;
        QTest::newRow("stored checksum") << 4 << 0x68 << 1 << false;
        QTest::newRow("card id in the header") << 5 << 0x51 << 1 << true;
        QTest::newRow("read back 16 bytes short") << 6 << 0x3F0 << 16 << false;
        QTest::newRow("code size of another length") << 7 << 0x52 << 1 << false;
    }
    void compareFirmware()
    {
        QFETCH(int, change);
        QFETCH(int, first);
        QFETCH(int, differing);
        QFETCH(bool, checksumOk);
        // The file's header has no code size and no checksum: both are set as a send sets them.
        const std::vector<uint8_t> file = FirmwareImage(0x400, 29, 3, 4);
        std::vector<uint8_t> module = AsSent(file, 5001, 21);
        switch (change) {
        case 1: module = AsSent(file, 777, 0x1FFFFF); break;
        case 2: module[0x200] ^= 0x01; break;
        case 3:
            module[0x10] ^= 0xFF;
            module[0x11] ^= 0xFF;
            module[0x300] ^= 0xFF;
            break;
        case 4: module[0x68] ^= 0x40; break;
        case 5:
            module[0x51] ^= 0x02;
            break;
        case 6: module.resize(0x3F0); break;
        case 7: PutBE16(module.data() + 0x52, 0x0300); break;
        default: break;
        }
        const TFirmwareComparison c = CompareFirmware(TMemoryStream(file), module);
        // Compared is always the file's size, even when the module's bytes are shorter, which is
        // how missing bytes count as differences.
        QCOMPARE(c.Compared, file.size());
        QCOMPARE(int(c.FirstDifference), first);
        QCOMPARE(int(c.Differing), differing);
        QCOMPARE(c.Identical(), differing == 0);
        QCOMPARE(c.ModuleChecksumMatches(), checksumOk);
        // The bytes left out of the comparison span 0x58 up to 0x63 inclusive; their neighbours
        // 0x57 and 0x64 are compared.
        for (size_t at = 0x58; at < 0x64; ++at)
            QVERIFY(IsPerModuleHeaderByte(at));
        QVERIFY(!IsPerModuleHeaderByte(0x57) && !IsPerModuleHeaderByte(0x64));
    }

    void verifyReadSizeAndTexts()
    {
        // The read size is the larger of the two sizes, and a second size of 0 leaves the first:
        // 0x400 with 0x1000 gives 0x1000, 0x10000 with 0x200 gives 0x10000.
        QCOMPARE(VerifyReadSize(0x400, 0), 0x400u);
        QCOMPARE(VerifyReadSize(0x400, 0x1000), 0x1000u);
        QCOMPARE(VerifyReadSize(0x10000, 0x200), 0x10000u);
        TVerifyResult r;
        r.NAD = 22;
        r.Outcome = TVerifyOutcome::voDiffers;
        r.Comparison.FirstDifference = 0x123;
        r.Comparison.Differing = 1;
        r.Comparison.ModuleChecksumKnown = true;
        r.Comparison.ModuleCrc = 0x1A2B;
        r.Comparison.ModuleBodyCrc = 0x1A2C;
        // The address of the first difference is printed as four hex digits (0x123 as 0x0123), and
        // both checksums likewise when the module's checksum is known.
        QCOMPARE(VerifyResultText(r),
                 std::string("module NAD 22: differs from 0x0123 on, 1 byte; header checksum 0x1A2B, the module's "
                             "image gives 0x1A2C"));
        r.Outcome = TVerifyOutcome::voNotRead;
        r.Problem = "reading the firmware failed";
        // A module that could not be read shows its Problem in parentheses instead of any
        // comparison.
        QCOMPARE(VerifyResultText(r), std::string("module NAD 22: not read (reading the firmware failed)"));
    }

    void inventoryRows()
    {
        TInventory inv;
        TInventoryController a;
        a.NAD = 5;
        a.IP = "127.0.0.2";
        a.Answered = true;
        TInventoryModule m;
        m.NAD = 21;
        m.CardID = 77;
        m.CardName = "MBX \"Q\", 2";
        m.Serial = 5001;
        m.SerialText = "5001";
        m.Version = "3.4.0.0";
        m.TransferDateText = "2024-03-14 10:30:00";
        m.Status = "ok";
        a.Modules.push_back(m);
        m.NAD = 24;
        m.CardFieldsShown = false;
        m.SerialText.clear();
        m.TransferDateText.clear();
        m.Status = "duplicate";
        a.Modules.push_back(m);
        TInventoryController empty;
        empty.NAD = 12;
        empty.IP = "127.0.0.3";
        empty.Answered = true;
        empty.ScanComplete = true;
        TInventoryController silent;
        silent.NAD = 40;
        // A scan that failed at the card information keeps the modules heard, set apart.
        TInventoryController failed = empty;
        failed.NAD = 14;
        failed.IP = "127.0.0.4";
        failed.ScanComplete = false;
        failed.ScanError = "card information not read: Error connecting to Korvo.";
        failed.Modules = {a.Modules[0]};
        TInventoryController unreached = failed;
        unreached.NAD = 15;
        unreached.ScanError = "Error connecting to Korvo.";
        unreached.Modules.clear();
        TInventoryController cancelled = unreached;
        cancelled.NAD = 16;
        cancelled.ScanError = InventoryScanCancelled;
        inv.Controllers = {a, empty, silent, failed, unreached, cancelled};
        // Answered is copied from empty into failed, unreached and cancelled, so only silent stays
        // unanswered: 5 of 6; a cancelled scan counts among the 3 failed ones.
        QCOMPARE(inv.AnsweredCount(), 5);
        QCOMPARE(inv.ScanFailedCount(), 3);

        const TTextRows rows = InventoryRows(inv);
        // Nine rows: header, two for controller 5, one each for 12 and 40, two for 14 (its status
        // row, then the module it kept), then 15 and 16.
        QCOMPARE(rows.size(), size_t(9));
        QCOMPARE(rows[0], (std::vector<std::string>{"Controller", "IP", "NAD", "Card id", "Type", "Serial", "Firmware",
                                                    "Transfer date", "Status"}));
        QCOMPARE(rows[1], (std::vector<std::string>{"5", "127.0.0.2", "21", "77", "MBX \"Q\", 2", "5001", "3.4.0.0",
                                                    "2024-03-14 10:30:00", "ok"}));
        // A shared NAD: serial, firmware and date belong to no single module.
        QCOMPARE(rows[2], (std::vector<std::string>{"5", "127.0.0.2", "24", "77", "MBX \"Q\", 2", "", "", "", "duplicate"}));
        QCOMPARE(rows[3], (std::vector<std::string>{"12", "127.0.0.3", "", "", "", "", "", "", "no modules"}));
        QCOMPARE(rows[4], (std::vector<std::string>{"40", "", "", "", "", "", "", "", "no answer"}));
        QCOMPARE(rows[5], (std::vector<std::string>{"14", "127.0.0.4", "", "", "", "", "", "",
                                                    "scan failed: card information not read: Error connecting to Korvo."}));
        // The module heard before the failed scan follows its controller's status row.
        QCOMPARE(rows[6][2], std::string("21"));
        QCOMPARE(rows[7], (std::vector<std::string>{"15", "127.0.0.4", "", "", "", "", "", "",
                                                    "scan failed: Error connecting to Korvo."}));
        // The cancel marker is shown as "scan cancelled" rather than behind the "scan failed: "
        // prefix.
        QCOMPARE(rows[8], (std::vector<std::string>{"16", "127.0.0.4", "", "", "", "", "", "", "scan cancelled"}));
        // In CSV only the type field needs quoting: it holds both a comma and quotes, which are
        // doubled.
        QCOMPARE(DelimitedText({rows[1]}, CsvFormat),
                 std::string("5,127.0.0.2,21,77,\"MBX \"\"Q\"\", 2\",5001,3.4.0.0,2024-03-14 10:30:00,ok\r\n"));
    }

    // The module table as exported, and the context menu's enabling.
    void moduleTableRowsAndMenuStates()
    {
        // The card table is shared by all tests, so it is cleared before and after to keep card
        // 77's name from leaking.
        CardDescriptions().Clear();
        QVERIFY(CardDescriptions().Add(77, {"MBX \"Q\", 2", "quoted"}));
        TRecordingUser user;
        TWorkflowSession s(user);
        // An empty session enables neither copying the table nor verifying.
        TActionStates states = ActionStates(s, {});
        QVERIFY(!states.CopyTable && !states.Verify);

        TMBXDevice* a = s.AddModule(21);
        TMBXDevice* b = s.AddModule(22);
        QVERIFY(a && b);
        a->SetCardID(77);
        a->SetNewNAD(300);
        b->SetCardID(29);
        b->SetNewNAD(301);
        // Module b is unchecked before export, which the row checks below rely on.
        QVERIFY(s.SetChecked(b, false));
        const TTextRows rows = ModuleTableRows(s);
        QCOMPARE(rows.size(), size_t(3));
        QCOMPARE(rows[0], (std::vector<std::string>{"No.", "NAD", "Serial", "Type", "Firmware", "Transfer date",
                                                    "New NAD", "Status"}));
        QCOMPARE(rows[1][0], std::string("1."));
        QCOMPARE(rows[1][1], std::string("21"));
        // The serial and date cells come from the same ModuleCellText the table shows, so export
        // and screen agree.
        QCOMPARE(rows[1][2], ModuleCellText(s, *a, mcSerial, 0));
        QCOMPARE(rows[1][3], std::string("MBX \"Q\", 2"));
        QCOMPARE(rows[1][5], ModuleCellText(s, *a, mcTransferDate, 0));
        QCOMPARE(rows[1][6], std::string("300"));
        QCOMPARE(rows[1][7], s.ModuleStatusText(*a));
        // An unchecked row shows no new NAD, and the export has no editor prompt either.
        QCOMPARE(rows[2][3], CardIdToName(29));
        QCOMPARE(rows[2][6], std::string());
        states = ActionStates(s, {});
        // Once modules exist the table can be copied, but verifying stays off without a firmware
        // file.
        QVERIFY(states.CopyTable && !states.Verify);

        QTemporaryDir dir;
        const std::string fw = dir.filePath("fw.hex").toStdString();
        WriteHexFile(fw, FirmwareImage(300, 77, 3));
        QVERIFY(s.OpenFirmware(fw));
        QVERIFY(s.Checked(a));
        // With firmware open and module a checked, verifying is enabled; unchecking every module
        // turns it off again.
        QVERIFY(ActionStates(s, {}).Verify);
        s.CheckAllModules(false);
        QVERIFY(!ActionStates(s, {}).Verify);
        CardDescriptions().Clear();
    }
};

QTEST_GUILESS_MAIN(TestWorkflowsFleet)
#include "tst_presentation_export.moc"
