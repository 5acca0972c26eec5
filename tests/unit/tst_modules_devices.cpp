// Module records (card information decoding, status texts, the list) and the card description
// table (fixed columns, byte-order marks, a repeated id, where the file is looked for).
#include "TestSupport.h"
#include "modules/uMBXDevices.h"
#include "modules/uMBXHelper.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

using testsupport::Bytes;

namespace {

bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // The write counts only when the file opens and every byte is written.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// "id|name|desc" per entry, entries joined by newlines, in table order.
QString TableText(const TMBXCardDescriptions& table)
{
    QStringList rows;
    for (const auto& [id, desc] : table.Items())
        rows << QString("%1|%2|%3").arg(id).arg(QString::fromStdString(desc.Name), QString::fromStdString(desc.Desc));
    return rows.join('\n');
}

QByteArray Utf16(const QString& text, bool bigEndian)
{
    // A byte-order mark matching the chosen order comes first, so the loader can tell the two
    // orders apart.
    QByteArray out = bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE");
    for (QChar c : text) {
        // Each UTF-16 code unit is split into its two bytes and written in the chosen order.
        const char hi = char(c.unicode() >> 8), lo = char(c.unicode() & 0xFF);
        out.append(bigEndian ? hi : lo).append(bigEndian ? lo : hi);
    }
    return out;
}

// Changes the working directory for one scope.
class TCurrentDir {
public:
    // The previous directory is saved before changing, and the destructor restores it even when a
    // check fails early.
    explicit TCurrentDir(const QString& dir) : fOld(QDir::currentPath()) { QDir::setCurrent(dir); }
    ~TCurrentDir() { QDir::setCurrent(fOld); }

private:
    QString fOld;
};

} // namespace

class TestDevices : public QObject {
    Q_OBJECT
private slots:
    void statusTexts()
    {
        const std::vector<std::pair<TMBXStatus, const char*>> expected = {
            {TMBXStatus::isEmpty, ""},
            {TMBXStatus::isOK, "ok"},
            {TMBXStatus::isError, "error"},
            {TMBXStatus::isDuplicate, "duplicate"},
            {TMBXStatus::isUnreliable, "unreliable"},
            {TMBXStatus::isUnsupported, "unsupported"},
            {TMBXStatus::isWritingNewNAD, "sending new nad..."},
            {TMBXStatus::isWriteOK, "sent ok"},
            {TMBXStatus::isStartingFirmware, "starting firmware..."},
            {TMBXStatus::isBootActive, "bootloader"},
            {TMBXStatus::isSendingFirmware, "sending %d"},
            {TMBXStatus::isSendingConfiguration, "sending %d"},
            {TMBXStatus::isSplitting, "splitting..."},
            {TMBXStatus::isCancelled, "cancelled"},
            {TMBXStatus::isReadingFirmware, "reading %d"},
            {TMBXStatus::isReadingConfiguration, "reading..."},
            {TMBXStatus::isNoConfiguration, "no configuration"},
            {TMBXStatus::isNoFirmware, "no firmware"},
        };
        // One text per status, no more and no fewer.
        QCOMPARE(MBXStatusText.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            // The statuses are numbered 0 to 17 in this order, so a status indexes its own text.
            QCOMPARE(size_t(expected[i].first), i);
            QCOMPARE(MBXStatusTextOf(expected[i].first), std::string_view(expected[i].second));
        }
    }

    void newRecord()
    {
        TMBXDevice d(42);
        QCOMPARE(d.NAD(), 42);
        // The card id starts at -1. Since no configuration id is -1, a new record accepts no
        // configuration.
        QCOMPARE(d.CardID(), -1);
        QCOMPARE(d.NewNAD(), 0);
        QCOMPARE(d.Status(), TMBXStatus::isEmpty);
        // The version counts as supported until card information says otherwise.
        QVERIFY(d.VersionSupported());
        QVERIFY(!d.BootloaderActive());
        QVERIFY(!d.Duplicate());
        QVERIFY(d.TransferDate().IsZero());
        QVERIFY(d.Version().empty());
        QVERIFY(!d.CanAcceptConfig());
    }

    void cardInformation_data()
    {
        QTest::addColumn<QString>("bytes");
        QTest::addColumn<bool>("bootloader");
        QTest::addColumn<bool>("duplicate");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("supported");
        QTest::addColumn<int>("cardId");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("date");
        QTest::addColumn<bool>("acceptsConfig");
        const auto ok = int(TMBXStatus::isOK);
        // card id, code size, version, serial, date (LE), unused, scan frequency, power-on time
        const QString full = "001D 1234 03010C0D 00012345 AF6DB158 FFFF 0064 000F4240";
        QTest::newRow("current firmware") << full << false << false << ok << true << 29 << "3.1.12.13"
                                          << "2024-05-17 13:45:30" << true;
        // Card 30 is not one of the ids that take configuration. Its zero date formats as an empty
        // text.
        QTest::newRow("card 30 takes no configuration")
            << "001E 1234 03000000 00000001 00000000 0000 0000 00000000" << false << false << ok << true << 30
            << "3.0.0.0" << "" << false;
        // A major version of 2 makes the status "unsupported" and clears the supported flag.
        QTest::newRow("major 2 is unsupported")
            << "0023 1234 02090000 00000001 AF6DB158 0000 0000 00000000" << false << false
            << int(TMBXStatus::isUnsupported) << false << 35 << "2.9.0.0" << "2024-05-17 13:45:30" << true;
        // With the boot loader active, the status shows the boot loader instead, and the version
        // stays flagged as supported.
        QTest::newRow("major 2 in the boot loader")
            << "0023 1234 02090000 00000001 AF6DB158 0000 0000 00000000" << true << false
            << int(TMBXStatus::isBootActive) << true << 35 << "2.9.0.0" << "2024-05-17 13:45:30" << true;
        // The duplicate mark takes precedence over the boot loader in the status.
        QTest::newRow("duplicate wins") << full << true << true << int(TMBXStatus::isDuplicate) << true << 29
                                        << "3.1.12.13" << "2024-05-17 13:45:30" << true;
        // A date of 0 formats as empty. A major version of 255 still counts as supported.
        QTest::newRow("zero date") << "006B 0000 FF000000 00000000 00000000 0000 0000 00000000" << false << false
                                   << ok << true << 107 << "255.0.0.0" << "" << true;
        // An all-ones date is treated as no date, like zero.
        QTest::newRow("invalid date") << "006B 0000 03000000 00000000 FFFFFFFF 0000 0000 00000000" << false << false
                                      << ok << true << 107 << "3.0.0.0" << "" << true;
        QTest::newRow("short answer counts as zero") << "FFFF 12" << false << false
                                                     << int(TMBXStatus::isUnsupported) << false << 65535 << "0.0.0.0"
                                                     << "" << false;
    }
    void cardInformation()
    {
        QFETCH(QString, bytes);
        QFETCH(bool, bootloader);
        QFETCH(bool, duplicate);
        QFETCH(int, status);
        QFETCH(bool, supported);
        QFETCH(int, cardId);
        QFETCH(QString, version);
        QFETCH(QString, date);
        QFETCH(bool, acceptsConfig);
        TMBXDevice d(7);
        d.SetBootloaderActive(bootloader);
        d.SetDuplicate(duplicate);
        d.SetNewNAD(9);
        d.SetMessageCount(12);
        // A date set in advance checks that loading replaces it, including with a zero date.
        d.SetTransferDate({2000, 1, 1, 0, 0, 0, 0});
        const auto b = Bytes(bytes.toStdString());
        d.LoadFromBytes(b);
        QCOMPARE(int(d.Status()), status);
        QCOMPARE(d.VersionSupported(), supported);
        QCOMPARE(d.CardID(), cardId);
        QCOMPARE(QString::fromStdString(d.Version()), version);
        QCOMPARE(QString::fromStdString(platform::FormatDateTime(d.TransferDate(), "yyyy-MM-dd hh:mm:ss")), date);
        QCOMPARE(d.TransferDate().IsZero(), date.isEmpty());
        QCOMPARE(d.CanAcceptConfig(), acceptsConfig);
        // What the scan set stays.
        QCOMPARE(d.NAD(), 7);
        QCOMPARE(d.NewNAD(), 9);
        QCOMPARE(d.MessageCount(), 12);
        QCOMPARE(d.Duplicate(), duplicate);
        QCOMPARE(d.BootloaderActive(), bootloader);
    }

    void cardInformationNumbers()
    {
        TMBXDevice d(1);
        // The trailing EEEE lies beyond the fields and is ignored.
        d.LoadFromBytes(Bytes("001D 1234 03010C0D FFFFFFFE AF6DB158 FFFF 0064 80000001 EEEE"));
        QCOMPARE(int(d.CodeSize()), 0x1234);
        // The serial FFFFFFFE is read as a signed value, -2.
        QCOMPARE(d.Serial(), -2);
        QCOMPARE(int(d.ScanFreq()), 100);
        // The power-on time is unsigned, so 0x80000001 keeps its top bit without turning negative.
        QCOMPARE(d.PowerOnTime(), 0x80000001u);
    }

    void configurationCardIds()
    {
        TMBXDevice d(1);
        for (int id : {29, 35, 107}) {
            d.SetCardID(id);
            QVERIFY(d.CanAcceptConfig());
        }
        // 29 + 65536 is refused, so the id is compared in full, not cut to 16 bits.
        for (int id : {-1, 0, 28, 30, 36, 106, 108, 29 + 65536}) {
            d.SetCardID(id);
            QVERIFY(!d.CanAcceptConfig());
        }
    }

    void listOperations()
    {
        TMBXDeviceList list;
        QCOMPARE(list.AddByNad(5), 0);
        QCOMPARE(list.AddByNad(3), 1);
        // A second record with NAD 5 is accepted, and each add returns the new index.
        QCOMPARE(list.AddByNad(5), 2);
        QCOMPARE(list.Count(), 3);
        // A lookup by NAD returns the first record with that address.
        QCOMPARE(list.FindByNAD(5), list[0]);
        QCOMPARE(list.FindByNAD(4), nullptr);
        // An index outside 0..Count()-1 yields nullptr.
        QCOMPARE(list[3], nullptr);
        QCOMPARE(list[-1], nullptr);
        QVERIFY(!list.AtLeastOneModuleHasNewNAD());
        list[1]->SetNewNAD(8);
        QVERIFY(list.AtLeastOneModuleHasNewNAD());

        // The comparator returns a difference, negative, zero or positive, rather than a bool.
        list.Sort([](const TMBXDevice* a, const TMBXDevice* b) { return a->NAD() - b->NAD(); });
        QCOMPARE(list[0]->NAD(), 3);
        QCOMPARE(list[1]->NAD(), 5);

        // Removing only forgets the reference.
        TMBXDevice* third = list[2];
        // Remove returns the index the record had, and -1 once it is no longer listed.
        QCOMPARE(list.Remove(third), 2);
        QCOMPARE(list.Remove(third), -1);
        QVERIFY(list.Insert(0, third));
        QCOMPARE(list.IndexOf(third), 0);
        // Insert refuses an index beyond the count.
        QVERIFY(!list.Insert(9, third));
        // A null record is refused with -1.
        QCOMPARE(list.Add(nullptr), -1);
        list.Delete(0);
        QCOMPARE(list.Count(), 2);
        QCOMPARE(third->NAD(), 5);
        delete third;
    }

    void borrowedRecordsSurviveClearWithoutFreeing()
    {
        // The bus quality window's list borrows the table's records (an address-sanitizer build
        // catches a record freed by the wrong list).
        auto owner = std::make_unique<TMBXDeviceList>();
        owner->AddByNad(1);
        owner->AddByNad(2);
        {
            TMBXDeviceList borrowed;
            for (TMBXDevice* d : owner->List())
                borrowed.Add(d);
            // The list drops its references without freeing the records the owner still holds.
            borrowed.ClearWithoutFreeing();
            QCOMPARE(borrowed.Count(), 0);
        }
        owner->List()[1]->SetStatus(TMBXStatus::isOK);
        // The record changed through the list reaches the owner's lookup, since both refer to the
        // same object.
        QCOMPARE(owner->FindByNAD(2)->Status(), TMBXStatus::isOK);
        owner->Add(owner->List()[0]); // held twice, still freed once
        owner.reset();
    }

    void cardTable_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("expected");
        // The name starts at character 8 and the description at 24, a tab counting as one
        // character. The name is trimmed but the description keeps its trailing blanks. Lines may
        // end in CR LF, LF or CR alone, a line with only an id yields empty texts, and negative
        // ids are accepted.
        QTest::newRow("fixed columns")
            << QByteArray("29      MBX-AIO8        Analog I/O  \r\n"
                          "  35    MBX-TMP12       Temperature\n"
                          "\t107\t   MBX-FLOW2   \r"
                          "120     MBX-HMI4\n"
                          "12\n"
                          "-4      Negative        ok\n")
            << "29|MBX-AIO8|Analog I/O  \n35|MBX-TMP12|Temperature\n107|MBX-FLOW2|\n120|MBX-HMI4|\n12||\n-4|Negative|ok";
        // A header row, a blank line, a blank id, digits followed by a letter, two signs and two
        // numbers in the id column are all skipped.
        QTest::newRow("lines without a number are skipped")
            << QByteArray("Id      Name            Description\n"
                          "\n"
                          "        No id           x\n"
                          "2x      Bad id          x\n"
                          "+-5     Two signs       x\n"
                          "1 2     Two numbers     x\n"
                          "10      MBX-DI16        Inputs\n")
            << "10|MBX-DI16|Inputs";
        // The second 29 stops the load. Entries read before it stay, later ones are dropped, and
        // the load still reports success.
        QTest::newRow("repeated id ends loading")
            << QByteArray("29      First           a\n"
                          "35      Second          b\n"
                          "29      Again           c\n"
                          "40      After           d\n")
            << "29|First|a\n35|Second|b";
        QTest::newRow("utf-8 mark, columns are characters")
            << QByteArray("\xEF\xBB\xBF" "7       Prüfmodul äöü   Größe\n8       Zweiter         z\n")
            << QString::fromUtf8("7|Prüfmodul äöü|Größe\n8|Zweiter|z");
        QTest::newRow("utf-16 little-endian")
            << Utf16(QString::fromUtf8("5       Ölmodul         desc ß\r\n6       B               x\r\n"), false)
            << QString::fromUtf8("5|Ölmodul|desc ß\n6|B|x");
        QTest::newRow("utf-16 big-endian")
            << Utf16(QString::fromUtf8("5       Ölmodul         desc ß\n"), true) << QString::fromUtf8("5|Ölmodul|desc ß");
        // A byte invalid in UTF-8 inside the id column skips the line. A lone lead byte in the
        // description becomes U+FFFD.
        QTest::newRow("undecodable bytes in the id skip the line")
            << QByteArray("\xEF\xBB\xBF" "\xFF" "3      Bad             x\n4       Good            \xC3\n")
            << QString::fromUtf8("4|Good|\uFFFD");
        // A single byte left over after the last UTF-16 code unit is ignored.
        QTest::newRow("utf-16 with an odd last byte")
            << Utf16("9       Nine            n\n", false).append('\x41') << "9|Nine|n";
        QTest::newRow("empty file") << QByteArray() << "";
    }
    void cardTable()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath("Card id index.txt");
        QVERIFY(WriteFile(path, file));
        TMBXCardDescriptions table;
        // The stale entry must be gone afterwards, so loading replaces the table's contents rather
        // than adding to them.
        table.Add(1000, {"stale", "entry"});
        QVERIFY(LoadCardDescriptionsFromFile(path.toStdString(), table));
        QCOMPARE(TableText(table), expected);
    }

    void cardTableUnreadable()
    {
        QTemporaryDir dir;
        TMBXCardDescriptions table;
        table.Add(1, {"a", "b"});
        // A failed load also empties the table.
        QVERIFY(!LoadCardDescriptionsFromFile(dir.filePath("missing.txt").toStdString(), table));
        QCOMPARE(table.Count(), 0);
        QVERIFY(!LoadCardDescriptionsFromFile(dir.path().toStdString(), table)); // a folder
        const QString huge = dir.filePath("huge.txt");
        // A file one byte over MaxCardDescriptionFileSize is refused.
        QVERIFY(WriteFile(huge, QByteArray(int(MaxCardDescriptionFileSize) + 1, ' ')));
        QVERIFY(!LoadCardDescriptionsFromFile(huge.toStdString(), table));
        QCOMPARE(table.Count(), 0);
    }

    // Distinct ids up to the size cap: each id is looked up once, so loading stays linear.
    void cardTableOfManyIdsLoadsQuickly()
    {
        constexpr int kIds = 600000;
        QByteArray file;
        for (int id = 0; id < kIds; ++id)
            file += QByteArray::number(id) + '\n';
        // Each id line is short enough that all 600000 fit under the size cap.
        QVERIFY(size_t(file.size()) <= MaxCardDescriptionFileSize);
        QTemporaryDir dir;
        const QString path = dir.filePath("Card id index.txt");
        QVERIFY(WriteFile(path, file));
        TMBXCardDescriptions table;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(LoadCardDescriptionsFromFile(path.toStdString(), table));
        const qint64 ms = clock.elapsed();
        qInfo("%d card ids (%lld bytes) loaded in %lld ms", kIds, qlonglong(file.size()), qlonglong(ms));
        QCOMPARE(table.Count(), kIds);
        QVERIFY(table.Find(kIds - 1));
        QVERIFY(!table.Find(kIds));
        // The time limit is stretched for sanitizer builds, whose slowdown factor comes from the
        // test support header.
        QVERIFY2(ms < 5000 * testsupport::kSanitizerSlowdown,
                 "loading must not grow with the square of the line count");
    }

    void shippedCardTable()
    {
        // Run from a folder without a table: the one of the source tree is found.
        QTemporaryDir empty;
        TCurrentDir cd(empty.path());
        // Without a table in the working directory, the load fails, leaving an empty table. An
        // unknown id is then named "Unknown (id)".
        QVERIFY(!LoadCardDescriptions());
        QCOMPARE(CardDescriptions().Count(), 0);
        QCOMPARE(CardIdToName(29), std::string("Unknown (29)"));

        QVERIFY(LoadDefaultCardDescriptions());
        QVERIFY(CardDescriptions().Count() >= 10);
        for (int id : {29, 35, 107}) {
            QVERIFY(CardDescriptions().Find(id));
            QVERIFY(!CardIdToName(id).empty());
            QVERIFY(!CardIdToDescription(id).empty());
        }
        // Ids absent from the table get the "Unknown (id)" name and an empty description.
        QCOMPARE(CardIdToName(77), std::string("Unknown (77)"));
        QCOMPARE(CardIdToName(-1), std::string("Unknown (-1)"));
        QCOMPARE(CardIdToDescription(77), std::string());
    }

    void workingDirectoryTableComesFirst()
    {
        QTemporaryDir dir;
        QVERIFY(WriteFile(dir.filePath("Card id index.txt"), "77      Local           only here\n"));
        TCurrentDir cd(dir.path());
        // The default load takes the working directory's file first, so only its single entry is
        // present and card 29 is unknown.
        QVERIFY(LoadDefaultCardDescriptions());
        QCOMPARE(CardIdToName(77), std::string("Local"));
        QCOMPARE(CardIdToDescription(77), std::string("only here"));
        QCOMPARE(CardIdToName(29), std::string("Unknown (29)"));
        // The plain load reads the same file from the working directory.
        QVERIFY(LoadCardDescriptions());
        QCOMPARE(CardDescriptions().Count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestDevices)
#include "tst_modules_devices.moc"
