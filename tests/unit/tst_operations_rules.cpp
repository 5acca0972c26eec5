// The workflow rules that need no controller: scan judgement limits, read-back file names that
// cannot leave their folder, firmware and configuration loading, the NAD conflict test, the status
// texts and the bus-quality arithmetic.
#include "Fixtures.h"
#include "TestSupport.h"
#include "link/uCommSettings.h"
#include "platform/Platform.h"
#include "operations/Operations.h"
#include "operations/BusQualityMeter.h"
#include "session/WorkflowSession.h"

#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using namespace testsupport;

// Thin wrapper over the fixture's WriteHexFile. With breakChecksum set it writes a file whose
// record checksum is wrong, which openFirmware uses to make a load fail.
void WriteHex(const std::string& path, const std::vector<uint8_t>& img, bool breakChecksum = false)
{
    WriteHexFile(path, img, breakChecksum);
}




// Writes exactly n bytes of 'x' in binary mode, so the file size is exactly n. openConfiguration
// uses this to land on either side of the size limit.
void WriteBytes(const std::string& path, size_t n)
{
    std::ofstream out(path, std::ios::binary);
    out << std::string(n, 'x');
}

} // namespace

class TestWorkflowRules : public QObject {
    Q_OBJECT
private slots:

    // Exact halves go to the even neighbour: 5/2 = 2.5 gives 2 and 7/2 = 3.5 gives 4. Negative
    // halves mirror them: -5/2 gives -2 and -7/2 gives -4. Other fractions round to the nearest
    // (6/5 = 1.2 gives 1), and 3000/500 is exact at 6.
    void roundHalfEven_data()
    {
        QTest::addColumn<int>("num");
        QTest::addColumn<int>("den");
        QTest::addColumn<int>("expected");
        QTest::newRow("2.5") << 5 << 2 << 2;
        QTest::newRow("3.5") << 7 << 2 << 4;
        QTest::newRow("1.2") << 6 << 5 << 1;
        QTest::newRow("0.5") << 1 << 2 << 0;
        QTest::newRow("-2.5") << -5 << 2 << -2;
        QTest::newRow("-3.5") << -7 << 2 << -4;
        QTest::newRow("exact") << 3000 << 500 << 6;
    }
    void roundHalfEven()
    {
        QFETCH(int, num);
        QFETCH(int, den);
        QFETCH(int, expected);
        // The expected value is widened to int64_t so that both sides of QCOMPARE have the same
        // type.
        QCOMPARE(RoundHalfEven(num, den), int64_t(expected));
    }

    // Limits from the detection time and where a count falls.
    void scanLimits_data()
    {
        QTest::addColumn<int>("detectionMs");
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("upper");
        QTest::addColumn<int>("lower");
        QTest::addColumn<int>("lowestDuplicate");
        QTest::addColumn<int>("highestUnreliable");
        // Every row fits one pattern. Expected is detectionMs/500, rounded half to even. Upper is
        // Expected/2 and Lower is Expected/5, both rounded the same way. The first duplicate count
        // is Expected+Upper+1 and the last unreliable count is Expected-Lower-1. For example, 7500
        // ms gives 15, then 8 (7.5 goes to even), 3, 24 and 11.
        QTest::newRow("2500") << 2500 << 5 << 2 << 1 << 8 << 3;
        QTest::newRow("3000") << 3000 << 6 << 3 << 1 << 10 << 4;
        // 1250/500 = 2.5 goes down to 2, not 3. That makes Upper 1 and Lower 0 (0.4 rounds down),
        // so duplicates start at 4 and a count of 1 is still unreliable.
        QTest::newRow("1250 halves to even") << 1250 << 2 << 1 << 0 << 4 << 1;
        QTest::newRow("3250") << 3250 << 6 << 3 << 1 << 10 << 4;
        QTest::newRow("7500") << 7500 << 15 << 8 << 3 << 24 << 11;
    }
    void scanLimits()
    {
        QFETCH(int, detectionMs);
        QFETCH(int, expected);
        QFETCH(int, upper);
        QFETCH(int, lower);
        QFETCH(int, lowestDuplicate);
        QFETCH(int, highestUnreliable);
        const TMBXScanLimits l = TMBXScanLimits::For(detectionMs);
        QCOMPARE(l.Expected, expected);
        QCOMPARE(l.Upper, upper);
        QCOMPARE(l.Lower, lower);
        // Each limit is probed on both sides of its boundary, so an off-by-one in IsDuplicate or
        // IsUnreliable fails a row.
        QVERIFY(l.IsDuplicate(lowestDuplicate));
        QVERIFY(!l.IsDuplicate(lowestDuplicate - 1));
        QVERIFY(l.IsUnreliable(highestUnreliable));
        QVERIFY(!l.IsUnreliable(highestUnreliable + 1));
    }

    // Whatever the card table calls a card, the file lands directly in the chosen folder.
    void readBackNameStaysInFolder_data()
    {
        QTest::addColumn<QString>("cardName");
        QTest::addColumn<QString>("expectedFile");
        // The file name is the sanitised card name, a space, the module number 7 and the
        // extension. Across the rows, every slash, backslash, colon, dot and control character
        // becomes one underscore while spaces stay. So "../../etc/passwd" starts with six
        // underscores.
        QTest::newRow("plain") << "IO 16" << "IO 16 7.bin";
        QTest::newRow("parent") << ".." << "__ 7.bin";
        QTest::newRow("climbing path") << "../../etc/passwd" << "______etc_passwd 7.bin";
        QTest::newRow("absolute") << "/tmp/x" << "_tmp_x 7.bin";
        QTest::newRow("backslashes and drive") << "C:\\Windows\\x" << "C__Windows_x 7.bin";
        QTest::newRow("control characters") << QString("a\nb\tc") << "a_b_c 7.bin";
        QTest::newRow("hidden") << ".cfg" << "_cfg 7.bin";
        QTest::newRow("dots inside") << "v1...2" << "v1___2 7.bin";
        QTest::newRow("empty") << "" << " 7.bin"; // the table has no empty names; the rule still holds
    }
    void readBackNameStaysInFolder()
    {
        QFETCH(QString, cardName);
        QFETCH(QString, expectedFile);
        // The global card table is emptied and given a single entry for id 4242, so the name under
        // test is the only one ReadBackFileName can find.
        CardDescriptions().Clear();
        CardDescriptions().Add(4242, {cardName.toStdString(), "test"});
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString();
        // The folder is tried both with and without a trailing slash. Both must yield the same
        // parent folder and no doubled separator.
        for (const std::string& f : {folder, folder + "/"}) {
            const std::string path = ReadBackFileName(f, 4242, 7, ".bin");
            QVERIFY(!path.empty());
            QCOMPARE(fs::path(path).parent_path(), fs::path(folder));
            QCOMPARE(QString::fromStdString(fs::path(path).filename().string()), expectedFile);
            QVERIFY(path.find("//") == std::string::npos);
        }
        // An empty folder gives an empty path.
        QVERIFY(ReadBackFileName("", 4242, 7, ".bin").empty());
        // With the table emptied, id 29 has no entry and the name falls back to "Unknown (29)".
        // Clearing here also keeps the test entry out of later tests that use the same global
        // table.
        CardDescriptions().Clear();
        QCOMPARE(QString::fromStdString(fs::path(ReadBackFileName(folder, 29, 12, ".ini")).filename().string()),
                 QString("Unknown (29) 12.ini"));
    }

    void openFirmware()
    {
        TRecordingUser user;
        TWorkflowSession s(user);
        QTemporaryDir dir;
        // The upper-case ".HEX" extension is accepted; the asserts below show this image has size
        // 300, card 35 and version text 4.1.0.0.
        const std::string good = dir.filePath("fw.HEX").toStdString();
        const std::vector<uint8_t> img = FirmwareImage(300, 35, 4);
        WriteHex(good, img);
        QVERIFY(s.OpenFirmware(good));
        QCOMPARE(s.Firmware()->Size(), size_t(300));
        QCOMPARE(s.FirmwareHeader().code_size, uint16_t(300));
        // The header's crc must equal MBXImageChecksum over the whole loaded image. Reading the
        // header back out of the loaded image must also give exactly what FirmwareHeader reports.
        QCOMPARE(s.FirmwareHeader().crc, MBXImageChecksum(img.data(), img.size()));
        TMBXHeader inImage;
        QVERIFY(ReadMBXHeader(s.Firmware(), inImage));
        QCOMPARE(inImage, s.FirmwareHeader());
        QCOMPARE(s.FirmwareVersionText(), std::string("4.1.0.0"));
        QCOMPARE(s.FirmwareCardName(), std::string("Unknown (35)"));

        // Another extension: nothing changes.
        const std::string other = dir.filePath("fw.txt").toStdString();
        WriteHex(other, FirmwareImage(400, 29, 4));
        // A refused extension is a no-op: the earlier firmware, its card 35 and its file name all
        // stay loaded.
        QVERIFY(!s.OpenFirmware(other));
        QCOMPARE(s.FirmwareHeader().card_id, uint16_t(35));
        QCOMPARE(s.FirmwareFileName(), good);

        // An invalid file or an image too short for its header: nothing loaded afterwards.
        const std::string bad = dir.filePath("bad.hex").toStdString();
        // Unlike the wrong-extension case, a file that fails to parse unloads the earlier
        // firmware. Afterwards Firmware() is null and the card name is empty.
        WriteHex(bad, img, true);
        QVERIFY(!s.OpenFirmware(bad));
        QVERIFY(!s.Firmware());
        QCOMPARE(s.FirmwareCardName(), std::string());
        // The refusal names the file, the first offending line and the rule, as an error.
        QCOMPARE(user.messages.size(), size_t(1));
        // The test pins the message format exactly: the file name in quotes, then "line N:", the
        // rule name, and both checksum values.
        QCOMPARE(user.messages[0],
                 "Firmware file \"" + bad + "\" refused: line 1: checksum: the record says 89, its bytes give 88.");
        QVERIFY(user.kinds[0] == TMessageKind::mkError);
        const std::string shortImage = dir.filePath("short.hex").toStdString();
        // A 143-byte image is a valid HEX file but too short for its header. The open fails,
        // nothing stays loaded, and a second message is recorded.
        WriteHex(shortImage, FirmwareImage(143, 35, 4));
        QVERIFY(!s.OpenFirmware(shortImage));
        QVERIFY(!s.Firmware());
        QCOMPARE(user.messages.size(), size_t(2));
    }

    void openConfiguration_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("loaded");
        // 16383 bytes is the largest configuration accepted and 16384 is refused. Case of the
        // extension does not matter, but a different extension is refused.
        QTest::newRow("upper-case extension") << "c.INI" << 2048 << true;
        QTest::newRow("largest that fits") << "c.ini" << 16383 << true;
        QTest::newRow("one byte too many") << "c.ini" << 16384 << false;
        QTest::newRow("other extension") << "c.cfg" << 10 << false;
    }
    void openConfiguration()
    {
        QFETCH(QString, name);
        QFETCH(int, size);
        QFETCH(bool, loaded);
        TRecordingUser user;
        TWorkflowSession s(user);
        QTemporaryDir dir;
        const std::string path = dir.filePath(name).toStdString();
        WriteBytes(path, size_t(size));
        QCOMPARE(s.OpenConfiguration(path), loaded);
        QCOMPARE(s.Configuration() != nullptr, loaded);
        if (loaded)
            QCOMPARE(s.ConfigurationSizeText(), std::to_string(size) + " bytes");
        // Only the oversized file produces a message; a wrong extension is refused without telling
        // the user.
        QCOMPARE(user.messages.size(), size_t(size > 16383 ? 1 : 0));
        // A missing file fails and also clears a configuration loaded earlier in the same session,
        // since Configuration() is null afterwards even in the loaded rows.
        QVERIFY(!s.OpenConfiguration(dir.filePath("missing.ini").toStdString()));
        QVERIFY(!s.Configuration());
    }

    // Check rules with rows added by hand: the firmware's card type, configuration capability, version.
    void moduleChecks()
    {
        TRecordingUser user;
        TWorkflowSession s(user);
        // AddModule returns null for a NAD already present (10) and for 0x200000, so each row
        // keeps a distinct, accepted NAD.
        TMBXDevice* a = s.AddModule(10);
        TMBXDevice* b = s.AddModule(11);
        TMBXDevice* old = s.AddModule(12);
        QVERIFY(a && b && old && !s.AddModule(10) && !s.AddModule(0x200000));
        a->SetCardID(35);
        b->SetCardID(50);
        old->SetCardID(35);
        // A row whose version is unsupported ends up unchecked and disabled. SetChecked cannot
        // check it, and moving it from index 2 to 0 is refused as well.
        old->SetVersionSupported(false);
        s.UpdateModuleChecks();
        QVERIFY(s.Checked(a) && s.Checked(b) && !s.Checked(old) && s.Disabled(old));
        QVERIFY(!s.SetChecked(old, true));
        QVERIFY(!s.MoveModule(2, 0));

        QTemporaryDir dir;
        const std::string fw = dir.filePath("fw.hex").toStdString();
        WriteHex(fw, FirmwareImage(200, 35, 3));
        // Firmware for card 35 unchecks b (card 50) but leaves it enabled. Rows a and old keep
        // their earlier state.
        QVERIFY(s.OpenFirmware(fw));
        QVERIFY(s.Checked(a) && !s.Checked(b) && !s.Disabled(b) && !s.Checked(old));

        const std::string cfg = dir.filePath("c.ini").toStdString();
        WriteBytes(cfg, 100);
        // Adding a configuration disables b too, and CheckAllModules(true) skips the disabled row.
        QVERIFY(s.OpenConfiguration(cfg));
        QVERIFY(s.Checked(a) && !s.Checked(b) && s.Disabled(b));
        s.CheckAllModules(true);
        QVERIFY(s.Checked(a) && !s.Checked(b));
        // Clearing both the configuration and the firmware lifts b's restriction: it is checked
        // and enabled again.
        QVERIFY(s.ClearConfiguration() && s.ClearFirmware());
        QVERIFY(s.Checked(b) && !s.Disabled(b));

        // AutoFill counts and numbers only checked rows. It returns 1, gives a the NAD 100, and
        // leaves the unchecked b (and old) at 0.
        s.SetChecked(b, false);
        QCOMPARE(s.AutoFill(100), 1);
        QCOMPARE(a->NewNAD(), 100);
        QCOMPARE(b->NewNAD(), 0);
        // MoveModule(0, 1) moves a from the first row to the second.
        QVERIFY(s.MoveModule(0, 1));
        QCOMPARE(s.Modules()[1], a);
    }

    // A row that several modules answer under: never checked, never given a new NAD, and a run
    // that would still reach it (the rule came after the check) is refused before any traffic.
    void duplicateRowIsNeverWritten()
    {
        TRecordingUser user;
        TWorkflowSession s(user);
        TMBXDevice* a = s.AddModule(10);
        TMBXDevice* dup = s.AddModule(11);
        a->SetCardID(29);
        dup->SetCardID(29);
        // Both the duplicate flag and the duplicate status are set, as a scan would leave them.
        dup->SetDuplicate(true);
        dup->SetStatus(TMBXStatus::isDuplicate);
        s.UpdateModuleChecks();
        QVERIFY(s.Checked(a) && !s.Checked(dup) && s.Disabled(dup));
        QVERIFY(!s.SetChecked(dup, true));
        s.CheckAllModules(true);
        QVERIFY(!s.Checked(dup));
        QTemporaryDir dir;
        const std::string fw = dir.filePath("fw.hex").toStdString();
        WriteHex(fw, FirmwareImage(200, 29, 3));
        QVERIFY(s.OpenFirmware(fw));
        QVERIFY(s.Checked(a) && !s.Checked(dup) && s.Disabled(dup));
        // Only a is numbered; the duplicate row keeps NewNAD 0 even though it matches the
        // firmware's card.
        QCOMPARE(s.AutoFill(100), 1);
        QCOMPARE(dup->NewNAD(), 0);

        // Checked before it was judged a duplicate: the runs refuse it and say what to do.
        TMBXDevice* late = s.AddModule(12);
        late->SetCardID(29);
        s.UpdateModuleChecks();
        QVERIFY(s.Checked(late));
        late->SetDuplicate(true);
        const std::string refusal = "Module NAD 12: several modules share this NAD: split them first. Nothing was done.";
        // WriteNewNADs and ReadFirmware both refuse with the same message. No progress text and a
        // RunsBegun of 0 show that neither run started.
        QCOMPARE(WriteNewNADs(s, {.Firmware = true}), TRunResult::rrRefused);
        QTemporaryDir out;
        QCOMPARE(ReadFirmware(s, out.path().toStdString()), TRunResult::rrRefused);
        QCOMPARE(user.messages, (std::vector<std::string>{refusal, refusal}));
        QVERIFY(user.progressTexts.empty());
        QCOMPARE(s.RunsBegun(), 0);
    }

    // Which checked rows may not be written together; refused before any traffic, and the message
    // says which rows collide.
    void newNADConflicts_data()
    {
        QTest::addColumn<QList<int>>("nads");
        QTest::addColumn<QList<int>>("newNads");
        QTest::addColumn<QList<bool>>("checked");
        QTest::addColumn<bool>("unique");
        QTest::addColumn<QString>("collisions");
        using L = QList<int>;
        using C = QList<bool>;
        // Each row gives the current NADs, the new NADs (0 for none) and the checked flags.
        // Collision clauses number the rows from 1 and are joined with "; ".
        QTest::newRow("distinct") << L{10, 11} << L{20, 21} << C{true, true} << true << QString();
        QTest::newRow("same new NAD") << L{10, 11} << L{20, 20} << C{true, true} << false
                                      << "row 1 (NAD 10) would get NAD 20, and so would row 2 (NAD 11)";
        QTest::newRow("new NAD is the other's current, lower row")
            << L{10, 11} << L{0, 10} << C{true, true} << false << "row 2 (NAD 11) would get NAD 10, the NAD of row 1 (NAD 10)";
        QTest::newRow("new NAD is the other's current, upper row")
            << L{10, 11} << L{11, 0} << C{true, true} << false << "row 1 (NAD 10) would get NAD 11, the NAD of row 2 (NAD 11)";
        QTest::newRow("swap") << L{10, 11} << L{11, 10} << C{true, true} << false
                              << "row 1 (NAD 10) would get NAD 11, the NAD of row 2 (NAD 11); "
                                 "row 2 (NAD 11) would get NAD 10, the NAD of row 1 (NAD 10)";
        // Only checked rows are compared, so the unchecked second row may share new NAD 20 with
        // the first.
        QTest::newRow("unchecked row not compared") << L{10, 11} << L{20, 20} << C{true, false} << true << QString();
        // A new NAD of 0 and a current NAD of 0 take part in no collision: row 1 moves from 0 to
        // 12 and row 2 keeps 11.
        QTest::newRow("current NAD 0") << L{0, 11} << L{12, 0} << C{true, true} << true << QString();
        // Rows 1 and 4 collide without being neighbours, so every pair of rows is compared, not
        // just adjacent ones.
        QTest::newRow("far apart") << L{10, 11, 12, 13} << L{0, 0, 0, 10} << C{true, true, true, true} << false
                                   << "row 4 (NAD 13) would get NAD 10, the NAD of row 1 (NAD 10)";
    }
    void newNADConflicts()
    {
        QFETCH(QList<int>, nads);
        QFETCH(QList<int>, newNads);
        QFETCH(QList<bool>, checked);
        QFETCH(bool, unique);
        QFETCH(QString, collisions);
        TRecordingUser user;
        TWorkflowSession s(user);
        for (int i = 0; i < nads.size(); ++i) {
            TMBXDevice* d = s.AddModule(nads[i]);
            d->SetNewNAD(newNads[i]);
            s.SetChecked(d, checked[i]);
        }
        // With false as the second argument, the same modules pass in every row; the clash rules
        // apply only when it is true.
        QCOMPARE(NewNADsAreUnique(s, true), unique);
        QVERIFY(NewNADsAreUnique(s, false));
        if (!unique) {
            QCOMPARE(WriteNewNADs(s, {.NewNAD = true}), TRunResult::rrRefused);
            // The message's own text first and exact, then the collisions on the next line.
            QCOMPARE(user.messages,
                     std::vector<std::string>{"Duplicating NADs, write cancelled!\n" + collisions.toStdString()});
            QVERIFY(user.progressTexts.empty()); // no run started
            // After the refusal the new NADs remain set, so the user can correct them rather than
            // enter them again.
            QVERIFY(s.CheckedModuleHasNewNAD());  // the NADs stay for the user to correct
        }
    }

    void statusTexts()
    {
        TRecordingUser user;
        TWorkflowSession s(user);
        TMBXDevice* d = s.AddModule(5);
        d->SetStatus(TMBXStatus::isSendingFirmware);
        bool cancel = false;
        // 42 of 100 shows "sending 42%", while a total of 0 shows "sending 100%" instead of a
        // computed share.
        s.Context().TransferProgress(42, 100, cancel);
        QCOMPARE(s.ModuleStatusText(*d), std::string("sending 42%"));
        s.Context().TransferProgress(1, 0, cancel);
        QCOMPARE(s.ModuleStatusText(*d), std::string("sending 100%"));
        d->SetStatus(TMBXStatus::isReadingConfiguration);
        QCOMPARE(s.ModuleStatusText(*d), std::string("reading..."));
        d->SetStatus(TMBXStatus::isNoFirmware);
        QCOMPARE(s.ModuleStatusText(*d), std::string("no firmware"));
    }

    // Answer frames counted per module and cycle, quality over 50 cycles, cut-off frames.
    void busQualityCounting()
    {
        TCommunicator comm; // never opened: the meter is driven by hand here
        TBusQualityMeter meter(comm);
        TMBXDevice a(10), b(11), twin(10);
        // twin shares NAD 10 with a, so two rows answer under one NAD.
        meter.Start({&a, &b, &twin});
        meter.Stop();
        meter.PrepareMBXMessages();
        // 15 bytes is three 5-byte requests, one per row, including the twin. The first request is
        // pinned byte for byte.
        QCOMPARE(meter.BytesToSend(), 15);
        QCOMPARE(QString::fromStdString(testsupport::Hex({meter.SendBuffer(), meter.SendBuffer() + 5})),
                 QString("80B0000050"));

        // A frame is a length byte, the identifier (type + nad) << 3 in big-endian order, then the
        // data. For example, type 0x15000000 with NAD 10 gives identifier 0xA8000050.
        auto frame = [](uint32_t type, uint32_t nad, std::vector<uint8_t> data) {
            const uint32_t id = (type + nad) << 3;
            std::vector<uint8_t> f{uint8_t(data.size()), uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
            f.insert(f.end(), data.begin(), data.end());
            return f;
        };
        std::vector<uint8_t> answer;
        // NAD 10 gets three frames: two with 8 data bytes and one with a single byte.
        for (int i = 0; i < 2; ++i) {
            auto f = frame(0x15000000, 10, {1, 2, 3, 4, 5, 6, 7, 8});
            answer.insert(answer.end(), f.begin(), f.end());
        }
        auto last = frame(0x17000000, 10, {1});
        answer.insert(answer.end(), last.begin(), last.end());
        // This announcement for NAD 11 carries 0x08 as its first data byte; after counting, b's
        // BusError is set.
        auto ann = frame(0x07800000, 11, {0x08, 0, 0, 29});
        answer.insert(answer.end(), ann.begin(), ann.end());
        // The announcement and this frame of another type reach NAD 11 but do not raise its count.
        // b ends at 1, from the cut-off frame alone.
        auto other = frame(0x17600000, 11, {});
        answer.insert(answer.end(), other.begin(), other.end());
        auto cut = frame(0x17000000, 11, {1, 2, 3});
        answer.insert(answer.end(), cut.begin(), cut.end() - 2); // its data runs past the end
        meter.CountAnswers(answer.data(), int(answer.size()));
        QCOMPARE(int(meter.Rows()[0].Answers[0]), 3);
        QCOMPARE(int(meter.Rows()[2].Answers[0]), 3); // both rows of one NAD count every answer
        QCOMPARE(int(meter.Rows()[1].Answers[0]), 1); // the cut-off frame still counts
        QVERIFY(meter.Rows()[1].BusError);
        auto cutAnn = frame(0x07800000, 11, {0x00, 0, 0, 29});
        // Only the 5 header bytes are passed, so the frame ends before its first data byte.
        meter.CountAnswers(cutAnn.data(), 5); // no flag byte: the bus error stays as it was
        QVERIFY(meter.Rows()[1].BusError);

        // Module a answers 3 frames in each of the first 40 cycles, then nothing; b answers 5 always.
        TBusQualityMeter cycles(comm);
        cycles.Start({&a, &b});
        cycles.Stop();
        // Quality is the number of frames in the last 50 cycles as a percentage of 150, capped at
        // 100. Cycle 0 gives 3/150 = 2%, and cycle 39 gives 120/150 = 80%. At cycle 49, cycles 0
        // to 39 are still in the ring, so it is still 80%.
        for (int cycle = 0; cycle < 60; ++cycle) {
            cycles.PrepareMBXMessages();
            std::vector<uint8_t> frames;
            for (int k = 0; k < (cycle < 40 ? 3 : 0); ++k) {
                auto f = frame(0x15000000, 10, {0});
                frames.insert(frames.end(), f.begin(), f.end());
            }
            for (int k = 0; k < 5; ++k) {
                auto f = frame(0x17000000, 11, {0});
                frames.insert(frames.end(), f.begin(), f.end());
            }
            cycles.CountAnswers(frames.data(), int(frames.size()));
            cycles.UpdateQuality();
            if (cycle == 0)
                QCOMPARE(cycles.Rows()[0].Quality, 2.0);
            if (cycle == 39 || cycle == 49) // 120 frames in the ring
                QCOMPARE(cycles.Rows()[0].Quality, 80.0);
        }
        QCOMPARE(cycles.Rows()[0].Quality, 60.0); // cycles 10..39 left in the ring: 90 frames
        QCOMPARE(cycles.Rows()[1].Quality, 100.0); // 250 frames, capped at 150
        // 80 is the mean of the two rows' 60 and 100.
        QCOMPARE(cycles.BusQuality(), 80.0);
        QCOMPARE(cycles.EthQuality(), 0); // nothing exchanged
    }

    // At most 204 requests of 5 bytes go into one exchange; the rest follow in the same cycle.
    void busQualityPacking()
    {
        TCommunicator comm;
        TBusQualityMeter meter(comm);
        std::vector<TMBXDevice> devices;
        for (int i = 0; i < 210; ++i)
            devices.emplace_back(100 + i);
        std::vector<const TMBXDevice*> refs;
        for (const TMBXDevice& d : devices)
            refs.push_back(&d);
        meter.Start(refs);
        meter.Stop();
        meter.PrepareMBXMessages();
        // 210 rows give 204 requests (1020 bytes) in the first exchange and the remaining 6 (30
        // bytes) in the second.
        QCOMPARE(meter.BytesToSend(), 204 * 5);
        meter.PrepareMBXMessages();
        QCOMPARE(meter.BytesToSend(), 6 * 5);
        // All 210 requests have been sent, so a third call has no bytes left to send.
        meter.PrepareMBXMessages();
        QCOMPARE(meter.BytesToSend(), 0);
    }
};

// QTEST_GUILESS_MAIN runs the slots without a GUI application. The .moc include supplies the
// meta-object code for a Q_OBJECT class declared in this .cpp.
QTEST_GUILESS_MAIN(TestWorkflowRules)
#include "tst_operations_rules.moc"
