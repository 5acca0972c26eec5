// korvombx end to end: the built program (KORVOMBX_BIN) run with QProcess against virtual
// controllers and modules served in this process over loopback UDP. Every command with --json,
// checked field by field against what the simulator holds; the exit codes for a refused input
// file, no controller, a module that did not end "ok" and a cancel; the saved settings as
// defaults under the options; the O-bus password never in the arguments, environment or logs.
#include "TestSupport.h"
#include "modules/uMBXHelper.h"
#include "platform/DateTime.h"
#include "platform/Platform.h"
#include "sim/SimModules.h"
#include "sim/SimProgram.h"
#include "sim/Simulator.h"
#include "stores/SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <cstring>

namespace {

// NAD of the one simulated controller; every command below passes it as "--controller 7", and
// Controller() looks it up by this value.
constexpr uint32_t kController = 7;
// Set on the simulated controller only in passwordNeverVisible. The same bytes are then searched
// for in the child's /proc entries, its output and its logs, both as text and as hex.
const char* const kPassword = "Geheim-77";

// The controller's variables, the clock variables of a clock sync among them.
const std::string kAlcText =
    ";CPU Korvo-2 simulated\r\n"
    ";Addr Flags Array Offset Size Scope Type Name Description\r\n"
    "0000 02 1 0 1 global bit Running Program running\r\n"
    "0002 03 1 0 2 global int Speed Motor speed\r\n"
    "0004 02 4 0 2 global word Level Tank level\r\n"
    "000C 02 1 0 4 global long Cycles Cycle counter\r\n"
    "0010 02 1 0 4 global real Temperature Oil temperature\r\n"
    "0020 00 1 0 2 global int rtc_year\r\n"
    "0022 00 1 0 2 global int rtc_month\r\n"
    "0024 00 1 0 2 global int rtc_date\r\n"
    "0026 00 1 0 2 global int rtc_hour\r\n"
    "0028 00 1 0 2 global int rtc_min\r\n"
    "002A 00 1 0 2 global int rtc_sec\r\n"
    "002C 00 1 0 1 global bit rtc_write_req\r\n";

// Outcome of one korvombx run. exitCode stays -1 when the process crashed or was killed. json is
// an empty object unless all of stdout parsed as a JSON object, so field lookups on a failed run
// give 0, "" or null rather than throwing.
struct TRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QJsonObject json;
    bool jsonOk = false;
};

sim::SimModuleConfig Module(uint32_t nad, uint16_t card, uint32_t serial, uint8_t major, uint8_t minor)
{
    sim::SimModuleConfig m;
    m.nad = nad;
    m.cardId = card;
    m.serial = serial;
    m.versionMajor = major;
    m.versionMinor = minor;
    m.transferDate = platform::DateTimeToDosFileTime({2024, 3, 14, 10, 30, 0});
    return m;
}

// A firmware image with a header for the card, its other bytes a pattern.
std::vector<uint8_t> FirmwareImage(size_t size, uint16_t card, uint8_t major, uint8_t minor)
{
    // Filler byte at index i is (i*7+3) mod 256: i=0 gives 3, i=1 gives 10, i=37 gives 262-256=6.
    // This keeps neighbouring bytes distinct, so a shifted or partial copy fails the memory
    // comparisons.
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i)
        image[i] = uint8_t(i * 7 + 3);
    TMBXHeader h;
    h.card_id = card;
    h.major = major;
    h.minor = minor;
    h.release = 2;
    h.build = 9;
    EncodeMBXHeader(h, image.data() + MBXHeaderOffset);
    return image;
}

// Writes the image as Intel HEX data records of at most 16 bytes plus an end record. Addresses are
// only 16 bits, which the images here (at most 4096 bytes) fit. A failed QVERIFY returns from this
// helper only, so callers go on with whatever file exists.
void WriteHexFile(const QString& path, const std::vector<uint8_t>& image)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // A 256-byte image gives 16 records at offsets 0x0000, 0x0010 … 0x00F0; a length that is not a
    // multiple of 16 ends with a shorter record.
    for (size_t at = 0; at < image.size(); at += 16) {
        const size_t n = std::min<size_t>(16, image.size() - at);
        // Layout is length, address high, address low, record type, data. The type byte stays 0
        // (data record) because the vector starts zeroed.
        std::vector<uint8_t> record(4 + n);
        record[0] = uint8_t(n);
        record[1] = uint8_t(at >> 8);
        record[2] = uint8_t(at);
        std::copy_n(image.begin() + long(at), n, record.begin() + 4);
        // The checksum makes all record bytes sum to 0 mod 256. If the sum is already 0,
        // uint8_t(0x100) wraps to 0, which is still correct.
        uint8_t sum = 0;
        for (uint8_t b : record)
            sum = uint8_t(sum + b);
        record.push_back(uint8_t(0x100 - sum));
        f.write(":" + QByteArray::fromStdString(testsupport::Hex(record)) + "\r\n");
    }
    // End-of-file record. Without it the program could treat the file as truncated.
    f.write(":00000001FF\r\n");
}

} // namespace

// One simulator is started in initTestCase and shared by all test slots, which QtTest runs in
// declaration order. Tests that rename modules, change faults, passwords or saved settings put
// them back so later slots find the configured state.
class TestKorvombx : public QObject {
    Q_OBJECT

private:
    QString fBin;
    // Holds the private settings folder, the input files and the output folders of every run; the
    // whole folder is removed when the test object is destroyed.
    QTemporaryDir fTemp;
    std::unique_ptr<sim::TSimulator> fSim;

    // Dereferences without a check: valid only after initTestCase has started the simulator with
    // the controller at kController.
    sim::TSimController& Controller() { return *fSim->ControllerByNad(kController); }
    // Module(i) on the bus is indexed by configuration order (ids 0 to 5 in initTestCase), not by
    // NAD. That is why a renamed module is still reached as Module(0).
    sim::TSimModuleBus& Bus() { return *dynamic_cast<sim::TSimModuleBus*>(Controller().ModuleBus()); }
    QString Path(const QString& name) const { return fTemp.path() + "/" + name; }

    // Points the child at the same XDG_CONFIG_HOME as this process, so values written through
    // TSettingsStore here are the saved settings korvombx reads.
    QProcessEnvironment Environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", Path("config"));
        return env;
    }

    // The temporary folder is the working directory, so anything the program writes relative to it
    // stays inside the test's folder.
    void Start(QProcess& p, const QStringList& args) const
    {
        p.setProcessEnvironment(Environment());
        p.setWorkingDirectory(fTemp.path());
        p.start(fBin, args);
    }

    // On time-out the process is killed and reaped before its output is read, so no korvombx
    // outlives the test. A kill then shows as exitCode -1 through the NormalExit check.
    TRun Finish(QProcess& p, int timeoutMs = 60000) const
    {
        TRun r;
        if (!p.waitForFinished(timeoutMs)) {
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

    // Writes input and closes the write channel at once. A --password-stdin run then reads the
    // line followed by end of file, and a run given no input sees end of file immediately.
    TRun Run(const QStringList& args, const QByteArray& input = {}) const
    {
        QProcess p;
        Start(p, args);
        p.write(input);
        p.closeWriteChannel();
        return Finish(p);
    }

    static QString Describe(const TRun& r)
    {
        return QString("exit %1\nstdout: %2\nstderr: %3").arg(r.exitCode).arg(QString(r.out), QString(r.err));
    }

    // Returns the first row whose "nad" matches, or an empty object when none does. splitDuplicate
    // relies on that empty object once NAD 24 is gone.
    static QJsonObject ModuleRow(const TRun& r, int nad)
    {
        for (const QJsonValue& v : r.json["modules"].toArray())
            if (v["nad"].toInt() == nad)
                return v.toObject();
        return {};
    }

    // Sync is called before any child starts, so the next run sees the value.
    static void SaveSwitch(const char* Name, bool Value)
    {
        TSettingsStore store;
        store.WriteBool(Name, Value);
        store.Sync();
    }

    // Reads a little-endian signed 16-bit word: bytes 0x2A,0x00 give 42, bytes 0xD2,0x04 give
    // 1234. -99999 lies outside the int16 range, so a failed read can never match an expected
    // value.
    int DataWord(uint32_t address)
    {
        const std::vector<uint8_t> b = Controller().ReadDataMemory(address, 2);
        return b.size() == 2 ? int16_t(uint16_t(b[0] | (b[1] << 8))) : -99999;
    }

private slots:
    // Everything else depends on this: the executable from KORVOMBX_BIN, the temporary folder, the
    // private settings folder and a running simulator on loopback address 127.0.0.2.
    void initTestCase()
    {
        REQUIRE_PRIVATE_NETWORK();
        fBin = qEnvironmentVariable("KORVOMBX_BIN");
        QVERIFY2(QFileInfo(fBin).isExecutable(), "KORVOMBX_BIN must name the built korvombx (ctest sets it)");
        QVERIFY(fTemp.isValid());
        // The settings store of this process and of every korvombx run: a private folder.
        qputenv("XDG_CONFIG_HOME", Path("config").toLocal8Bit());

        sim::SimControllerConfig c;
        c.nad = kController;
        c.ip = "127.0.0.2";
        c.seed = 3;
        c.alcText = kAlcText;
        // The comments give each module's index in Bus().Module(i); the tests use those indices,
        // not the NADs.
        c.modules.push_back(Module(21, 29, 5001, 3, 4));                  // id 0: send and read back
        sim::SimModuleConfig withConfig = Module(22, 35, 5002, 3, 2);     // id 1: configuration
        // These bytes are what read-config must write to "MBX-TMP12 22.ini".
        withConfig.config = {'[', 'P', ']', '\r', '\n', 'S', '=', '3', '\r', '\n'};
        c.modules.push_back(withConfig);
        c.modules.push_back(Module(23, 50, 5003, 3, 0));                  // id 2: no configuration
        // Two modules under NAD 24 produce the duplicate row in modules, and the refusals and the
        // split in splitDuplicate.
        c.modules.push_back(Module(24, 10, 5004, 3, 1));                  // ids 3, 4: share NAD 24
        c.modules.push_back(Module(24, 10, 5005, 3, 1));
        c.modules.push_back(Module(26, 10, 5006, 3, 3));                  // id 5: interrupted send
        sim::SimConfig config;
        config.controllers.push_back(c);
        fSim = std::make_unique<sim::TSimulator>(config);
        std::string error;
        QVERIFY2(fSim->Start(&error), error.c_str());
    }

    void cleanupTestCase()
    {
        if (fSim)
            fSim->Stop();
    }

    // Each row must be refused with exit 1 before any work. Limits checked: retries above 100, a
    // send time-out of 600001 ms (just over ten minutes, 600000 ms), a negative scan time-out,
    // --parallel 0 and 65, a password given as an argument, an option of another command, and
    // --new-nad given before the --module it belongs to.
    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no command") << QStringList{};
        QTest::newRow("unknown option") << QStringList{"controllers", "--bogus"};
        QTest::newRow("missing controller") << QStringList{"modules"};
        QTest::newRow("module NAD out of range") << QStringList{"read-firmware", "--controller", "7", "--module",
                                                                "2097152", "--out", "x"};
        QTest::newRow("new NAD before its module") << QStringList{"send", "--controller", "7", "--new-nad", "5",
                                                                  "--module", "21"};
        QTest::newRow("nothing to send") << QStringList{"send", "--controller", "7", "--module", "21"};
        QTest::newRow("option of another command") << QStringList{"modules", "--controller", "7", "--out", "x"};
        QTest::newRow("password on the command line") << QStringList{"--password", "x", "controllers"};
        QTest::newRow("retries above 100") << QStringList{"--max-retry-mbx", "101", "controllers"};
        QTest::newRow("time-out above ten minutes") << QStringList{"--timeout-mbx-send", "600001", "controllers"};
        QTest::newRow("negative time-out") << QStringList{"--timeout-korvo-scan", "-1", "controllers"};
        QTest::newRow("parallel of none") << QStringList{"send", "--controller", "7", "--module", "21", "--firmware",
                                                         "x.hex", "--parallel", "0"};
        QTest::newRow("parallel above the limit") << QStringList{"send", "--controller", "7", "--module", "21",
                                                                 "--firmware", "x.hex", "--parallel", "65"};
    }
    // stdout must stay empty so a script reading --json output gets nothing on a usage error. The
    // help check runs in every row and confirms "send --help" exits 0 and lists --new-nad.
    void usageErrors()
    {
        QFETCH(QStringList, args);
        const TRun r = Run(args);
        QVERIFY2(r.exitCode == 1, qPrintable(Describe(r)));
        QVERIFY(r.out.isEmpty());
        QVERIFY(r.err.contains("korvombx --help"));

        const TRun help = Run({"send", "--help"});
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.out.contains("--new-nad"));
    }

    // The row is compared whole, so it must hold exactly the keys nad and ip.
    void controllersJson()
    {
        const TRun r = Run({"--json", "controllers"});
        QVERIFY2(r.exitCode == 0 && r.jsonOk, qPrintable(Describe(r)));
        const QJsonArray rows = r.json["controllers"].toArray();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].toObject(), (QJsonObject{{"nad", 7}, {"ip", "127.0.0.2"}}));
    }

    // Every request is dropped, so the scan finds nothing. --timeout-korvo-scan 400 keeps the wait
    // short. Faults are cleared before the checks, so a failed QVERIFY cannot leave the controller
    // deaf for later slots.
    void noControllerAnswers()
    {
        sim::SimFaults lost;
        lost.lostRequestPercent = 100;
        Controller().SetFaults(lost);
        const TRun r = Run({"--json", "--timeout-korvo-scan", "400", "controllers"});
        Controller().SetFaults({});
        QVERIFY2(r.exitCode == 2, qPrintable(Describe(r)));
        QCOMPARE(r.json["controllers"].toArray().size(), 0);
        QVERIFY(r.err.contains("no controller answered"));
    }

    // The saved adapter name sends the scan to an adapter that does not exist (exit 2); "--adapter
    // lo" on the command line overrides it for one run. The saved key is removed at the end so
    // later runs use the default.
    void savedSettingsAreDefaultsUnderTheOptions()
    {
        {
            TSettingsStore store;
            store.WriteString("EthernetAdapterID", "nosuch0");
            store.Sync();
        }
        const TRun saved = Run({"--json", "controllers"});
        QVERIFY2(saved.exitCode == 2, qPrintable(Describe(saved)));
        QVERIFY(saved.err.contains("network adapter 'nosuch0' not found"));

        const TRun option = Run({"--json", "--adapter", "lo", "controllers"});
        QVERIFY2(option.exitCode == 0, qPrintable(Describe(option)));
        QCOMPARE(option.json["controllers"].toArray().size(), 1);

        TSettingsStore store;
        store.Settings().remove("EthernetAdapterID");
        store.Sync();
    }

    // Six modules give five rows because the two under NAD 24 share one row. Rows come in
    // ascending NAD order. The ten keys checked for NAD 21 are all of its fields: nad, card_id,
    // card_name, serial, version, transfer_date, messages, status, duplicate, bootloader.
    void modulesJson()
    {
        const TRun r = Run({"--json", "modules", "--controller", "7"});
        QVERIFY2(r.exitCode == 0 && r.jsonOk, qPrintable(Describe(r)));
        QCOMPARE(r.json["controller"].toInt(), 7);
        const QJsonArray rows = r.json["modules"].toArray();
        QCOMPARE(rows.size(), 5);
        QList<int> nads;
        for (const QJsonValue& v : rows)
            nads << v["nad"].toInt();
        QCOMPARE(nads, (QList<int>{21, 22, 23, 24, 26}));

        const QJsonObject m = ModuleRow(r, 21);
        QCOMPARE(m.keys().size(), 10);
        QCOMPARE(m["card_id"].toInt(), 29);
        QCOMPARE(m["card_name"].toString(), "MBX-AIO8");
        QCOMPARE(m["serial"].toInt(), 5001);
        QCOMPARE(m["version"].toString(), "3.4.0.0");
        QCOMPARE(m["transfer_date"].toString(), "2024-03-14T10:30:00");
        QVERIFY(m["messages"].toInt() >= 1 && m["messages"].toInt() <= 7);
        QCOMPARE(m["status"].toString(), "ok");
        QCOMPARE(m["duplicate"].toBool(), false);
        QCOMPARE(m["bootloader"].toBool(), false);
        QCOMPARE(ModuleRow(r, 22)["card_name"].toString(), "MBX-TMP12");
        QCOMPARE(ModuleRow(r, 23)["serial"].toInt(), 5003);

        // Two modules under one NAD: judged duplicate; their card fields belong to neither alone.
        const QJsonObject dup = ModuleRow(r, 24);
        QCOMPARE(dup["status"].toString(), "duplicate");
        QCOMPARE(dup["duplicate"].toBool(), true);
        // Two modules announce under one NAD, so the shared row counts more announcements than a
        // single module's maximum of 7 here.
        QVERIFY(dup["messages"].toInt() > 7);
        QVERIFY(dup["serial"].isNull());
        QVERIFY(dup["version"].isNull());
        QVERIFY(dup["transfer_date"].isNull());
        QCOMPARE(dup["card_name"].toString(), "MBX-DI16");
    }

    // The controller left idle with a full backlog, then with a small one: every module of the first
    // scan is judged as in an immediate rescan, and a single module's count is what 2.5 s allow.
    void firstScanAfterIdleAsRescan_data()
    {
        // Idle times are 600000 ms (ten minutes) and 60000 ms (one minute). The full backlog uses
        // the simulator default; 200 bytes is a small one.
        QTest::addColumn<int>("backlogBytes");
        QTest::addColumn<int>("idleMs");
        QTest::newRow("full backlog") << int(sim::SimDefaultBacklogBytes) << 600000;
        QTest::newRow("small backlog") << 200 << 60000;
    }
    // The first scan after idling must judge every NAD as a scan run right after it does. A single
    // module sends 4 to 7 announcements in the 2500 ms detection window. NAD 24 is left out of the
    // count check because two modules add up there. The backlog size is restored before any check
    // can fail.
    void firstScanAfterIdleAsRescan()
    {
        QFETCH(int, backlogBytes);
        QFETCH(int, idleMs);
        Controller().SetBacklogBytes(uint32_t(backlogBytes));
        Controller().FillBacklogAsIdle(idleMs);
        const TRun first = Run({"--json", "--timeout-mbx-detection", "2500", "modules", "--controller", "7"});
        const TRun again = Run({"--json", "--timeout-mbx-detection", "2500", "modules", "--controller", "7"});
        Controller().SetBacklogBytes(sim::SimDefaultBacklogBytes);
        QVERIFY2(first.exitCode == 0 && first.jsonOk, qPrintable(Describe(first)));
        QVERIFY2(again.exitCode == 0 && again.jsonOk, qPrintable(Describe(again)));
        const QJsonArray rows = first.json["modules"].toArray();
        QCOMPARE(rows.size(), again.json["modules"].toArray().size());
        QVERIFY(rows.size() >= 5);
        for (const QJsonValue& row : rows) {
            const int nad = row["nad"].toInt();
            const QJsonObject other = ModuleRow(again, nad);
            QVERIFY2(row["status"] == other["status"] && row["duplicate"] == other["duplicate"],
                     qPrintable(QString("NAD %1: %2 (%3 announcements) first, %4 again")
                                    .arg(nad)
                                    .arg(row["status"].toString())
                                    .arg(row["messages"].toInt())
                                    .arg(other["status"].toString())));
            if (nad != 24)
                QVERIFY2(row["messages"].toInt() >= 4 && row["messages"].toInt() <= 7,
                         qPrintable(QString("NAD %1: %2 announcements").arg(nad).arg(row["messages"].toInt())));
        }
        QCOMPARE(ModuleRow(first, 21)["status"].toString(), "ok");
        QCOMPARE(ModuleRow(first, 24)["status"].toString(), "duplicate");
    }

    // The bad-checksum record holds one data byte 00 at address 0: its bytes 01,00,00,00,00 sum to
    // 1, so the valid checksum is FF, not FE. An empty content means no file is written, giving
    // the missing case. The .bin file has valid content and only the extension is wrong.
    void inputFilesRefused_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("bad checksum") << "--firmware" << "bad.hex" << QByteArray(":0100000000FE\r\n:00000001FF\r\n");
        QTest::newRow("missing") << "--firmware" << "missing.hex" << QByteArray();
        QTest::newRow("not .hex") << "--firmware" << "image.bin" << QByteArray(":00000001FF\r\n");
        QTest::newRow("configuration too large") << "--config" << "big.ini" << QByteArray(16384, 'x');
    }
    // Exit 4 and no change in the controller's request count: the file is judged before any
    // network traffic.
    void inputFilesRefused()
    {
        QFETCH(QString, option);
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        if (!content.isEmpty()) {
            QFile f(Path(file));
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(content);
        }
        const uint64_t before = Controller().TotalRequests();
        const TRun r = Run({"send", "--controller", "7", "--module", "21", option, Path(file)});
        QVERIFY2(r.exitCode == 4, qPrintable(Describe(r)));
        QVERIFY(r.err.contains("refused"));
        // Refused before any traffic.
        QCOMPARE(Controller().TotalRequests(), before);
    }

    // The image carries version 2.9 for card 29, which is refused without --yes (exit 5). The row
    // has an empty status and detail "not sent". The block count and boot loader flag prove
    // nothing reached the module.
    void oldFirmwareWarningNeedsYes()
    {
        WriteHexFile(Path("old.hex"), FirmwareImage(256, 29, 2, 9));
        const uint64_t written = Bus().Module(0)->blocksWritten;
        const TRun r = Run({"--json", "send", "--controller", "7", "--module", "21", "--firmware", Path("old.hex")});
        QVERIFY2(r.exitCode == 5, qPrintable(Describe(r)));
        QVERIFY(r.err.contains("not compatible with bootloader"));
        QVERIFY(r.err.contains("--yes"));
        QCOMPARE(ModuleRow(r, 21)["status"].toString(), "");
        QCOMPARE(ModuleRow(r, 21)["detail"].toString(), "not sent");
        QCOMPARE(Bus().Module(0)->blocksWritten, written);
        QVERIFY(!Bus().Module(0)->bootLoaderActive);
    }

    // Exit 3 because one of the two modules did not end "ok". Rows follow the --module order. The
    // written file is named after card name and NAD. No file is written for the module whose card
    // type holds no configuration.
    void readConfigAndNoConfiguration()
    {
        const QString out = Path("cfg");
        const TRun r = Run({"--json", "read-config", "--controller", "7", "--module", "22", "--module", "23",
                            "--out", out});
        QVERIFY2(r.exitCode == 3 && r.jsonOk, qPrintable(Describe(r)));
        const QJsonArray rows = r.json["modules"].toArray();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0]["nad"].toInt(), 22);
        QCOMPARE(rows[0]["status"].toString(), "ok");
        const QString file = rows[0]["file"].toString();
        QCOMPARE(file, QDir(out).absoluteFilePath("MBX-TMP12 22.ini"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("[P]\r\nS=3\r\n"));
        QCOMPARE(rows[1]["nad"].toInt(), 23);
        QCOMPARE(rows[1]["status"].toString(), "no configuration");
        QVERIFY(rows[1]["file"].isNull());
        QVERIFY(!QFile::exists(QDir(out).absoluteFilePath("MBX-RS485 23.ini")));
        // The same summary as the window's, after the table.
        QVERIFY2(r.err.contains("Reading configuration: 1 of 2 modules ok."), qPrintable(Describe(r)));
        QVERIFY2(r.err.contains("NAD 23, no configuration: its card type holds no configuration"), qPrintable(Describe(r)));
        QVERIFY2(QString::fromUtf8(r.err).contains("1 file written to " + QDir(out).absolutePath() + ":\nMBX-TMP12 22.ini"),
                 qPrintable(Describe(r)));
    }

    void sendNewNADThenReadBack()
    {
        const std::vector<uint8_t> image = FirmwareImage(256, 29, 3, 5);
        WriteHexFile(Path("fw.hex"), image);
        const TRun sent = Run({"--json", "send", "--controller", "7", "--module", "21", "--new-nad", "31",
                               "--firmware", Path("fw.hex"), "--parallel", "4"});
        QVERIFY2(sent.exitCode == 0 && sent.jsonOk, qPrintable(Describe(sent)));
        const QJsonArray rows = sent.json["modules"].toArray();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].toObject(),
                 (QJsonObject{{"nad", 21}, {"new_nad", 31}, {"status", "ok"}, {"firmware_after", "3.5.2.9"}, {"detail", QJsonValue::Null}}));

        // The module runs the image under its new NAD, the header completed for it.
        const auto state = Bus().Module(0);
        QCOMPARE(state->nad, 31u);
        QVERIFY(!state->bootLoaderActive);
        const std::vector<uint8_t> memory = Bus().ReadMemory(0, 0, 256);
        // The bytes from 0x50 to 0x90 are left out of the comparison: the module completes its
        // header there, as the decoded fields below show (network address 31*8 = 248, serial 5001,
        // code size 256).
        QVERIFY(std::equal(image.begin(), image.begin() + 0x50, memory.begin()));
        QVERIFY(std::equal(image.begin() + 0x90, image.end(), memory.begin() + 0x90));
        const TMBXHeader header = DecodeMBXHeader(memory.data() + MBXHeaderOffset);
        QCOMPARE(header.network_address, 31u * 8);
        QCOMPARE(header.serial_number, 5001u);
        QCOMPARE(header.code_size, uint16_t(256));

        const QString out = Path("fw-back");
        const TRun back = Run({"--json", "read-firmware", "--controller", "7", "--module", "31", "--out", out});
        // The module goes back to NAD 21 right after the run and before the checks, so later slots
        // find it where initTestCase put it even if a check fails.
        Bus().SetNAD(0, 21);
        QVERIFY2(back.exitCode == 0 && back.jsonOk, qPrintable(Describe(back)));
        const QJsonObject row = back.json["modules"].toArray()[0].toObject();
        QCOMPARE(row["nad"].toInt(), 31);
        QCOMPARE(row["status"].toString(), "ok");
        QCOMPARE(row["file"].toString(), QDir(out).absoluteFilePath("MBX-AIO8 31.bin"));
        QFile f(row["file"].toString());
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The file read back must equal module memory byte for byte, completed header included,
        // not the original image.
        QCOMPARE(f.readAll(), QByteArray(reinterpret_cast<const char*>(memory.data()), int(memory.size())));
    }

    // Both send and read-firmware on a shared NAD must end with exit 3 and leave both modules
    // untouched. Splitting NAD 23 (one module) is refused as "nothing to split". Splitting NAD 24
    // must give each module its own NAD.
    void splitDuplicate()
    {
        // Modules that share a NAD are neither written nor read: the user is told to split first.
        WriteHexFile(Path("fw10.hex"), FirmwareImage(256, 10, 3, 0));
        const uint64_t written3 = Bus().Module(3)->blocksWritten, written4 = Bus().Module(4)->blocksWritten;
        const QStringList refused[] = {
            {"send", "--controller", "7", "--module", "24", "--firmware", Path("fw10.hex")},
            {"read-firmware", "--controller", "7", "--module", "24", "--out", Path("dup-back")}};
        for (const QStringList& args : refused) {
            const TRun r = Run(args);
            QVERIFY2(r.exitCode == 3 && r.err.contains("module 24: several modules share this NAD: split them first"),
                     qPrintable(Describe(r)));
        }
        QCOMPARE(Bus().Module(3)->blocksWritten, written3);
        QCOMPARE(Bus().Module(4)->blocksWritten, written4);
        QVERIFY(!Bus().Module(3)->bootLoaderActive && !Bus().Module(4)->bootLoaderActive);

        const TRun single = Run({"--json", "split", "--controller", "7", "--module", "23"});
        QVERIFY2(single.exitCode == 3, qPrintable(Describe(single)));
        QVERIFY(single.err.contains("nothing to split"));

        const TRun r = Run({"--json", "split", "--controller", "7", "--module", "24"});
        // The new NADs are read before the modules are put back under 24, so later slots still see
        // the configured duplicate. Serial 5004 (id 3) and 5005 (id 4) tie each new NAD to its
        // module.
        const uint32_t nad3 = Bus().Module(3)->nad, nad4 = Bus().Module(4)->nad;
        Bus().SetNAD(3, 24);
        Bus().SetNAD(4, 24);
        QVERIFY2(r.exitCode == 0 && r.jsonOk, qPrintable(Describe(r)));
        QVERIFY(nad3 != nad4);
        // The listing is the scan after the split: each module under its own NAD, none shared.
        QVERIFY(ModuleRow(r, 24).isEmpty() || !ModuleRow(r, 24)["duplicate"].toBool());
        for (uint32_t nad : {nad3, nad4}) {
            const QJsonObject m = ModuleRow(r, int(nad));
            QCOMPARE(m["duplicate"].toBool(), false);
            QCOMPARE(m["card_id"].toInt(), 10);
        }
        QCOMPARE(ModuleRow(r, int(nad3))["serial"].toInt(), 5004);
        QCOMPARE(ModuleRow(r, int(nad4))["serial"].toInt(), 5005);
    }

    // Rows come in the order of the --module options (22 before 21). Each module's quality lies in
    // (0, 100] and sets its lamp by the thresholds below. The Ethernet lamp is green only at
    // exactly 100.
    void busQuality()
    {
        const TRun r = Run({"--json", "bus-quality", "--controller", "7", "--module", "22", "--module", "21",
                            "--seconds", "2"});
        QVERIFY2(r.exitCode == 0 && r.jsonOk, qPrintable(Describe(r)));
        const QJsonArray rows = r.json["modules"].toArray();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0]["nad"].toInt(), 22);
        QCOMPARE(rows[0]["module"].toString(), "MBX-TMP12");
        QCOMPARE(rows[1]["nad"].toInt(), 21);
        for (const QJsonValue& row : rows) {
            const double quality = row["quality"].toDouble();
            QVERIFY(quality > 0 && quality <= 100);
            QCOMPARE(row["bus_error"].toBool(), false);
            // The window's lamps: green above 80 %, yellow above 60 %, red otherwise.
            QCOMPARE(row["lamp"].toString(), quality > 80 ? "green" : quality > 60 ? "yellow" : "red");
        }
        QCOMPARE(r.json["ethernet_lamp"].toString(), r.json["ethernet_quality"].toInt() == 100 ? "green" : "red");
        QVERIFY(r.json["can_quality"].toDouble() > 0);
        // An exchange the controller answers without frames still counts as answered, so on this
        // lossless link the Ethernet figure is 100 %; a little room is left for an answer that a
        // loaded machine takes longer than the wait to fetch.
        QVERIFY2(r.json["ethernet_quality"].toInt() >= 90 && r.json["ethernet_quality"].toInt() <= 100,
                 qPrintable(Describe(r)));
        QVERIFY(r.json["ethernet_speed"].toInt() > 0);
        QVERIFY(r.json["error"].isNull());
    }

    // --password-stdin keeps the child waiting on its input, so its /proc cmdline and environ can
    // be read while it runs and before the password is written. Logs beside the executable are
    // removed first, so the check only sees this run's logs.
    void passwordNeverVisible()
    {
        Controller().SetPassword(kPassword);
        const QString dir = QFileInfo(fBin).absolutePath();
        QFile::remove(dir + "/o-bus.log");
        QFile::remove(dir + "/can.log");

        QProcess p;
        Start(p, {"--json", "--debug-logs", "--password-stdin", "--timeout-mbx-detection", "1000", "modules",
                  "--controller", "7"});
        QVERIFY(p.waitForStarted());
        for (const char* what : {"cmdline", "environ"}) {
            QFile f(QString("/proc/%1/%2").arg(p.processId()).arg(what));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY(!f.readAll().contains(kPassword));
        }
        p.write(QByteArray(kPassword) + "\n");
        p.closeWriteChannel();
        const TRun r = Finish(p);
        QVERIFY2(r.exitCode == 0 && r.jsonOk, qPrintable(Describe(r)));
        QVERIFY(!r.json["modules"].toArray().isEmpty());
        QVERIFY(!r.out.contains(kPassword) && !r.err.contains(kPassword));
        for (const char* log : {"/o-bus.log", "/can.log"}) {
            QFile f(dir + log);
            QVERIFY2(f.open(QIODevice::ReadOnly), log);
            const QByteArray text = f.readAll();
            QVERIFY(!text.isEmpty());
            QVERIFY(!text.contains(kPassword));
            // Upper-casing both sides catches the password in a hex dump of either case.
            QVERIFY(!text.toUpper().contains(QByteArray(kPassword).toHex().toUpper()));
        }

        // A saved password serves when none is given; one from standard input takes precedence.
        {
            TSettingsStore store;
            std::string error;
            QVERIFY(store.WritePassword(kPassword, error));
            store.Sync();
        }
        // The first run has no stdin password and must use the saved one. The second gives a wrong
        // one on stdin, which must win over the saved password and fail with exit 2. The password
        // and logs are cleared before the checks.
        const TRun saved = Run({"--json", "--timeout-mbx-detection", "1000", "modules", "--controller", "7"});
        const TRun wrong = Run({"--json", "--password-stdin", "--timeout-mbx-detection", "1000", "modules",
                                "--controller", "7"},
                               "not it\n");
        Controller().SetPassword("");
        TSettingsStore store;
        store.Settings().remove("OBusPass");
        store.Sync();
        QFile::remove(dir + "/o-bus.log");
        QFile::remove(dir + "/can.log");
        QVERIFY2(saved.exitCode == 0 && !saved.json["modules"].toArray().isEmpty(), qPrintable(Describe(saved)));
        QVERIFY2(wrong.exitCode == 2, qPrintable(Describe(wrong)));
    }

    // Twelve rows, one per variable line of kAlcText. Row 1 (Speed, flags 03) must read read_only
    // and user. Row 5, rtc_year, must read system.
    void varsListJson()
    {
        const TRun r = Run({"--json", "vars", "list", "--controller", "7"});
        QVERIFY2(r.exitCode == 0 && r.jsonOk, qPrintable(Describe(r)));
        const QJsonArray rows = r.json["vars"].toArray();
        QCOMPARE(rows.size(), 12);
        QCOMPARE(rows[1].toObject(), (QJsonObject{{"name", "Speed"}, {"type", "int"}, {"address", 2}, {"size", 2},
                                                  {"array", 1}, {"access", "read_only"}, {"visibility", "user"},
                                                  {"description", "Motor speed"}}));
        QCOMPARE(rows[2]["name"].toString(), "Level");
        QCOMPARE(rows[2]["array"].toInt(), 4);
        QCOMPARE(rows[4]["type"].toString(), "real");
        QCOMPARE(rows[5]["visibility"].toString(), "system");
    }

    // Level starts at address 4 with 2-byte words, so Level[2] sits at 4+2*2 = 8. Temperature is a
    // 4-byte real at 16 (0x10), compared as a host float after memcpy.
    void varsWriteReadAndRefuse()
    {
        const TRun w = Run({"--json", "vars", "write", "--controller", "7", "Level[2]=1234", "Temperature=21.5",
                            "Cycles=-7"});
        QVERIFY2(w.exitCode == 0 && w.jsonOk, qPrintable(Describe(w)));
        const QJsonArray written = w.json["vars"].toArray();
        QCOMPARE(written.size(), 3);
        QCOMPARE(written[0].toObject(), (QJsonObject{{"name", "Level[2]"}, {"value", 1234}}));
        QCOMPARE(written[1].toObject(), (QJsonObject{{"name", "Temperature"}, {"value", 21.5}}));
        QCOMPARE(written[2].toObject(), (QJsonObject{{"name", "Cycles"}, {"value", -7}}));
        QCOMPARE(DataWord(4 + 2 * 2), 1234);
        const std::vector<uint8_t> real = Controller().ReadDataMemory(16, 4);
        float f = 0;
        std::memcpy(&f, real.data(), 4);
        QCOMPARE(f, 21.5f);

        // Speed is read-only to the program, so its value 42 is set in the simulator directly.
        // Reading bare "Level" must give element 0, which nothing has written.
        Controller().WriteDataMemory(2, {0x2A, 0x00});
        const TRun r = Run({"--json", "vars", "read", "--controller", "7", "Speed", "Level[2]", "Level"});
        QVERIFY2(r.exitCode == 0 && r.jsonOk, qPrintable(Describe(r)));
        QCOMPARE(r.json["vars"].toArray()[0].toObject()["value"].toInt(), 42);
        QCOMPARE(r.json["vars"].toArray()[1].toObject()["value"].toInt(), 1234);
        QCOMPARE(r.json["vars"].toArray()[2].toObject()["value"].toInt(), 0);

        // One refused item and nothing is written, the acceptable items neither.
        for (const QStringList& items : {QStringList{"Level[1]=5", "Speed=3"}, QStringList{"Level[1]=5", "Nope=1"},
                                         QStringList{"Level[1]=5", "Level[4]=1"}, QStringList{"Level[1]=5", "Running=2"}}) {
            // Each set pairs the acceptable Level[1]=5 with one bad item: a read-only variable, an
            // unknown name, index 4 of a 4-element array, or 2 for a bit. Exit 1 and Level[1] at
            // 4+2*1 = 6 still 0 show the whole write was dropped.
            const TRun refused = Run(QStringList{"vars", "write", "--controller", "7"} + items);
            QVERIFY2(refused.exitCode == 1, qPrintable(Describe(refused)));
            QVERIFY(refused.err.contains("nothing was written"));
            QCOMPARE(DataWord(4 + 2 * 1), 0);
            QCOMPARE(DataWord(2), 42);
        }
    }

    // The reported time must lie within a minute of now and be in the clock variables at 0x20 to
    // 0x2A, with rtc_write_req at 0x2C set to 1. After swapping in a program without them, the run
    // must fail with exit 2. kAlcText is restored before the checks.
    void syncClock()
    {
        const TRun r = Run({"--json", "sync-clock", "--controller", "7"});
        QVERIFY2(r.exitCode == 0 && r.jsonOk, qPrintable(Describe(r)));
        const QDateTime at = QDateTime::fromString(r.json["time"].toString(), Qt::ISODate);
        QVERIFY(at.isValid());
        QVERIFY(qAbs(at.secsTo(QDateTime::currentDateTime())) < 60);
        QCOMPARE(DataWord(0x20), at.date().year());
        QCOMPARE(DataWord(0x22), at.date().month());
        QCOMPARE(DataWord(0x24), at.date().day());
        QCOMPARE(DataWord(0x26), at.time().hour());
        QCOMPARE(DataWord(0x28), at.time().minute());
        QCOMPARE(DataWord(0x2A), at.time().second());
        QCOMPARE(int(Controller().ReadDataMemory(0x2C, 1).at(0)), 1);

        // A program without clock variables takes nothing: that is not a success.
        Controller().NewProgramTransfer(sim::kSimDefaultAlcText);
        const TRun without = Run({"sync-clock", "--controller", "7"});
        Controller().NewProgramTransfer(kAlcText);
        QVERIFY2(without.exitCode == 2, qPrintable(Describe(without)));
        QVERIFY(without.err.contains("no clock variable"));
    }

    // Last: leaves module 26 in its boot loader, as a cancelled transfer does.
    void interruptCancelsTransfer()
    {
        // A 4096-byte image gives module id 5 (NAD 26) a long transfer. The loop waits up to 30 s
        // for the first block so the interrupt lands mid-transfer. The program must still print
        // JSON, exit 5, leave the module in its boot loader and have written fewer than 4096/128 =
        // 32 blocks.
        WriteHexFile(Path("long.hex"), FirmwareImage(4096, 10, 3, 6));
        QProcess p;
        Start(p, {"--json", "send", "--controller", "7", "--module", "26", "--firmware", Path("long.hex")});
        QVERIFY(p.waitForStarted());
        const int64_t end = platform::TickCount() + 30000;
        while (Bus().Module(5)->blocksWritten == 0 && platform::TickCount() < end)
            QTest::qWait(20);
        QVERIFY(Bus().Module(5)->blocksWritten > 0);
        ::kill(pid_t(p.processId()), SIGINT);
        const TRun r = Finish(p, 20000);
        QVERIFY2(r.exitCode == 5 && r.jsonOk, qPrintable(Describe(r)));
        const QJsonObject row = ModuleRow(r, 26);
        QCOMPARE(row["status"].toString(), "cancelled");
        QVERIFY(row["detail"].toString().contains("boot loader"));
        QVERIFY(Bus().Module(5)->bootLoaderActive);
        QVERIFY(Bus().Module(5)->blocksWritten < 4096 / 128);
    }

    // --fast-blocks sends a block's address frame and data frames in one controller exchange; by
    // default every frame has an exchange of its own. The command line takes precedence over the
    // saved setting both ways, and the last switch given counts.
    void fastBlocksOption_data()
    {
        QTest::addColumn<bool>("saved");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("fast");
        QTest::newRow("default pacing") << false << QStringList{} << false;
        QTest::newRow("--fast-blocks") << false << QStringList{"--fast-blocks"} << true;
        QTest::newRow("saved setting") << true << QStringList{} << true;
        QTest::newRow("--no-fast-blocks over the saved setting") << true << QStringList{"--no-fast-blocks"} << false;
        QTest::newRow("the last switch counts") << false << QStringList{"--no-fast-blocks", "--fast-blocks"} << true;
    }
    // The saved switch is written before the run and reset to false before the checks. The largest
    // frames-per-request count then shows the mode: 16 frames (address plus 15 data) with fast
    // blocks, 1 without. Module id 2 (NAD 23) receives the image.
    void fastBlocksOption()
    {
        QFETCH(bool, saved);
        QFETCH(QStringList, options);
        QFETCH(bool, fast);
        SaveSwitch("FastBlockTransfer", saved);
        const std::vector<uint8_t> image = FirmwareImage(256, 50, 3, fast ? 2 : 1);
        WriteHexFile(Path("rs485.hex"), image);
        Controller().ResetCounters();
        const TRun r = Run(options + QStringList{"--json", "send", "--controller", "7", "--module", "23", "--firmware",
                                                 Path("rs485.hex")});
        SaveSwitch("FastBlockTransfer", false);
        QVERIFY2(r.exitCode == 0, qPrintable(Describe(r)));
        const auto counts = Controller().MbxFramesPerRequest();
        QVERIFY(!counts.empty());
        QCOMPARE(counts.rbegin()->first, size_t(fast ? 16 : 1)); // address frame and 15 data frames
        const std::vector<uint8_t> memory = Bus().ReadMemory(2, 0, 256);
        QVERIFY(std::equal(image.begin() + 0x90, image.end(), memory.begin() + 0x90));
    }

    // Both warnings accepted with --yes (old firmware for another card type): the write goes ahead,
    // exit 0, the module runs the image and reports the image's card id and version.
    void warningsAcceptedWithYes()
    {
        // Card 35 and version 2.8 sent to the card-50 module raise both warnings. With --yes it
        // must still succeed, and the module then reports the image's card id and major version.
        const std::vector<uint8_t> image = FirmwareImage(256, 35, 2, 8);
        WriteHexFile(Path("other.hex"), image);
        const TRun r = Run({"--json", "send", "--controller", "7", "--module", "23", "--firmware", Path("other.hex"),
                            "--yes"});
        QVERIFY2(r.exitCode == 0 && r.jsonOk, qPrintable(Describe(r)));
        QVERIFY(r.err.contains("not compatible with bootloader"));
        QVERIFY(r.err.contains("different card id"));
        QCOMPARE(ModuleRow(r, 23)["status"].toString(), "ok");
        const auto state = Bus().Module(2);
        QVERIFY(!state->bootLoaderActive);
        QCOMPARE(int(state->cardId), 35);
        QCOMPARE(int(state->versionMajor), 2);
        const std::vector<uint8_t> memory = Bus().ReadMemory(2, 0, 256);
        QVERIFY(std::equal(image.begin() + 0x90, image.end(), memory.begin() + 0x90));
    }

    // Only switches come as "--no-" forms, and they take no value either way.
    void switchFormsRefused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no- form of a value option") << QStringList{"--no-adapter", "lo", "controllers"};
        QTest::newRow("value for a switch") << QStringList{"--no-fast-blocks=1", "controllers"};
    }
    // Both rows are usage errors: exit 1 with the help hint.
    void switchFormsRefused()
    {
        QFETCH(QStringList, args);
        const TRun r = Run(args);
        QVERIFY2(r.exitCode == 1 && r.err.contains("korvombx --help"), qPrintable(Describe(r)));
    }

    // Saved debug logs are written unless the command line turns them off for the run.
    void debugLogsSwitchedOffForOneRun()
    {
        // The run with --no-debug-logs must create no log despite the saved switch; the next run
        // without it must create one. The switch is reset and the log removed before the checks.
        const QString log = QFileInfo(fBin).absolutePath() + "/o-bus.log";
        QFile::remove(log);
        SaveSwitch("CreateDebugLogs", true);
        const TRun off = Run({"--no-debug-logs", "--json", "controllers"});
        const bool writtenWhenOff = QFile::exists(log);
        const TRun on = Run({"--json", "controllers"});
        SaveSwitch("CreateDebugLogs", false);
        const bool writtenWhenSaved = QFile::exists(log);
        QFile::remove(log);
        QVERIFY2(off.exitCode == 0 && on.exitCode == 0, qPrintable(Describe(off) + "\n" + Describe(on)));
        QVERIFY(!writtenWhenOff);
        QVERIFY(writtenWhenSaved);
    }
};

// Runs the slots in declaration order without a GUI application, which the shared simulator state
// above depends on.
QTEST_GUILESS_MAIN(TestKorvombx)
#include "tst_cli_korvombx.moc"
