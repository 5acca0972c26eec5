// Intel HEX reader: the acceptance rules over small fixture files, the image each accepted file
// gives, the line and rule each refused file is reported with, random damage that must never crash,
// the committed sample firmware files, and what the inspection of a firmware file tells.
#include "Fixtures.h"
#include "TestSupport.h"
#include "modules/uHexImageInfo.h"
#include "modules/uIntelHex.h"
#include "modules/uMBXHelper.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <random>

using testsupport::Bytes;

namespace {

// Fixture directory taken from the KORVO_TEST_DATA build macro. The trailing slash lets file names
// be appended directly.
const QString HexDir = QStringLiteral(KORVO_TEST_DATA "/hex/");

// Expected image: Size bytes of zero with "addr:hexbytes" spans (separated by ";") laid over them.
std::vector<uint8_t> ExpectedImage(int size, const QString& spans)
{
    // Gaps stay zero because the reader zero-fills its image between records, as stepsOverLines
    // shows with its 0xEE block.
    std::vector<uint8_t> image(size_t(size), 0);
    for (const QString& span : spans.split(';', Qt::SkipEmptyParts)) {
        // The address before the colon is read as hex. Each span's bytes must end inside size,
        // since std::copy does not check.
        const int at = span.section(':', 0, 0).toInt(nullptr, 16);
        const auto bytes = Bytes(span.section(':', 1).toStdString());
        std::copy(bytes.begin(), bytes.end(), image.begin() + at);
    }
    return image;
}

bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // Returns true only if the file opens and every byte is written. QIODevice::WriteOnly
    // truncates an existing file, so each damage round starts fresh.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Splits text the way the tests expect the reader to. CR, LF and CRLF each end one line, so
// "A\r\n\nB" gives A, an empty line, then B. A final break adds no empty line, but text after the
// last break is kept.
std::vector<std::string> SplitLines(const QByteArray& bytes)
{
    std::vector<std::string> lines;
    std::string line;
    for (int i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            // A CR directly followed by LF is one break, so the LF is skipped.
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

} // namespace

// Intel HEX tests cover fixture files with known outcomes, the line-level helpers, damaged and
// oversized input, the committed samples, and the refusal and inspection reports.
class TestIntelHex : public QObject {
    Q_OBJECT
private slots:
    void files_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("accepted");
        // In each accepted row dataLength is size minus start, for example 0x200 - 0x10 = 0x1F0.
        // With no data, start is -1, so the end-of-file-only row has 0 - (-1) = 1.
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("dataLength");
        QTest::addColumn<QString>("content");
        QTest::newRow("end-of-file record only") << "eof-only.hex" << true << 0 << -1 << 1 << "";
        QTest::newRow("two records out of order")
            << "out-of-order.hex" << true << 0x110 << 0 << 0x110 << "0:01020304;100:101112131415161718191A1B1C1D1E1F";
        QTest::newRow("record at 0x40") << "at-0x40.hex" << true << 0x44 << 0x40 << 4 << "40:AABBCCDD";
        // The later record's bytes 09 09 replace the earlier ones at offsets 2..3.
        QTest::newRow("overlapping records, later wins") << "overlap.hex" << true << 4 << 0 << 4 << "0:01020909";
        QTest::newRow("type 02 accepted and ignored") << "segment-02.hex" << true << 2 << 0 << 2 << "0:0506";
        QTest::newRow("lower-case digits") << "lower-case.hex" << true << 0x1C << 0x1A << 2 << "1A:ABCD";
        QTest::newRow("lone CR line breaks") << "cr-only.hex" << true << 2 << 0 << 2 << "0:0102";
        QTest::newRow("UTF-8 byte-order mark") << "utf8-bom.hex" << true << 1 << 0 << 1 << "0:07";
        QTest::newRow("no break after the last line") << "eof-without-newline.hex" << true << 1 << 0 << 1 << "0:01";
        // Only one byte lies at 0x10, yet size is 0x200: an empty data record still moves the
        // highest address and the start.
        QTest::newRow("empty data record counts for size and start")
            << "zero-length-data.hex" << true << 0x200 << 0x10 << 0x1F0 << "10:01";
        QTest::newRow("blank lines after the end") << "blank-after-eof.hex" << true << 2 << 0 << 2 << "0:0102";
        QTest::newRow("short lines after the end") << "three-blank-after-eof.hex" << true << 1 << 0 << 1 << "0:01";
        // 0xFFF0 plus 16 bytes reaches exactly 0x10000, the largest image accepted. over-64k.hex,
        // below, is refused.
        QTest::newRow("image filling all 64 KiB") << "top-of-64k.hex" << true << 0x10000 << 0xFFF0 << 16
                                                  << "FFF0:000102030405060708090A0B0C0D0E0F";
        QTest::newRow(".Hex accepted") << "upper-ext.Hex" << true << 3 << 0 << 3 << "0:090807";

        // Refused rows expect size, start and length all reset to 0 and no content.
        QTest::newRow("type 04 refused") << "type-04.hex" << false << 0 << 0 << 0 << "";
        QTest::newRow("record after the end") << "record-after-eof.hex" << false << 0 << 0 << 0 << "";
        QTest::newRow("blank line before the end") << "blank-before-eof.hex" << false << 0 << 0 << 0 << "";
        QTest::newRow("three blanks after the end") << "long-blank-after-eof.hex" << false << 0 << 0 << 0 << "";
        QTest::newRow("bad checksum") << "bad-checksum.hex" << false << 0 << 0 << 0 << "";
        QTest::newRow("trailing blank") << "trailing-blank.hex" << false << 0 << 0 << 0 << "";
        QTest::newRow("one character short") << "one-char-short.hex" << false << 0 << 0 << 0 << "";
        QTest::newRow("non-hex digit") << "non-hex-digit.hex" << false << 0 << 0 << 0 << "";
        QTest::newRow("no end-of-file record") << "no-eof.hex" << false << 0 << 0 << 0 << "";
        QTest::newRow("empty file") << "empty.hex" << false << 0 << 0 << 0 << "";
        QTest::newRow("image over 64 KiB") << "over-64k.hex" << false << 0 << 0 << 0 << "";
        QTest::newRow(".h86 refused") << "wrong-ext.h86" << false << 0 << 0 << 0 << "";
        QTest::newRow("missing file") << "missing.hex" << false << 0 << 0 << 0 << "";
    }
    void files()
    {
        QFETCH(QString, file);
        QFETCH(bool, accepted);
        QFETCH(int, size);
        QFETCH(int, start);
        QFETCH(int, dataLength);
        QFETCH(QString, content);
        const std::string path = (HexDir + file).toStdString();

        // Outputs start as {1,2,3} and -7 so the test proves each one is overwritten, on refusal
        // as well.
        std::vector<uint8_t> image{1, 2, 3};
        int imageSize = -7, gotLength = -7, gotStart = -7;
        QCOMPARE(LoadHexFile(path, image, imageSize, gotLength, gotStart), accepted);
        QCOMPARE(imageSize, size);
        // The vector must be resized to the reported size, which leaves it empty on refusal.
        QCOMPARE(int(image.size()), size);
        QCOMPARE(gotStart, start);
        QCOMPARE(gotLength, dataLength);
        if (accepted)
            QVERIFY(image == ExpectedImage(size, content));

        int streamStart = -7, streamLength = -7;
        // The stream form must agree with LoadHexFile on outcome, start and length. On success it
        // must hold the same bytes with its position at 0.
        auto stream = HexFileToStream(path, streamStart, streamLength);
        QCOMPARE(stream != nullptr, accepted);
        QCOMPARE(streamStart, start);
        QCOMPARE(streamLength, dataLength);
        if (stream) {
            QCOMPARE(stream->Position(), size_t(0));
            QVERIFY(stream->Bytes() == image);
        }
    }

    void folderNamedHex()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("firmware.hex"));
        int start = 0, length = 0;
        // A directory whose name ends in .hex must be refused, not treated as a file.
        QVERIFY(!HexFileToStream(dir.filePath("firmware.hex").toStdString(), start, length));
    }

    void lineChecksum()
    {
        // HexLineChecksum gives the two's complement of the byte sum of a record without its
        // checksum field. For example, 04+01+02+03+04 = 0x0E, and 0x100 - 0x0E = 0xF2.
        QCOMPARE(HexLineChecksum(":00000001"), 0xFF);
        QCOMPARE(HexLineChecksum(":0400000001020304"), 0xF2);
        // These bytes sum to 0x189. Only the low byte 0x89 counts, and 0x100 - 0x89 = 0x77.
        QCOMPARE(HexLineChecksum(":10010000101112131415161718191A1B1C1D1E1F"), 0x77); // the sum passes 255
        QCOMPARE(HexLineChecksum(":00000000"), 0x00);
        // -1 marks text that cannot be read as whole hex bytes: a non-digit or an odd digit count.
        QCOMPARE(HexLineChecksum(":0X000001"), -1);
        QCOMPARE(HexLineChecksum(":000000010"), -1); // a digit left over
    }

    void stepsOverLines()
    {
        const std::vector<std::string> lines = {":10010000101112131415161718191A1B1C1D1E1F77", ":0400000001020304F2",
                                                ":00000001FF", ""};
        // An empty line after the end-of-file record passes the line check.
        QVERIFY(ValidateHexLines(lines));
        // HexImageSize is the highest address plus one. The record at 0x100 holds 16 bytes and
        // ends at 0x10F, so the size is 0x110.
        QCOMPARE(HexImageSize(lines), 0x110);
        std::vector<uint8_t> image(0x110, 0xEE);
        int start = 99;
        // The block is prefilled with 0xEE, yet the expected image has zeros between 4 and 0xFF.
        // FillHexImage therefore clears the block before laying records over it, and sets start to
        // the lowest address.
        FillHexImage(image.data(), int(image.size()), lines, start);
        QCOMPARE(start, 0);
        QVERIFY(image == ExpectedImage(0x110, "0:01020304;100:101112131415161718191A1B1C1D1E1F"));

        // A block too small for the records is never written past.
        std::vector<uint8_t> small(0x11, 0xEE);
        // The call is told the block holds 0x10 bytes, though the buffer has 0x11. The guard byte
        // at 0x10 must keep its 0xEE.
        FillHexImage(small.data(), 0x10, lines, start);
        QCOMPARE(small[0x10], uint8_t(0xEE));
        // No lines at all is refused, with size 0.
        QVERIFY(!ValidateHexLines({}));
        QCOMPARE(HexImageSize({}), 0);
    }

    void damagedFilesNeverCrash()
    {
        // Random damage to a valid file: the file reader must agree with the steps over lines
        // (plus the 64 KiB limit), and never crash.
        QFile f(HexDir + "out-of-order.hex");
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray valid = f.readAll();
        QTemporaryDir dir;
        const QString path = dir.filePath("damaged.hex");
        // A fixed seed makes the 400 rounds of damage the same on every run.
        std::mt19937 rng(4711);
        // The alphabet holds an embedded NUL and 0xFF. The sizeof minus one below drops only the
        // terminating NUL, so both can be picked.
        const char alphabet[] = ":0123456789ABCDEFabcdefG \r\n\x00\xFF";
        int acceptedCount = 0;
        for (int round = 0; round < 400; ++round) {
            QByteArray bytes = valid;
            // Each round makes one to three edits, each an overwrite, an insert or a delete at a
            // random offset.
            const int edits = 1 + int(rng() % 3);
            for (int e = 0; e < edits; ++e) {
                const int at = int(rng() % uint32_t(bytes.size()));
                const char c = alphabet[rng() % (sizeof(alphabet) - 1)];
                switch (rng() % 3) {
                case 0: bytes[at] = c; break;
                case 1: bytes.insert(at, c); break;
                default: bytes.remove(at, 1); break;
                }
            }
            QVERIFY(WriteFile(path, bytes));
            const auto lines = SplitLines(bytes);
            // The expected outcome comes from the line helpers plus the MaxHexImageSize limit,
            // applied to lines split the way SplitLines does.
            const bool expected = ValidateHexLines(lines) && HexImageSize(lines) <= MaxHexImageSize;
            std::vector<uint8_t> image;
            int size = 0, length = 0, start = 0;
            QCOMPARE(LoadHexFile(path.toStdString(), image, size, length, start), expected);
            // The reporting form accepts exactly the same files, and names a line for each refusal
            // that a line causes.
            THexReadReport report;
            int reportStart = 0, reportLength = 0;
            // The reporting overload must reach the same verdict, and Refused must mirror it.
            QCOMPARE(HexFileToStream(path.toStdString(), reportStart, reportLength, report) != nullptr, expected);
            QCOMPARE(report.Refused(), !expected);
            if (report.Refused() && report.Rule != THexRule::hrNoEndRecord)
                QVERIFY2(report.Line >= 1 && report.Line <= int(lines.size()), report.Text().c_str());
            if (expected) {
                ++acceptedCount;
                // The image is rebuilt from the lines. The zero-filled vector matches because
                // FillHexImage clears the block.
                std::vector<uint8_t> fromLines(size_t(HexImageSize(lines)), 0);
                int linesStart = 0;
                FillHexImage(fromLines.data(), int(fromLines.size()), lines, linesStart);
                QVERIFY(image == fromLines);
                QCOMPARE(start, linesStart);
            }
        }
        QVERIFY(acceptedCount > 0); // some damage is harmless (a blank line after the end)
    }

    void hugeAndOddFiles()
    {
        QTemporaryDir dir;
        // One endless line, random bytes, and a valid file padded with thousands of overlapping
        // records: refused or read, with memory bounded by the code space.
        const QString longLine = dir.filePath("long.hex");
        // 4 MiB of 'A' with no line break and no start code must be refused.
        QVERIFY(WriteFile(longLine, QByteArray(4 * 1024 * 1024, 'A')));
        int start = 0, length = 0;
        QVERIFY(!HexFileToStream(longLine.toStdString(), start, length));

        std::mt19937 rng(99);
        // 256 KiB of seeded random bytes, which must also be refused.
        QByteArray noise(256 * 1024, 0);
        for (auto& c : noise)
            c = char(rng());
        const QString noisy = dir.filePath("noise.HEX");
        QVERIFY(WriteFile(noisy, noise));
        QVERIFY(!HexFileToStream(noisy.toStdString(), start, length));

        QByteArray many;
        for (int i = 0; i < 200000; ++i)
            many += ":0400000001020304F2\n";
        many += ":00000001FF\n";
        const QString repeated = dir.filePath("repeated.hex");
        QVERIFY(WriteFile(repeated, many));
        auto stream = HexFileToStream(repeated.toStdString(), start, length);
        QVERIFY(stream);
        QCOMPARE(stream->Size(), size_t(4));
    }

    void sampleFirmwareFiles()
    {
        // The committed samples load and carry a correct header for a known card type.
        LoadDefaultCardDescriptions();
        const QDir samples(QStringLiteral(KORVO_SOURCE_DIR "/samples"));
        const QStringList files = samples.entryList({"*.hex"}, QDir::Files);
        // At least three samples must exist, so an empty folder cannot pass.
        QVERIFY(files.size() >= 3);
        for (const QString& name : files) {
            int start = 0, length = 0;
            auto image = HexFileToStream(samples.filePath(name).toStdString(), start, length);
            QVERIFY2(image, qPrintable(name));
            QCOMPARE(start, 0);
            TMBXHeader h;
            QVERIFY(ReadMBXHeader(image.get(), h));
            // The stored code size must equal the loaded size, and the stored crc the computed
            // checksum. Each sample therefore carries a filled-in size and checksum.
            QCOMPARE(size_t(h.code_size), image->Size());
            QCOMPARE(h.crc, MBXImageChecksum(*image));
            // Find relies on the descriptions loaded at the top of this test.
            QVERIFY2(CardDescriptions().Find(h.card_id), qPrintable(name));
            QVERIFY(h.major > 2);
        }
    }

    // Every refused fixture names the first offending line and the rule it breaks; the reporting
    // form refuses exactly what the plain one refuses.
    void refusalReasons_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("rule");
        QTest::addColumn<QString>("detail");
        // rule is stored as int, matching the int column and the int(report.Rule) comparison
        // below.
        const auto row = [](const char* name, const char* file, int line, THexRule rule, const char* detail) {
            QTest::newRow(name) << file << line << int(rule) << detail;
        };
        row("type 04", "type-04.hex", 1, THexRule::hrRecordType, "type 04");
        row("record after the end", "record-after-eof.hex", 3, THexRule::hrAfterEnd, "was line 2");
        row("blank line before the end", "blank-before-eof.hex", 2, THexRule::hrLength, "empty line");
        row("three blanks after the end", "long-blank-after-eof.hex", 3, THexRule::hrAfterEnd, "was line 2");
        // The checksum detail gives the stored byte and the one computed from the record's bytes.
        row("bad checksum", "bad-checksum.hex", 1, THexRule::hrChecksum, "the record says FC, its bytes give FB");
        row("trailing blank", "trailing-blank.hex", 1, THexRule::hrLength, "16 characters");
        row("one character short", "one-char-short.hex", 1, THexRule::hrLength, "14 characters");
        row("non-hex digit", "non-hex-digit.hex", 1, THexRule::hrNonHexCharacter, "'G' in column 10");
        row("no start code", "no-start-code.hex", 1, THexRule::hrStartCode, "'0'");
        row("no end-of-file record", "no-eof.hex", 0, THexRule::hrNoEndRecord, "after line 1");
        row("empty file", "empty.hex", 0, THexRule::hrNoEndRecord, "empty");
        // The detail names 0x10000, the first address outside the 64 KiB code space.
        row("image over 64 KiB", "over-64k.hex", 1, THexRule::hrAddressRange, "0x10000");
        row(".h86", "wrong-ext.h86", 0, THexRule::hrFile, "not a .hex file");
        row("missing file", "missing.hex", 0, THexRule::hrFile, "no such file");
    }
    void refusalReasons()
    {
        QFETCH(QString, file);
        QFETCH(int, line);
        QFETCH(int, rule);
        QFETCH(QString, detail);
        const std::string path = (HexDir + file).toStdString();
        THexReadReport report;
        int start = -7, length = -7;
        // On refusal, start and length, preset to -7, must be reset to 0.
        QVERIFY(!HexFileToStream(path, start, length, report));
        QCOMPARE(start, 0);
        QCOMPARE(length, 0);
        QCOMPARE(int(report.Rule), rule);
        QCOMPARE(report.Line, line);
        // Detail only has to contain the expected fragment, so its wording can grow.
        QVERIFY2(QString::fromStdString(report.Detail).contains(detail), report.Detail.c_str());
        const QString text = QString::fromStdString(report.Text());
        QVERIFY(text.contains(QString::fromStdString(HexRuleName(report.Rule))));
        QCOMPARE(text.startsWith(QString("line %1: ").arg(line)), line > 0);
        // A refused read reports no address ranges.
        QVERIFY(report.Ranges.empty());
    }

    void acceptedFilesReportRanges_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("ranges");
        QTest::newRow("two records out of order") << "out-of-order.hex" << "0000-0003;0100-010F";
        // Ranges are inclusive and sorted by address. They are merged where records overlap, so
        // overlap.hex gives a single span.
        QTest::newRow("overlapping records merge") << "overlap.hex" << "0000-0003";
        QTest::newRow("record at 0x40") << "at-0x40.hex" << "0040-0043";
        // A file with only the end record gives no ranges at all.
        QTest::newRow("end-of-file record only") << "eof-only.hex" << "";
        QTest::newRow("top of the code space") << "top-of-64k.hex" << "FFF0-FFFF";
    }
    void acceptedFilesReportRanges()
    {
        QFETCH(QString, file);
        QFETCH(QString, ranges);
        THexReadReport report;
        report.Rule = THexRule::hrChecksum; // a report used before is reset
        int start = 0, length = 0;
        QVERIFY(HexFileToStream((HexDir + file).toStdString(), start, length, report));
        QVERIFY(!report.Refused());
        // An accepted read leaves the report's text empty.
        QVERIFY(report.Text().empty());
        QStringList got;
        for (const THexRange& r : report.Ranges)
            got << QString("%1-%2").arg(r.First, 4, 16, QChar('0')).arg(r.Last, 4, 16, QChar('0')).toUpper();
        QCOMPARE(got.join(';'), ranges);
    }

    void inspection()
    {
        QTemporaryDir dir;
        const std::string path = dir.filePath("fw.hex").toStdString();
        // Of the fixture's header values, only card_id 35 and build 7 are checked below. Its
        // header sits at MBXHeaderOffset.
        const std::vector<uint8_t> image = testsupport::FirmwareImage(300, 35, 4, 2, 1, 7);
        testsupport::WriteHexFile(path, image);
        const THexImageInfo info = InspectHexFile(path);
        // Usable requires the file to be accepted and the image to hold a header.
        QVERIFY(info.Usable());
        QCOMPARE(info.ImageSize, size_t(300));
        QCOMPARE(info.StartAddress, 0);
        QCOMPARE(info.Header.card_id, uint16_t(35));
        QCOMPARE(info.Header.build, uint8_t(7));
        // The file's header as written (the fixture leaves size and checksum empty) beside what
        // loading sets.
        const TMBXHeader stored = DecodeMBXHeader(image.data() + MBXHeaderOffset);
        // info.Header keeps the size and checksum as stored in the file. ComputedCodeSize and
        // ComputedCrc hold the values worked out from the loaded image.
        QCOMPARE(info.Header.code_size, stored.code_size);
        QCOMPARE(info.Header.crc, stored.crc);
        QCOMPARE(info.ComputedCodeSize, uint16_t(300));
        QCOMPARE(info.ComputedCrc, MBXImageChecksum(image.data(), image.size()));
        // One record span covers 0..299. 299 is 0x12B, so HexRangeText prints 0x0000-0x012B.
        QCOMPARE(info.Report.Ranges, (std::vector<THexRange>{{0, 299}}));
        QCOMPARE(HexRangeText(info.Report.Ranges[0]), std::string("0x0000-0x012B"));

        // A valid file whose image cannot hold the header: read, but no firmware.
        const std::string shortPath = dir.filePath("short.hex").toStdString();
        // 143 bytes is one short of offset 80 plus the 64-byte header.
        testsupport::WriteHexFile(shortPath, testsupport::FirmwareImage(143, 35, 4));
        const THexImageInfo shortInfo = InspectHexFile(shortPath);
        // The file is accepted as HEX but has no header, so it is not usable. The refusal text
        // names the image size.
        QVERIFY(shortInfo.Accepted && !shortInfo.HasHeader && !shortInfo.Usable());
        QVERIFY(QString::fromStdString(shortInfo.RefusalText()).contains("143 bytes"));

        const THexImageInfo refused = InspectHexFile((HexDir + "bad-checksum.hex").toStdString());
        QVERIFY(!refused.Accepted);
        // A refused file's RefusalText is the report text: line, rule name, then detail.
        QCOMPARE(refused.RefusalText(), std::string("line 1: checksum: the record says FC, its bytes give FB"));
    }
};

QTEST_GUILESS_MAIN(TestIntelHex)
#include "tst_modules_hex.moc"
