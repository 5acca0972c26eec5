// The firmware folder of the plant update: which file becomes each card's target, which files are
// left out and why, and when a card is refused as a whole.
#include "Fixtures.h"
#include "modules/uMBXDevices.h"
#include "plant/FirmwareLibrary.h"
#include "plant/PlantPlan.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fstream>

using namespace testsupport;

namespace {

// "name:card:major.minor[:variant]" writes a HEX file; variant changes the content; "name:broken"
// a file with bad checksums; "name:short" an image without room for its header.
void WriteFolder(const QString& Dir, const QStringList& Specs)
{
    // In each spec, f[0] is the file name and f[1] is either a card id or one of the keywords
    // "broken" and "short".
    for (const QString& spec : Specs) {
        const QStringList f = spec.split(':');
        const std::string path = (Dir + "/" + f[0]).toStdString();
        if (f[1] == "broken") {
            // A normal-sized image for card 29, written with a broken checksum, so the file fails
            // to parse.
            WriteHexFile(path, FirmwareImage(512, 29, 3), true);
            continue;
        }
        if (f[1] == "short") {
            // 100 bytes of 0x11 make a parseable HEX file with no room for a firmware header.
            WriteHexFile(path, std::vector<uint8_t>(100, 0x11));
            continue;
        }
        // f[2] is "major.minor", so it must hold a dot; a spec of the form name:card alone would
        // index past the list.
        const QStringList v = f[2].split('.');
        std::vector<uint8_t> img = FirmwareImage(1024, uint16_t(f[1].toInt()), uint8_t(v[0].toInt()),
                                                 uint8_t(v[1].toInt()));
        // XOR-ing byte 900 with the variant changes the content but not the header's card or
        // version. That gives two files claiming the same version with different images.
        if (f.size() > 3)
            img[900] ^= uint8_t(f[3].toInt());
        WriteHexFile(path, img);
    }
}

} // namespace

class TestWorkflowsPlantLib : public QObject {
    Q_OBJECT
private slots:
    void targets_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("targets");   // "card=file" sorted by card, blank separated
        QTest::addColumn<QString>("refused");   // "file:rule" in name order
        QTest::addColumn<QString>("cardRefused"); // card ids refused as a whole
        QTest::newRow("newest wins")
            << QStringList{"a.hex:29:3.1", "b.hex:29:3.10", "c.hex:29:3.2"} << "29=b.hex" << "" << "";
        QTest::newRow("two cards, other files ignored")
            << QStringList{"io.hex:29:3.1", "ai.HEX:35:4.0", "notes.txt:29:9.9"} << "29=io.hex 35=ai.HEX" << "" << "";
        // Identical files at the same version count as one image, and a.hex, the first by name,
        // becomes the target.
        QTest::newRow("same version same content is one image")
            << QStringList{"a.hex:29:3.1", "copy.hex:29:3.1"} << "29=a.hex" << "" << "";
        // Same version with different content refuses card 29 as a whole, while card 35 keeps its
        // own target.
        QTest::newRow("same version different content refuses the card")
            << QStringList{"a.hex:29:3.1", "b.hex:29:3.1:7", "c.hex:35:3.0"} << "35=c.hex" << "" << "29";
        // The conflict at 3.1 refuses card 29 even though c.hex offers a newer 3.5.
        QTest::newRow("conflict at an older version refuses too")
            << QStringList{"a.hex:29:3.1", "b.hex:29:3.1:7", "c.hex:29:3.5"} << "" << "" << "29";
        QTest::newRow("refused files listed, the rest go on")
            << QStringList{"bad.hex:broken", "good.hex:29:3.0", "tiny.hex:short"} << "29=good.hex"
            << "bad.hex:checksum tiny.hex:header" << "";
        QTest::newRow("nothing usable") << QStringList{"bad.hex:broken"} << "" << "bad.hex:checksum" << "";
    }
    void targets()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, targets);
        QFETCH(QString, refused);
        QFETCH(QString, cardRefused);
        QTemporaryDir dir;
        WriteFolder(dir.path(), files);
        const TFirmwareLibrary lib = TFirmwareLibrary::Load(dir.path().toStdString());
        // Error stays empty even when every file is refused. It reports only a folder that cannot
        // be read, as missingFolder shows.
        QVERIFY(lib.Error().empty());
        QStringList got;
        for (int card : {29, 35})
            if (const TFirmwareFile* f = lib.TargetFor(card))
                got << QString("%1=%2").arg(card).arg(QString::fromStdString(f->FileName));
        QCOMPARE(got.join(' '), targets);
        QStringList gotRefused;
        for (const TRefusedFirmware& r : lib.Refused()) {
            gotRefused << QString::fromStdString(r.FileName + ":" + r.Rule);
            QVERIFY(!r.Reason.empty());
        }
        QCOMPARE(gotRefused.join(' '), refused);
        QStringList gotCards;
        for (int card : {29, 35})
            if (!lib.CardRefusal(card).empty()) {
                gotCards << QString::number(card);
                // Both files are named.
                QVERIFY(QString::fromStdString(lib.CardRefusal(card)).contains("a.hex"));
                QVERIFY(QString::fromStdString(lib.CardRefusal(card)).contains("b.hex"));
            }
        QCOMPARE(gotCards.join(' '), cardRefused);
        // The library is usable exactly when at least one card has a target.
        QCOMPARE(lib.Usable(), !targets.isEmpty());
    }

    void targetImageIsPreparedAndHashed()
    {
        QTemporaryDir dir;
        WriteFolder(dir.path(), {"io.hex:29:3.4"});
        const TFirmwareLibrary lib = TFirmwareLibrary::Load(dir.path().toStdString());
        const TFirmwareFile* f = lib.TargetFor(29);
        QVERIFY(f);
        QCOMPARE(f->Version.Text(), std::string("3.4.0.0"));
        // A 1024-byte image yields 8 blocks, which is 128 bytes per block.
        QCOMPARE(f->Blocks(), 8);
        TMBXHeader h;
        ReadMBXHeader(f->Image.get(), h);
        QCOMPARE(int(h.code_size), 1024);
        QCOMPARE(h.crc, MBXImageChecksum(*f->Image));
        // A SHA-256 digest is 32 bytes, so its hex text is 64 characters.
        QCOMPARE(f->Sha256.size(), size_t(64));
        std::ifstream in((dir.path() + "/io.hex").toStdString(), std::ios::binary | std::ios::ate);
        // Opening at the end with ios::ate makes tellg the file size. FileSize is therefore the
        // size of the HEX file on disk, not of the image.
        QCOMPARE(f->FileSize, size_t(in.tellg()));
    }

    // The action per module against a folder with card 29 at 3.4 and card 35 refused (two 3.1 files).
    void actions_data()
    {
        QTest::addColumn<int>("card");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("flags"); // d duplicate, b boot loader, u unsupported, n card information not read,
                                            // f force, g downgrade
        QTest::addColumn<QString>("action");
        QTest::newRow("older") << 29 << "3.3.0.0" << "" << "update";
        QTest::newRow("older build") << 29 << "3.3.9.9" << "" << "update";
        QTest::newRow("same") << 29 << "3.4.0.0" << "" << "up to date";
        // Force rewrites an equal version but never a newer one; only the downgrade option writes
        // over a newer version.
        QTest::newRow("same, forced") << 29 << "3.4.0.0" << "f" << "update";
        QTest::newRow("newer") << 29 << "3.10.0.0" << "" << "newer than folder";
        QTest::newRow("newer, forced stays") << 29 << "3.10.0.0" << "f" << "newer than folder";
        QTest::newRow("newer, downgrade allowed") << 29 << "3.10.0.0" << "g" << "update";
        QTest::newRow("no file for card") << 107 << "3.0.0.0" << "" << "no image";
        QTest::newRow("card refused") << 35 << "3.0.0.0" << "" << "no image";
        // A module in its boot loader is recovered whatever version it reports, but still needs an
        // image for its card.
        QTest::newRow("boot loader, any version") << 29 << "9.9.0.0" << "b" << "recover";
        QTest::newRow("boot loader, no image") << 107 << "3.0.0.0" << "b" << "no image";
        // The duplicate rule comes first, ahead of the boot loader and the unknown card
        // information.
        QTest::newRow("duplicate") << 29 << "3.0.0.0" << "d" << "skip: duplicate NAD - split first";
        QTest::newRow("duplicate in boot loader") << 29 << "3.0.0.0" << "db" << "skip: duplicate NAD - split first";
        QTest::newRow("unsupported") << 29 << "2.7.0.0" << "u" << "skip: unsupported";
        // Its serial would go into the image's header: without its own card information it is never written.
        QTest::newRow("card information unknown") << 29 << "" << "n" << "skip: card information unknown";
        QTest::newRow("card information unknown, forced") << 29 << "" << "nf" << "skip: card information unknown";
        QTest::newRow("boot loader, card information unknown") << 29 << "" << "bn" << "skip: card information unknown";
        QTest::newRow("duplicate, card information unknown") << 29 << "" << "dn" << "skip: duplicate NAD - split first";
    }
    void actions()
    {
        QFETCH(int, card);
        QFETCH(QString, version);
        QFETCH(QString, flags);
        QFETCH(QString, action);
        QTemporaryDir dir;
        // The folder gives card 29 a target at 3.4, while card 35 has two different 3.1 images and
        // is refused.
        WriteFolder(dir.path(), {"io.hex:29:3.4", "a.hex:35:3.1", "b.hex:35:3.1:5"});
        const TFirmwareLibrary lib = TFirmwareLibrary::Load(dir.path().toStdString());
        TPlantModuleFacts facts;
        facts.CardID = card;
        facts.Version = version.toStdString();
        facts.Duplicate = flags.contains('d');
        facts.BootLoader = flags.contains('b');
        facts.Unsupported = flags.contains('u');
        facts.CardInfoKnown = !flags.contains('n');
        TPlanOptions options;
        options.Force = flags.contains('f');
        options.AllowDowngrade = flags.contains('g');
        const TFirmwareFile* image = nullptr;
        std::string reason;
        const TPlantAction a = DecideAction(facts, lib, options, &image, &reason);
        QCOMPARE(QString::fromStdString(PlantActionText(a)), action);
        // An image goes with exactly the actions that write, and it is the card's target.
        QCOMPARE(image != nullptr, PlantActionWrites(a));
        if (image)
            QCOMPARE(image, lib.TargetFor(card));
        // The reason for refusing card 35 names the conflicting b.hex.
        if (card == 35 && a == TPlantAction::paNoImage)
            QVERIFY(QString::fromStdString(reason).contains("b.hex"));
    }

    // A module record as the scan leaves it: whether its own card information answered decides,
    // before its boot loader does.
    void scannedModule_data()
    {
        QTest::addColumn<bool>("bootLoader");
        QTest::addColumn<bool>("cardInfoRead");
        QTest::addColumn<QString>("action");
        QTest::newRow("boot loader, card information read") << true << true << "recover";
        QTest::newRow("boot loader, card information not read") << true << false << "skip: card information unknown";
        QTest::newRow("firmware, card information read") << false << true << "update";
        QTest::newRow("firmware, card information not read") << false << false << "skip: card information unknown";
    }
    void scannedModule()
    {
        QFETCH(bool, bootLoader);
        QFETCH(bool, cardInfoRead);
        QFETCH(QString, action);
        QTemporaryDir dir;
        WriteFolder(dir.path(), {"io.hex:29:3.4"});
        const TFirmwareLibrary lib = TFirmwareLibrary::Load(dir.path().toStdString());
        TMBXDevice d(101);
        d.SetCardID(29); // from its announcements
        d.SetBootloaderActive(bootLoader);
        // The firmware case is left as unreliable. The card id comes from the announcements either
        // way; only LoadFromBytes below supplies the module's own card information.
        d.SetStatus(bootLoader ? TMBXStatus::isBootActive : TMBXStatus::isUnreliable);
        if (cardInfoRead) {
            const uint8_t info[MBXCardInfoSize] = {0, 29, 0x04, 0, 3, 0, 0, 0, 0, 0, 0x12, 0x67};
            d.LoadFromBytes(info);
        }
        // FactsOf turns the record into the facts DecideAction reads. Without loaded card
        // information, both the boot-loader and the firmware module are skipped.
        QCOMPARE(QString::fromStdString(PlantActionText(DecideAction(FactsOf(d), lib, {}))), action);
    }

    // The estimate: modules share a controller's slots, controllers run side by side.
    void estimate()
    {
        TPlantPlan plan;
        plan.Controllers.resize(2);
        plan.Controllers[0].Parallel = 2;
        plan.Controllers[1].Parallel = 1;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 3; ++i) {
                TPlantModule m;
                m.Controller = c;
                m.Action = TPlantAction::paUpdate;
                m.Blocks = 10;
                plan.Modules.push_back(m);
            }
        // Controller 0 has 3 modules in 2 slots, which takes 2 module-times. Controller 1 has 1
        // slot and takes 3. Controllers run side by side, so the plan takes the longest, 3, and
        // the blocks add up to 6 × 10 = 60.
        EstimatePlan(plan, 0);
        const double one = EstimateModuleSeconds(10, 0, 0);
        QVERIFY(one > 5.0 && one < 8.0); // ten pauses of 500 ms and the boot loader steps
        QCOMPARE(plan.Controllers[0].EstimateSeconds, 2 * one);
        QCOMPARE(plan.Controllers[1].EstimateSeconds, 3 * one);
        QCOMPARE(plan.EstimateSeconds, 3 * one);
        QCOMPARE(plan.Blocks, 60);
    }

    void missingFolder()
    {
        const TFirmwareLibrary lib = TFirmwareLibrary::Load("/nonexistent/firmware");
        QVERIFY(!lib.Error().empty());
        QVERIFY(!lib.Usable());
    }

    void versionText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("normal");
        QTest::newRow("four") << "3.1.0.7" << true << "3.1.0.7";
        // Two parts are padded with zeros to the four-part form.
        QTest::newRow("two") << "3.1" << true << "3.1.0.0";
        QTest::newRow("empty") << "" << false << "";
        // Each part must fit a byte, so 256 is refused. An empty text, a fifth part, a trailing
        // dot and letters are all refused too.
        QTest::newRow("too big") << "3.256" << false << "";
        QTest::newRow("five parts") << "1.2.3.4.5" << false << "";
        QTest::newRow("trailing dot") << "3." << false << "";
        QTest::newRow("letters") << "3.x" << false << "";
    }
    void versionText()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, normal);
        TFirmwareVersion v;
        QCOMPARE(TFirmwareVersion::Parse(text.toStdString(), v), ok);
        if (ok)
            QCOMPARE(QString::fromStdString(v.Text()), normal);
    }
};

// As in the other test file, this runs the slots without a GUI application and pulls in the
// generated meta-object code.
QTEST_GUILESS_MAIN(TestWorkflowsPlantLib)
#include "tst_plant_library.moc"
