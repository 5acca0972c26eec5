// korvombx inventory, verify and image end to end: the built program (KORVOMBX_BIN) against two
// virtual controllers and a NAD where none answers, served in this process over loopback UDP.
// The inventory's JSON and CSV checked field by field (a card name with a quote and a comma among
// them), and a controller whose module scan fails kept apart; verify on an untouched module, on one whose memory changed at one byte and on one flashed
// by send under a new NAD; the inspection of HEX files, each refused one named by line and rule.
#include "FakePeer.h"
#include "Fixtures.h"
#include "TestSupport.h"
#include "modules/uMBXHelper.h"
#include "platform/DateTime.h"
#include "sim/SimModules.h"
#include "sim/Simulator.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>

namespace {

constexpr uint32_t kFirst = 5;   // 127.0.0.2
constexpr uint32_t kSecond = 12; // 127.0.0.3
constexpr uint32_t kSilent = 40; // no controller
const char* const kQuotedName = "MBX \"Q\", 2";

struct TRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QJsonObject json;
    bool jsonOk = false;
};

sim::SimModuleConfig Module(uint32_t nad, uint16_t card, uint32_t serial, uint8_t major, uint8_t minor)
{
    sim::SimModuleConfig m = testsupport::SimModule(nad, card, serial);
    m.versionMajor = major;
    m.versionMinor = minor;
    m.transferDate = platform::DateTimeToDosFileTime({2024, 3, 14, 10, 30, 0});
    return m;
}

// One line of the card table: id in columns 1-8, name in 9-24, description from 25 on.
QByteArray CardLine(int id, const QString& name, const QString& desc)
{
    return (QString::number(id).leftJustified(8) + name.leftJustified(16) + desc + "\r\n").toUtf8();
}

// RFC 4180: fields in quotes may hold commas, quotes (doubled) and line breaks; lines end CR LF.
QList<QStringList> ParseCsv(const QString& text)
{
    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                field += '"', ++i;
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row << field;
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row << field;
            rows << row;
            row.clear();
            field.clear();
            ++i;
        } else {
            field += c;
        }
    }
    return rows;
}

} // namespace

class TestKorvombxFleet : public QObject {
    Q_OBJECT

    QString fBin;
    QTemporaryDir fTemp;
    std::unique_ptr<sim::TSimulator> fSim;

    sim::TSimModuleBus& Bus(uint32_t controller)
    {
        return *dynamic_cast<sim::TSimModuleBus*>(fSim->ControllerByNad(controller)->ModuleBus());
    }
    QString Path(const QString& name) const { return fTemp.path() + "/" + name; }

    TRun Run(const QStringList& args) const
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", Path("config"));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(fTemp.path()); // the card table there is the one korvombx loads
        p.start(fBin, QStringList{"--timeout-korvo-scan", "500", "--timeout-mbx-detection", "1000"} + args);
        TRun r;
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
        }
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(r.out, &error);
        r.jsonOk = error.error == QJsonParseError::NoError && doc.isObject();
        r.json = doc.object();
        return r;
    }

    static QString Describe(const TRun& r)
    {
        return QString("exit %1\nstdout: %2\nstderr: %3").arg(r.exitCode).arg(QString(r.out), QString(r.err));
    }

    // A HEX file of the firmware the module holds now (its own header included).
    QString ModuleHex(int id, const QString& name)
    {
        const std::vector<uint8_t> memory = Bus(kFirst).ReadMemory(id, 0, sim::SimImageSize);
        testsupport::WriteHexFile(Path(name).toStdString(), memory);
        return Path(name);
    }

    static QJsonObject ModuleJson(int nad, int card, const QString& name, int serial, const QString& version)
    {
        return QJsonObject{{"nad", nad},         {"card_id", card},        {"card_name", name},
                           {"serial", serial},   {"version", version},     {"transfer_date", "2024-03-14T10:30:00"},
                           {"status", "ok"}};
    }

private slots:
    void initTestCase()
    {
        REQUIRE_PRIVATE_NETWORK();
        fBin = qEnvironmentVariable("KORVOMBX_BIN");
        QVERIFY2(QFileInfo(fBin).isExecutable(), "KORVOMBX_BIN must name the built korvombx (ctest sets it)");
        QVERIFY(fTemp.isValid());
        QFile cards(Path("Card id index.txt"));
        QVERIFY(cards.open(QIODevice::WriteOnly));
        cards.write(CardLine(10, "MBX-DI16", "Digital input") + CardLine(29, "MBX-AIO8", "Analog I/O") +
                    CardLine(35, "MBX-TMP12", "Temperature") + CardLine(77, kQuotedName, "Quoted, with comma"));
        cards.close();

        sim::SimConfig config;
        sim::SimControllerConfig a;
        a.nad = kFirst;
        a.ip = "127.0.0.2";
        a.seed = 5;
        a.modules = {Module(21, 29, 5001, 3, 4), Module(22, 77, 5002, 3, 2), Module(23, 35, 5003, 4, 0)};
        sim::SimControllerConfig b;
        b.nad = kSecond;
        b.ip = "127.0.0.3";
        b.seed = 12;
        b.modules = {Module(31, 29, 6001, 3, 1), Module(32, 10, 6002, 3, 0)};
        config.controllers = {a, b};
        fSim = std::make_unique<sim::TSimulator>(config);
        std::string error;
        QVERIFY2(fSim->Start(&error), error.c_str());
    }

    void cleanupTestCase()
    {
        if (fSim)
            fSim->Stop();
    }

    void inventoryNamedControllers()
    {
        const TRun r = Run({"--json", "inventory", "--controller", "5", "--controller", "12", "--controller", "40",
                            "--csv", Path("inventory.csv")});
        QVERIFY2(r.exitCode == 0 && r.jsonOk, qPrintable(Describe(r)));
        const QJsonArray controllers = r.json["controllers"].toArray();
        QCOMPARE(controllers.size(), 3);

        const QJsonObject first = controllers[0].toObject();
        QCOMPARE(first["nad"].toInt(), 5);
        QCOMPARE(first["ip"].toString(), "127.0.0.2");
        QCOMPARE(first["answered"].toBool(), true);
        QVERIFY(first["scan_error"].isNull());
        const QJsonArray m5 = first["modules"].toArray();
        QCOMPARE(m5.size(), 3);
        QCOMPARE(m5[0].toObject(), ModuleJson(21, 29, "MBX-AIO8", 5001, "3.4.0.0"));
        QCOMPARE(m5[1].toObject(), ModuleJson(22, 77, kQuotedName, 5002, "3.2.0.0"));
        QCOMPARE(m5[2].toObject(), ModuleJson(23, 35, "MBX-TMP12", 5003, "4.0.0.0"));

        const QJsonObject second = controllers[1].toObject();
        QCOMPARE(second["nad"].toInt(), 12);
        QCOMPARE(second["ip"].toString(), "127.0.0.3");
        QCOMPARE(second["answered"].toBool(), true);
        const QJsonArray m12 = second["modules"].toArray();
        QCOMPARE(m12.size(), 2);
        QCOMPARE(m12[0].toObject(), ModuleJson(31, 29, "MBX-AIO8", 6001, "3.1.0.0"));
        QCOMPARE(m12[1].toObject(), ModuleJson(32, 10, "MBX-DI16", 6002, "3.0.0.0"));

        QCOMPARE(controllers[2].toObject(), (QJsonObject{{"nad", 40},
                                                         {"ip", QJsonValue::Null},
                                                         {"answered", false},
                                                         {"scan_error", QJsonValue::Null},
                                                         {"modules", QJsonArray()}}));

        QFile f(Path("inventory.csv"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString csv = QString::fromUtf8(f.readAll());
        QVERIFY(csv.endsWith("\r\n"));
        QVERIFY(csv.contains("\"MBX \"\"Q\"\", 2\""));
        const QList<QStringList> rows = ParseCsv(csv);
        const QList<QStringList> expected = {
            {"Controller", "IP", "NAD", "Card id", "Type", "Serial", "Firmware", "Transfer date", "Status"},
            {"5", "127.0.0.2", "21", "29", "MBX-AIO8", "5001", "3.4.0.0", "2024-03-14 10:30:00", "ok"},
            {"5", "127.0.0.2", "22", "77", kQuotedName, "5002", "3.2.0.0", "2024-03-14 10:30:00", "ok"},
            {"5", "127.0.0.2", "23", "35", "MBX-TMP12", "5003", "4.0.0.0", "2024-03-14 10:30:00", "ok"},
            {"12", "127.0.0.3", "31", "29", "MBX-AIO8", "6001", "3.1.0.0", "2024-03-14 10:30:00", "ok"},
            {"12", "127.0.0.3", "32", "10", "MBX-DI16", "6002", "3.0.0.0", "2024-03-14 10:30:00", "ok"},
            {"40", "", "", "", "", "", "", "", "no answer"},
        };
        QCOMPARE(rows.size(), expected.size());
        for (int i = 0; i < rows.size(); ++i)
            QCOMPARE(rows[i], expected[i]);
    }

    void inventoryOfEveryAnsweringController()
    {
        const TRun r = Run({"--json", "inventory"});
        QVERIFY2(r.exitCode == 0 && r.jsonOk, qPrintable(Describe(r)));
        const QJsonArray controllers = r.json["controllers"].toArray();
        QCOMPARE(controllers.size(), 2);
        const QList<QList<int>> nads = {{21, 22, 23}, {31, 32}};
        for (int c = 0; c < 2; ++c) {
            QCOMPARE(controllers[c]["nad"].toInt(), c == 0 ? 5 : 12);
            QCOMPARE(controllers[c]["answered"].toBool(), true);
            QList<int> got;
            for (const QJsonValue& m : controllers[c]["modules"].toArray())
                got << m["nad"].toInt();
            QCOMPARE(got, nads[c]);
        }
    }

    void inventoryWithoutAnyAnswer()
    {
        const TRun r = Run({"inventory", "--controller", "40"});
        QVERIFY2(r.exitCode == 2, qPrintable(Describe(r)));
        QVERIFY(r.err.contains("no controller answered"));
        const QList<QByteArray> lines = r.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].startsWith("Controller"));
        QVERIFY(lines[1].startsWith("40") && lines[1].endsWith("no answer"));

        const TRun twice = Run({"inventory", "--controller", "5", "--controller", "5"});
        QVERIFY2(twice.exitCode == 1, qPrintable(Describe(twice)));
    }

    void verifyUntouchedModule()
    {
        const QString hex = ModuleHex(0, "m21.hex");
        const std::vector<uint8_t> before = Bus(kFirst).ReadMemory(0, 0, sim::SimCodeMemorySize);
        const uint64_t written = Bus(kFirst).Module(0)->blocksWritten;
        const TRun r = Run({"--json", "verify", "--controller", "5", "--module", "21", "--firmware", hex});
        QVERIFY2(r.exitCode == 0 && r.jsonOk, qPrintable(Describe(r)));
        QCOMPARE(r.json["controller"].toInt(), 5);
        QCOMPARE(r.json["firmware"].toString(), hex);
        const QJsonArray rows = r.json["modules"].toArray();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].toObject(), (QJsonObject{{"nad", 21},
                                                  {"result", "identical"},
                                                  {"first_difference", QJsonValue::Null},
                                                  {"differing_bytes", 0},
                                                  {"header_checksum_ok", true},
                                                  {"status", "ok"},
                                                  {"detail", QJsonValue::Null}}));
        // Nothing was written: the memory and the write counter are as they were, the firmware runs.
        QCOMPARE(Bus(kFirst).Module(0)->blocksWritten, written);
        QVERIFY(Bus(kFirst).ReadMemory(0, 0, sim::SimCodeMemorySize) == before);
        QVERIFY(!Bus(kFirst).Module(0)->bootLoaderActive);
    }

    void verifyModuleChangedAtOneByte()
    {
        const QString hex = ModuleHex(0, "m21.hex");
        const uint8_t old = Bus(kFirst).ReadMemory(0, 0x345, 1).at(0);
        QVERIFY(Bus(kFirst).WriteMemory(0, 0x345, {uint8_t(old ^ 0x5A)}));
        const TRun r = Run({"--json", "verify", "--controller", "5", "--module", "21", "--module", "22", "--firmware",
                            hex});
        Bus(kFirst).WriteMemory(0, 0x345, {old});
        QVERIFY2(r.exitCode == 3 && r.jsonOk, qPrintable(Describe(r)));
        const QJsonArray rows = r.json["modules"].toArray();
        QCOMPARE(rows.size(), 2);
        const QJsonObject changed = rows[0].toObject();
        QCOMPARE(changed["nad"].toInt(), 21);
        QCOMPARE(changed["result"].toString(), "differs");
        QCOMPARE(changed["first_difference"].toInt(), 0x345);
        QCOMPARE(changed["differing_bytes"].toInt(), 1);
        QCOMPARE(changed["header_checksum_ok"].toBool(), false);
        // The module's boot loader does not start an image whose checksum fails.
        QCOMPARE(changed["status"].toString(), "no firmware");
        QVERIFY(changed["detail"].toString().contains("0x0345"));
        // Another card's firmware differs from the first header byte on; its own checksum holds.
        const QJsonObject other = rows[1].toObject();
        QCOMPARE(other["result"].toString(), "differs");
        QVERIFY(other["first_difference"].toInt() < 0x50 + 2);
        QCOMPARE(other["header_checksum_ok"].toBool(), true);

        const TRun text = Run({"verify", "--controller", "5", "--module", "21", "--firmware", hex});
        QVERIFY2(text.exitCode == 0, qPrintable(Describe(text)));
        QVERIFY(text.out.contains("identical"));
    }

    // Last of the simulator tests: module 21 keeps the new firmware.
    void verifyAfterSendUnderANewNAD()
    {
        const std::vector<uint8_t> image = testsupport::FirmwareImage(600, 29, 3, 6);
        const QString hex = Path("new.hex");
        testsupport::WriteHexFile(hex.toStdString(), image);
        const TRun sent = Run({"send", "--controller", "5", "--module", "21", "--new-nad", "51", "--firmware", hex});
        QVERIFY2(sent.exitCode == 0, qPrintable(Describe(sent)));
        const TRun r = Run({"--json", "verify", "--controller", "5", "--module", "51", "--firmware", hex});
        const TMBXHeader h = DecodeMBXHeader(Bus(kFirst).ReadMemory(0, MBXHeaderOffset, MBXHeaderSize).data());
        Bus(kFirst).SetNAD(0, 21);
        QVERIFY2(r.exitCode == 0 && r.jsonOk, qPrintable(Describe(r)));
        const QJsonObject row = r.json["modules"].toArray()[0].toObject();
        QCOMPARE(row["result"].toString(), "identical");
        QCOMPARE(row["header_checksum_ok"].toBool(), true);
        // The module's header carries its own serial and NAD, which the file does not.
        QCOMPARE(h.serial_number, 5001u);
        QCOMPARE(h.network_address, 51u * 8);
    }

    void image_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("rule");
        QTest::newRow("bad checksum") << "bad.hex" << QByteArray(":020000000102FC\r\n:00000001FF\r\n") << 1 << "checksum";
        QTest::newRow("record type 04") << "t04.hex" << QByteArray(":020000040000FA\r\n:00000001FF\r\n") << 1
                                        << "record type";
        QTest::newRow("one character too many") << "long.hex" << QByteArray(":00000001FF\r\n").prepend(":020000000102FB0\r\n")
                                                << 1 << "length";
        QTest::newRow("non-hex character") << "g.hex" << QByteArray(":0100000001FE\r\n:01000100G1FD\r\n:00000001FF\r\n")
                                           << 2 << "non-hex character";
        QTest::newRow("data after the end") << "after.hex"
                                            << QByteArray(":0100000001FE\r\n:00000001FF\r\n:0100010002FC\r\n") << 3
                                            << "data after the end record";
        QTest::newRow("no end record") << "noend.hex" << QByteArray(":0100000001FE\r\n") << 0 << "no end record";
        QTest::newRow("too short for a header") << "short.hex" << QByteArray(":0100000001FE\r\n:00000001FF\r\n") << 0
                                                << "header";
    }
    void image()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(int, line);
        QFETCH(QString, rule);
        QFile f(Path(name));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        f.close();
        const TRun r = Run({"--json", "image", Path(name)});
        QVERIFY2(r.exitCode == 4 && r.jsonOk, qPrintable(Describe(r)));
        QCOMPARE(r.json["accepted"].toBool(), false);
        QCOMPARE(r.json["rule"].toString(), rule);
        QCOMPARE(r.json["line"].isNull(), line == 0);
        QCOMPARE(r.json["line"].toInt(), line);
        QVERIFY(r.json["reason"].toString().contains(rule == "header" ? "too short" : rule));
        QVERIFY(r.err.contains(line > 0 ? QString("refused: line %1: %2").arg(line).arg(rule).toUtf8()
                                        : QByteArray("refused: ")));
    }

    void imageOfAFirmwareFile()
    {
        const std::vector<uint8_t> image = testsupport::FirmwareImage(300, 77, 3, 4, 1, 2);
        testsupport::WriteHexFile(Path("fw.hex").toStdString(), image);
        const TRun r = Run({"--json", "image", Path("fw.hex")});
        QVERIFY2(r.exitCode == 0 && r.jsonOk, qPrintable(Describe(r)));
        const int crc = MBXImageChecksum(image.data(), image.size());
        QCOMPARE(r.json, (QJsonObject{{"file", Path("fw.hex")},
                                      {"accepted", true},
                                      {"card_id", 77},
                                      {"card_name", kQuotedName},
                                      {"version", "3.4.1.2"},
                                      {"image_size", 300},
                                      {"start_address", 0},
                                      {"code_size", QJsonObject{{"stored", 0}, {"computed", 300}}},
                                      {"checksum", QJsonObject{{"stored", 0}, {"computed", crc}}},
                                      {"ranges", QJsonArray{QJsonObject{{"first", 0}, {"last", 299}}}}}));
        const TRun text = Run({"image", Path("fw.hex")});
        QVERIFY2(text.exitCode == 0, qPrintable(Describe(text)));
        QVERIFY(text.out.contains("Records          0x0000-0x012B"));
        const QString crcText = QString("%1").arg(crc, 4, 16, QChar('0')).toUpper();
        QVERIFY(text.out.contains(("Header checksum  stored 0x0000, computed 0x" + crcText).toUtf8()));
    }

    // A controller that answers its ping but whose module bus cannot be reached afterwards: the
    // inventory lists it apart ("scan failed" with the reason, in the table, the CSV and the JSON)
    // and ends with exit code 3; the modules command reports the failure in its JSON. The
    // simulator steps aside for a peer that answers the first ping only. Last in this program,
    // because the simulator starts afresh after it.
    void inventoryOfAControllerWhoseScanFails()
    {
        fSim->Stop();
        TRun r, text, modules;
        {
            // The ping goes out as a broadcast; the answer comes from the controller's own address,
            // which stays silent to everything sent to it there.
            testsupport::FakePeer controller("127.0.0.2", 8442, int32_t(kFirst));
            testsupport::FakePeer peer("127.255.255.255", 8442, int32_t(kFirst));
            std::atomic<int> pings{0};
            peer.OnRequest = [&](const testsupport::PeerRequest& q) -> std::vector<std::vector<uint8_t>> {
                if (q.command == 16 && pings.fetch_add(1) == 0)
                    controller.SendRaw(q.fromIp, q.fromPort, testsupport::AnswerFrame(int32_t(kFirst), 1, 1, {}));
                return {};
            };
            if (controller.Start() && peer.Start()) {
                r = Run({"--max-retry-mbx", "1", "--json", "inventory", "--controller", "5", "--csv",
                         Path("failed.csv")});
                pings = 0;
                text = Run({"--max-retry-mbx", "1", "inventory", "--controller", "5"});
                pings = 1000;
                modules = Run({"--max-retry-mbx", "1", "--json", "modules", "--controller", "5"});
            }
            peer.OnRequest = nullptr;
        }
        std::string error;
        QVERIFY2(fSim->Start(&error), error.c_str());

        QVERIFY2(r.exitCode == 3 && r.jsonOk, qPrintable(Describe(r)));
        const QJsonObject c = r.json["controllers"].toArray().at(0).toObject();
        QCOMPARE(c["answered"].toBool(), true);
        QCOMPARE(c["scan_error"].toString(), "Error connecting to Korvo.");
        QCOMPARE(c["modules"].toArray().size(), 0);
        QVERIFY(r.err.contains("controller 5: module scan failed: Error connecting to Korvo."));
        QFile f(Path("failed.csv"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QList<QStringList> rows = ParseCsv(QString::fromUtf8(f.readAll()));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[1], (QStringList{"5", "127.0.0.2", "", "", "", "", "", "", "scan failed: Error connecting to Korvo."}));

        QVERIFY2(text.exitCode == 3 && text.out.contains("scan failed: Error connecting to Korvo."),
                 qPrintable(Describe(text)));
        QVERIFY(!text.out.contains("no modules"));

        // No ping answered: the module scan cannot connect; the list is not given as an empty result.
        QVERIFY2(modules.exitCode == 2 && modules.jsonOk, qPrintable(Describe(modules)));
        QCOMPARE(modules.json["error"].toString(), "Error connecting to Korvo.");
        QVERIFY(!modules.err.contains("no module answered"));
    }
};

QTEST_GUILESS_MAIN(TestKorvombxFleet)
#include "tst_cli_fleet.moc"
