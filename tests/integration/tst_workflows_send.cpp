// The send run against virtual modules over loopback UDP: a new NAD with new firmware, a NAD alone,
// the two risk warnings declined, a cancel in the middle of a run, firmware that never starts, and a
// failing firmware transfer that keeps the configuration from being sent.
#include "TestSupport.h"
#include "link/uCommSettings.h"
#include "platform/Platform.h"
#include "sim/SimModules.h"
#include "sim/Simulator.h"
#include "workflows/Workflows.h"

#include <QTemporaryDir>

#include <cstdio>
#include <fstream>
#include <functional>

namespace {

// Records every callback from the workflow in call order so a test can check it afterwards. Each
// warning is answered with confirm. Cancelling is only possible through Progress. onStatus lets a
// test act at one exact status change in the middle of a run.
class TSendUser : public IWorkflowUser {
public:
    std::vector<std::string> messages, warnings, texts;
    std::vector<std::pair<int32_t, TMBXStatus>> statuses;
    bool confirm = true;
    // Once set, every later Progress call asks to cancel. Nothing here resets it.
    bool cancelArmed = false;
    // Runs after the status is recorded, so it can arm a cancel or change the simulated bus before
    // the workflow goes on.
    std::function<void(const TMBXDevice&)> onStatus;
    void ProgressShow(const std::string&, const std::string& Text, bool, bool) override { texts.push_back(Text); }
    // Position and total are ignored; only the Cancel flag written back matters.
    void Progress(uint32_t, uint32_t, bool& Cancel) override
    {
        if (cancelArmed)
            Cancel = true;
    }
    void ProgressHide() override {}
    void RowStatusChanged(const TMBXDevice& Device) override
    {
        statuses.push_back({Device.NAD(), Device.Status()});
        if (onStatus)
            onStatus(Device);
    }
    void ModulesChanged() override {}
    bool ConfirmWarning(const std::string& Text) override
    {
        warnings.push_back(Text);
        return confirm;
    }
    void ShowMessage(const std::string& Text) override { messages.push_back(Text); }
    // Matches the NAD the device had when the status was reported, in any order. A module that
    // restarts under a new NAD is therefore looked up under its old one, as firmwareWithNewNAD
    // does with NAD 10.
    bool Saw(int32_t nad, TMBXStatus status) const
    {
        return std::find(statuses.begin(), statuses.end(), std::make_pair(nad, status)) != statuses.end();
    }
};

// Fills the image with the pattern i*13+5 truncated to a byte (byte 0 is 5, byte 1 is 18, byte 20
// is 265 mod 256 = 9). It then encodes a header at MBXHeaderOffset, so size must reach past that
// header. Header fields not set here keep TMBXHeader's defaults.
std::vector<uint8_t> FirmwareImage(size_t size, uint16_t cardId, uint8_t major, uint8_t minor, uint8_t release,
                                   uint8_t build)
{
    std::vector<uint8_t> img(size);
    for (size_t i = 0; i < size; ++i)
        img[i] = uint8_t(i * 13 + 5);
    TMBXHeader h;
    h.card_id = cardId;
    h.major = major;
    h.minor = minor;
    h.release = release;
    h.build = build;
    EncodeMBXHeader(h, img.data() + MBXHeaderOffset);
    return img;
}

// Writes Intel HEX data records of at most 16 bytes, then the end-of-file record. The record
// address is pos itself as four hex digits. A 300-byte image gives records at 0, 16, …, 288, and
// the last one holds 300-288 = 12 bytes.
void WriteHex(const std::string& path, const std::vector<uint8_t>& img)
{
    std::ofstream out(path, std::ios::binary);
    for (size_t pos = 0; pos < img.size(); pos += 16) {
        const size_t n = std::min<size_t>(16, img.size() - pos);
        // The checksum sum starts with the byte count and both address bytes; record type 00 adds
        // nothing. For pos 288 (0x120) and n 12 this is 12+1+0x20 = 45.
        uint8_t sum = uint8_t(n + (pos >> 8) + (pos & 0xFF));
        char head[16];
        std::snprintf(head, sizeof(head), ":%02X%04X00", unsigned(n), unsigned(pos));
        out << head;
        for (size_t i = 0; i < n; ++i) {
            char b[3];
            std::snprintf(b, sizeof(b), "%02X", img[pos + i]);
            out << b;
            sum = uint8_t(sum + img[pos + i]);
        }
        char cs[4];
        // Negating the byte sum gives its two's complement, so all bytes of the record, checksum
        // included, add up to zero mod 256.
        std::snprintf(cs, sizeof(cs), "%02X", uint8_t(-sum));
        out << cs << "\n";
    }
    out << ":00000001FF\n";
}

// Every SimModuleConfig field other than NAD, card id and serial keeps its default. The tests
// expect such a module to announce version 3.0.0.0.
sim::SimModuleConfig Module(uint32_t nad, uint16_t cardId, uint32_t serial)
{
    sim::SimModuleConfig m;
    m.nad = nad;
    m.cardId = cardId;
    m.serial = serial;
    return m;
}

} // namespace

// Each test builds its own simulator and session through Scanned and gets a fresh temporary folder
// from init. cleanup drops the simulator and calls ResetCommSettings, because the tests assign
// global settings such as TimeoutMBXDetection, MaxRetryMBX and TimeoutMBXSend.
class TestWorkflowSend : public QObject {
    Q_OBJECT

    std::unique_ptr<sim::TSimulator> fSim;
    // Set by the bus factory; the bus itself belongs to the simulator, so the pointer is usable
    // only while fSim lives.
    sim::TSimModuleBus* fBus = nullptr;
    std::unique_ptr<QTemporaryDir> fDir;

    // Starts the simulator and scans its modules into a new session.
    std::unique_ptr<TWorkflowSession> Scanned(TSendUser& user, const std::vector<sim::SimModuleConfig>& modules)
    {
        fSim = std::make_unique<sim::TSimulator>();
        // The factory hands the bus to the simulator but keeps its address, so tests can read
        // module memory and inject faults such as dropped packets or a firmware that never starts.
        fSim->SetModuleBusFactory([this](const std::vector<sim::SimModuleConfig>& m, uint32_t seed) {
            auto bus = std::make_unique<sim::TSimModuleBus>(m, seed);
            fBus = bus.get();
            return bus;
        });
        sim::SimControllerConfig c;
        // The controller NAD must match the ChooseKorvo(5) call below, or the session talks to no
        // controller.
        c.nad = 5;
        c.ip = "127.0.0.2";
        c.modules = modules;
        if (!fSim->AddController(c) || !fSim->Start())
            qFatal("simulator did not start");
        TimeoutMBXDetection = 1000;
        auto s = std::make_unique<TWorkflowSession>(user);
        s->ChooseKorvo(5);
        // qFatal ends the whole process rather than failing one test, since no later check means
        // anything without a scanned module table.
        if (s->ScanMBXDevices() != TRunResult::rrDone || s->Modules().Count() != int(modules.size()))
            qFatal("scan did not find the modules");
        // Clears what the scan reported, so statuses and texts hold only what the send run
        // reports.
        user.statuses.clear();
        user.texts.clear();
        return s;
    }

    std::string Hex(const std::vector<uint8_t>& img)
    {
        // Names the file by a hash of the image bytes: different images get different files, and
        // the same image overwrites its own file.
        const std::string path = fDir->filePath("fw" + QString::number(qHash(QByteArray((const char*)img.data(), int(img.size())))) + ".hex").toStdString();
        WriteHex(path, img);
        return path;
    }

    std::string Ini(const std::string& text)
    {
        // Always the same name, so a second configuration in one test replaces the first.
        const std::string path = fDir->filePath("config.ini").toStdString();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

private slots:
    void initTestCase() { REQUIRE_PRIVATE_NETWORK(); }
    void init() { fDir = std::make_unique<QTemporaryDir>(); }
    void cleanup()
    {
        // The simulator goes first, and fBus is nulled after it because the bus it points to is
        // destroyed with the simulator.
        fSim.reset();
        fBus = nullptr;
        ResetCommSettings();
    }

    // New firmware with a new NAD in its header: the module restarts under the new NAD with the new
    // version; the table follows.
    void firmwareWithNewNAD()
    {
        TSendUser user;
        auto s = Scanned(user, {Module(10, 29, 1001)});
        const std::vector<uint8_t> img = FirmwareImage(300, 29, 4, 1, 2, 3);
        QVERIFY(s->OpenFirmware(Hex(img)));
        TMBXDevice* d = s->Modules()[0];
        d->SetNewNAD(40);
        const platform::TDateTime before = platform::Now();
        QCOMPARE(s->WriteNewNADs({.NewNAD = true, .Firmware = true}), TRunResult::rrDone);
        QVERIFY(user.warnings.empty() && user.messages.empty());
        QCOMPARE(d->NAD(), 40);
        QCOMPARE(d->NewNAD(), 0);
        QCOMPARE(d->Status(), TMBXStatus::isOK);
        QCOMPARE(d->Version(), std::string("4.1.2.3"));
        QCOMPARE(d->CardID(), 29);
        QVERIFY(d->TransferDate() >= before);
        QVERIFY(s->StatusDetail(d).empty());
        // The module reports these states before it restarts, so they are recorded under its old
        // NAD 10.
        QVERIFY(user.Saw(10, TMBXStatus::isSendingFirmware) && user.Saw(10, TMBXStatus::isStartingFirmware));
        QVERIFY(std::find(user.texts.begin(), user.texts.end(), "Sending firmware (module 1 of 1)...") != user.texts.end());

        // Module(0) is an index into the bus's modules, not a NAD.
        const auto state = fBus->Module(0);
        QCOMPARE(state->nad, 40u);
        QVERIFY(!state->bootLoaderActive);
        QCOMPARE(int(state->versionMajor), 4);
        const std::vector<uint8_t> mem = fBus->ReadMemory(0, 0, 300);
        const TMBXHeader written = DecodeMBXHeader(mem.data() + MBXHeaderOffset);
        QCOMPARE(written.serial_number, 1001u);
        // The header stores the NAD times eight: 40 gives 320.
        QCOMPARE(written.network_address, 40u * 8);
        QCOMPARE(written.code_size, uint16_t(300));
        QCOMPARE(written.crc, MBXImageChecksum(img.data(), img.size()));
        QVERIFY(written.transfer_date != 0);
        // The range from MBXHeaderOffset up to MinFirmwareImageSize is left out, because the run
        // writes serial, NAD, size, CRC and date there. Everything before and after must equal the
        // image.
        QVERIFY(std::equal(img.begin(), img.begin() + MBXHeaderOffset, mem.begin()));
        QVERIFY(std::equal(img.begin() + MinFirmwareImageSize, img.end(), mem.begin() + MinFirmwareImageSize));
        // The loaded image itself is never changed by a run.
        TMBXHeader loaded;
        // The serial and NAD are still zero in the loaded image, so the run writes its per-module
        // header into a separate copy.
        ReadMBXHeader(s->Firmware(), loaded);
        QCOMPARE(loaded.serial_number, 0u);
        QCOMPARE(loaded.network_address, 0u);
    }

    // Only a new NAD: one 4-byte write at 96, the module restarts under it.
    void newNADOnly()
    {
        TSendUser user;
        auto s = Scanned(user, {Module(10, 29, 1001)});
        TMBXDevice* d = s->Modules()[0];
        d->SetNewNAD(41);
        QCOMPARE(s->WriteNewNADs({.NewNAD = true}), TRunResult::rrDone);
        QCOMPARE(d->NAD(), 41);
        QCOMPARE(d->Status(), TMBXStatus::isOK);
        QCOMPARE(d->Version(), std::string("3.0.0.0"));
        QVERIFY(user.Saw(10, TMBXStatus::isWritingNewNAD));
        QCOMPARE(fBus->Module(0)->nad, 41u);
        // Exactly one block written: the four NAD bytes at 0x60, holding 41*8 = 328 big-endian.
        QCOMPARE(fBus->Module(0)->blocksWritten, uint64_t(1));
        const std::vector<uint8_t> field = fBus->ReadMemory(0, 0x60, 4);
        QCOMPARE(GetBE32(field.data()), 41u * 8);
    }

    // A warning declined: old firmware stops the run before anything; a card id mismatch stops it at
    // that module, which is left in its boot loader with nothing written.
    void warningDeclined_data()
    {
        QTest::addColumn<int>("fwCard");
        QTest::addColumn<int>("fwMajor");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<bool>("moduleInBootLoader");
        QTest::addColumn<int>("status");
        // A card id mismatch is only found at the module: it is left in its boot loader, marked
        // cancelled.
        QTest::newRow("card id differs") << 35 << 3 << QString(wftext::CardIdWarning) << true
                                         << int(TMBXStatus::isCancelled);
        // Old firmware is refused before any module is touched, so module 0 keeps the OK status it
        // had after the scan.
        QTest::newRow("firmware major 2") << 29 << 2 << QString(wftext::OldFirmwareWarning) << false
                                          << int(TMBXStatus::isOK);
    }
    void warningDeclined()
    {
        QFETCH(int, fwCard);
        QFETCH(int, fwMajor);
        QFETCH(QString, warning);
        QFETCH(bool, moduleInBootLoader);
        QFETCH(int, status);
        TSendUser user;
        user.confirm = false;
        auto s = Scanned(user, {Module(10, 29, 1001), Module(11, 29, 1002)});
        QVERIFY(s->OpenFirmware(Hex(FirmwareImage(200, uint16_t(fwCard), uint8_t(fwMajor), 0, 0, 0))));
        // Both modules take part, so the second one shows that the run stopped at the first.
        s->CheckAllModules(true);
        s->Modules()[0]->SetNewNAD(50);
        QCOMPARE(s->WriteNewNADs({.NewNAD = true, .Firmware = true}), TRunResult::rrCancelled);
        QCOMPARE(user.warnings, std::vector<std::string>{warning.toStdString()});
        QCOMPARE(int(s->Modules()[0]->Status()), status);
        QCOMPARE(s->Modules()[0]->NAD(), 10);
        QCOMPARE(s->Modules()[0]->NewNAD(), 0); // the command clears new NADs in any case
        QCOMPARE(fBus->Module(0)->bootLoaderActive, moduleInBootLoader);
        QCOMPARE(fBus->Module(0)->blocksWritten, uint64_t(0));
        QVERIFY(!fBus->Module(1)->bootLoaderActive); // the run ended before the second module
        QVERIFY(s->Modules()[1]->Status() != TMBXStatus::isCancelled);
    }

    // Cancel while the second of three modules receives its firmware.
    void cancelSecondOfThree()
    {
        TSendUser user;
        auto s = Scanned(user, {Module(10, 29, 1001), Module(11, 29, 1002), Module(12, 29, 1003)});
        QVERIFY(s->OpenFirmware(Hex(FirmwareImage(300, 29, 4, 0, 0, 0))));
        QCOMPARE(s->CheckedCount(), 3);
        // Arms the cancel when module 11 starts receiving; the next Progress call then asks to
        // stop.
        user.onStatus = [&](const TMBXDevice& d) {
            if (d.NAD() == 11 && d.Status() == TMBXStatus::isSendingFirmware)
                user.cancelArmed = true;
        };
        QCOMPARE(s->WriteNewNADs({.Firmware = true}), TRunResult::rrCancelled);
        QCOMPARE(s->Modules()[0]->Status(), TMBXStatus::isOK);
        QCOMPARE(s->Modules()[1]->Status(), TMBXStatus::isCancelled);
        // The third module's status is never set by the run, so it keeps isEmpty.
        QCOMPARE(s->Modules()[2]->Status(), TMBXStatus::isEmpty);
        QVERIFY(s->StatusDetail(s->Modules()[1]).find("cancelled") != std::string::npos);
        QCOMPARE(int(fBus->Module(0)->versionMajor), 4);
        QVERIFY(fBus->Module(1)->bootLoaderActive);
        QVERIFY(!fBus->Module(2)->bootLoaderActive);
        QCOMPARE(fBus->Module(2)->blocksWritten, uint64_t(0));
        // After a cancel the session leaves the connection closed.
        QVERIFY(!s->MBXComm().Connected());
    }

    // The module keeps its boot loader after the write: "no firmware", never "ok".
    void firmwareNeverStarts()
    {
        TSendUser user;
        auto s = Scanned(user, {Module(10, 29, 1001)});
        QVERIFY(s->OpenFirmware(Hex(FirmwareImage(200, 29, 4, 0, 0, 0))));
        // Keeps module 0 in its boot loader after the write, so the run must report no firmware
        // rather than OK.
        fBus->SetNeverStarts(0, true);
        QCOMPARE(s->WriteNewNADs({.Firmware = true}), TRunResult::rrFailed);
        const TMBXDevice* d = s->Modules()[0];
        QCOMPARE(d->Status(), TMBXStatus::isNoFirmware);
        QCOMPARE(s->ModuleStatusText(*d), std::string("no firmware"));
        QVERIFY2(s->StatusDetail(d).find("module NAD 10: the firmware did not start") == 0, s->StatusDetail(d).c_str());
        QCOMPARE(d->Version(), std::string("3.0.0.0")); // the table keeps what the module announced
        QVERIFY(fBus->Module(0)->bootLoaderActive);
    }

    // The firmware transfer fails (the module stops answering): the configuration is not sent and
    // the row ends with an error status naming the stage.
    void firmwareFailsConfigurationSkipped()
    {
        // One try with a 200 ms time-out makes the transfer fail quickly; cleanup puts the
        // settings back.
        MaxRetryMBX = 1;
        TimeoutMBXSend = 200;
        TSendUser user;
        sim::SimModuleConfig m = Module(10, 29, 1001);
        const std::string original = "original=1";
        m.config.assign(original.begin(), original.end());
        auto s = Scanned(user, {m});
        QVERIFY(s->OpenFirmware(Hex(FirmwareImage(300, 29, 4, 0, 0, 0))));
        QVERIFY(s->OpenConfiguration(Ini(std::string(300, 'n'))));
        QVERIFY(s->Checked(s->Modules()[0]));
        // Drops every packet while the firmware is sent and lets them through again from the start
        // stage. That is why either isError or isNoFirmware is accepted below.
        user.onStatus = [&](const TMBXDevice& d) {
            if (d.Status() == TMBXStatus::isSendingFirmware)
                fBus->SetDropPercent(0, 100);
            if (d.Status() == TMBXStatus::isStartingFirmware)
                fBus->SetDropPercent(0, 0);
        };
        QCOMPARE(s->WriteNewNADs({.Firmware = true, .Configuration = true}), TRunResult::rrFailed);
        const TMBXDevice* d = s->Modules()[0];
        QVERIFY(d->Status() == TMBXStatus::isError || d->Status() == TMBXStatus::isNoFirmware);
        QVERIFY(!user.Saw(10, TMBXStatus::isOK));
        const std::string detail = s->StatusDetail(d);
        QVERIFY2(detail.find("firmware transfer failed") != std::string::npos &&
                     detail.find("configuration not sent") != std::string::npos,
                 detail.c_str());
        // Reads the 10 bytes of "original=1" plus one more. The text must be unchanged and the
        // byte after it still zero, which shows none of the 300 'n' bytes were written.
        const std::vector<uint8_t> config = fBus->ReadMemory(0, 0xC000, uint32_t(original.size() + 1));
        QCOMPARE(std::string(config.begin(), config.end() - 1), original);
        QCOMPARE(int(config.back()), 0);
    }
};

// Runs the tests without a GUI application object; the moc include below is needed because
// Q_OBJECT is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestWorkflowSend)
#include "tst_workflows_send.moc"
