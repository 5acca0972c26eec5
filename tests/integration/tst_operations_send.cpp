// The send run against virtual modules over loopback UDP: a new NAD with new firmware, a NAD alone,
// a configuration written and read back, the two risk warnings declined, a cancel in the middle of a
// run, firmware that never starts, and a failing firmware transfer that keeps the configuration from
// being sent.
#include "Fixtures.h"
#include "TestSupport.h"
#include "link/uCommSettings.h"
#include "platform/Platform.h"
#include "sim/SimModules.h"
#include "sim/Simulator.h"
#include "stores/History.h"
#include "operations/Operations.h"
#include "presentation/RunTexts.h"
#include "session/WorkflowSession.h"
#include "operations/Operations.h"
#include "operations/RunSteps.h"

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>

namespace {

using namespace testsupport;

// Warnings are accepted unless a test says otherwise.
struct TSendUser : TRecordingUser {
    TSendUser() { confirm = true; }
};

sim::SimModuleConfig Module(uint32_t nad, uint16_t cardId, uint32_t serial) { return SimModule(nad, cardId, serial); }
void WriteHex(const std::string& path, const std::vector<uint8_t>& img) { WriteHexFile(path, img); }

// The frames of one code that a module heard from the PC.
int FramesHeard(const std::vector<sim::TSimWireEntry>& Trace, uint8_t Code)
{
    return int(std::count_if(Trace.begin(), Trace.end(), [&](const sim::TSimWireEntry& e) {
        return e.direction == sim::TSimWireDirection::FromPC && sim::SimFrameCode(e.frame.id) == Code;
    }));
}





} // namespace

// Keeps the records a run makes, by key.
struct TRecorder : IServiceRecorder {
    std::map<int64_t, THistoryRecord> begun, ended;
    int64_t BeginModule(const THistoryRecord& Record) override
    {
        const int64_t key = int64_t(begun.size()) + 1;
        begun[key] = Record;
        return key;
    }
    void EndModule(int64_t Key, const THistoryRecord& Record) override { ended[Key] = Record; }
};

class TestWorkflowSend : public QObject {
    Q_OBJECT

    TSimRig fRig;
    sim::TSimModuleBus* fBus = nullptr;
    std::unique_ptr<QTemporaryDir> fDir;

    // Starts the simulator and scans its modules into a new session.
    std::unique_ptr<TWorkflowSession> Scanned(TSendUser& user, const std::vector<sim::SimModuleConfig>& modules,
                                              const TCommSettings& settings = {})
    {
        auto s = fRig.Scanned(user, modules, settings);
        fBus = fRig.bus;
        if (!s)
            qFatal("the simulator did not start or the scan did not find the modules");
        user.statuses.clear();
        user.progressTexts.clear();
        return s;
    }

    std::string Hex(const std::vector<uint8_t>& img)
    {
        const std::string path = fDir->filePath("fw" + QString::number(qHash(QByteArray((const char*)img.data(), int(img.size())))) + ".hex").toStdString();
        WriteHex(path, img);
        return path;
    }

    std::string Ini(const std::string& text)
    {
        const std::string path = fDir->filePath("config.ini").toStdString();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

private slots:
    void initTestCase() { REQUIRE_PRIVATE_NETWORK(); }
    void init() { fDir = std::make_unique<QTemporaryDir>(); }
    void cleanup()
    {
        fRig.Stop();
        fBus = nullptr;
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
        QCOMPARE(WriteNewNADs(*s, {.NewNAD = true, .Firmware = true}), TRunResult::rrDone);
        QVERIFY(user.warnings.empty() && user.messages.empty());
        QCOMPARE(d->NAD(), 40);
        QCOMPARE(d->NewNAD(), 0);
        QCOMPARE(d->Status(), TMBXStatus::isOK);
        QCOMPARE(d->Version(), std::string("4.1.2.3"));
        QCOMPARE(d->CardID(), 29);
        QVERIFY(d->TransferDate() >= before);
        QVERIFY(s->StatusDetail(d).empty());
        QVERIFY(user.Saw(10, TMBXStatus::isSendingFirmware) && user.Saw(10, TMBXStatus::isStartingFirmware));
        QVERIFY(std::find(user.progressTexts.begin(), user.progressTexts.end(), "Sending firmware (module 1 of 1)...") != user.progressTexts.end());

        const auto state = fBus->Module(0);
        QCOMPARE(state->nad, 40u);
        QVERIFY(!state->bootLoaderActive);
        QCOMPARE(int(state->versionMajor), 4);
        const std::vector<uint8_t> mem = fBus->ReadMemory(0, 0, 300);
        const TMBXHeader written = DecodeMBXHeader(mem.data() + MBXHeaderOffset);
        QCOMPARE(written.serial_number, 1001u);
        QCOMPARE(written.network_address, 40u * 8);
        QCOMPARE(written.code_size, uint16_t(300));
        QCOMPARE(written.crc, MBXImageChecksum(img.data(), img.size()));
        QVERIFY(written.transfer_date != 0);
        QVERIFY(std::equal(img.begin(), img.begin() + MBXHeaderOffset, mem.begin()));
        QVERIFY(std::equal(img.begin() + MinFirmwareImageSize, img.end(), mem.begin() + MinFirmwareImageSize));
        // The loaded image itself is never changed by a run.
        TMBXHeader loaded;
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
        QCOMPARE(WriteNewNADs(*s, {.NewNAD = true}), TRunResult::rrDone);
        QCOMPARE(d->NAD(), 41);
        QCOMPARE(d->Status(), TMBXStatus::isOK);
        QCOMPARE(d->Version(), std::string("3.0.0.0"));
        QVERIFY(user.Saw(10, TMBXStatus::isWritingNewNAD));
        QCOMPARE(fBus->Module(0)->nad, 41u);
        QCOMPARE(fBus->Module(0)->blocksWritten, uint64_t(1));
        const std::vector<uint8_t> field = fBus->ReadMemory(0, 0x60, 4);
        QCOMPARE(GetBE32(field.data()), 41u * 8);
    }

    // 1000 bytes of configuration arrive as 1001 at 0xC000 (the closing zero), in eight blocks of
    // which the last holds 105 bytes; reading the configuration back gives the same 1000 bytes.
    void configurationWrittenAndReadBack()
    {
        TSendUser user;
        auto s = Scanned(user, {Module(10, 29, 1001)});
        std::string text;
        for (int i = 0; text.size() < 1000; ++i)
            text += "key" + std::to_string(i) + "=" + std::to_string(i * 7) + "\n";
        text.resize(1000);
        QVERIFY(s->OpenConfiguration(Ini(text)));
        QCOMPARE(WriteNewNADs(*s, {.Configuration = true}), TRunResult::rrDone);
        QCOMPARE(s->Modules()[0]->Status(), TMBXStatus::isOK);

        std::vector<uint8_t> expected(text.begin(), text.end());
        expected.push_back(0);
        QCOMPARE(fBus->ReadMemory(0, 0xC000, 1001), expected);
        const auto layouts = fBus->BlockLayouts(0);
        QCOMPARE(layouts.size(), size_t(8));
        for (size_t i = 0; i < layouts.size(); ++i) {
            QVERIFY(layouts[i].stored);
            QCOMPARE(layouts[i].address, uint16_t(0xC000 + 128 * i));
        }
        std::vector<uint8_t> last(13, 8);
        last.push_back(1);
        QCOMPARE(layouts.back().frameLengths, last); // 105 bytes
        QCOMPARE(fBus->Module(0)->layoutErrors, uint64_t(0));

        QTemporaryDir out;
        QCOMPARE(ReadConfiguration(*s, out.path().toStdString()), TRunResult::rrDone);
        const QStringList files = QDir(out.path()).entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        std::ifstream in(QDir(out.path()).filePath(files[0]).toStdString(), std::ios::binary);
        const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        QCOMPARE(back, text);
    }

    // A warning declined sends nothing: old firmware stops the run before anything; a card id
    // mismatch is asked before the module's boot loader is started (one module at a time too), so
    // the module keeps running its firmware, and the run ends there.
    void warningDeclined_data()
    {
        QTest::addColumn<int>("fwCard");
        QTest::addColumn<int>("fwMajor");
        QTest::addColumn<int>("parallel");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
        // The warning's own text first and exact, then the module and the two cards.
        const QString cardWarning = QString(wftext::CardIdWarning) + "\r\n\r\nModule NAD 10: card " +
                                    QString::fromStdString(CardIdToName(29)) + "; the firmware is for " +
                                    QString::fromStdString(CardIdToName(35)) + ".";
        QTest::newRow("card id differs, one at a time")
            << 35 << 3 << 1 << cardWarning << int(TMBXStatus::isCancelled) << "card id warning declined; nothing sent";
        QTest::newRow("card id differs, two at once")
            << 35 << 3 << 2 << cardWarning << int(TMBXStatus::isCancelled) << "card id warning declined; nothing sent";
        QTest::newRow("firmware major 2") << 29 << 2 << 1 << QString(wftext::OldFirmwareWarning)
                                          << int(TMBXStatus::isOK) << QString();
    }
    void warningDeclined()
    {
        QFETCH(int, fwCard);
        QFETCH(int, fwMajor);
        QFETCH(int, parallel);
        QFETCH(QString, warning);
        QFETCH(int, status);
        QFETCH(QString, reason);
        TSendUser user;
        user.confirm = false;
        auto s = Scanned(user, {Module(10, 29, 1001), Module(11, 29, 1002)});
        QVERIFY(s->OpenFirmware(Hex(FirmwareImage(200, uint16_t(fwCard), uint8_t(fwMajor), 0, 0, 0))));
        s->CheckAllModules(true);
        s->SetParallelSends(parallel);
        s->Modules()[0]->SetNewNAD(50);
        fBus->SetWireTraceEnabled(true);
        QCOMPARE(WriteNewNADs(*s, {.NewNAD = true, .Firmware = true}), TRunResult::rrCancelled);
        QCOMPARE(user.warnings, std::vector<std::string>{warning.toStdString()});
        QCOMPARE(int(s->Modules()[0]->Status()), status);
        QCOMPARE(QString::fromStdString(s->StatusReason(s->Modules()[0])), reason);
        QCOMPARE(s->Modules()[0]->NAD(), 10);
        QCOMPARE(s->Modules()[0]->NewNAD(), 0); // the command clears new NADs in any case
        for (int i = 0; i < 2; ++i) {
            QVERIFY(!fBus->Module(i)->bootLoaderActive);
            QCOMPARE(FramesHeard(fBus->WireTrace(i), sim::mbxcode::StartBoot), 0);
            QCOMPARE(fBus->Module(i)->blocksWritten, uint64_t(0));
        }
        QVERIFY(s->Modules()[1]->Status() != TMBXStatus::isCancelled);
    }

    // A warning accepted: the write goes ahead. A card id that differs is asked once for that
    // module, which then gets its second StartBoot and the image; the row takes card id and version
    // from the image. Old firmware is asked once for the run and written to every module.
    void warningAccepted_data()
    {
        QTest::addColumn<int>("fwCard");
        QTest::addColumn<int>("fwMajor");
        QTest::addColumn<QString>("warning");
        QTest::newRow("card id differs") << 35 << 3 << QString(wftext::CardIdWarning);
        QTest::newRow("firmware major 2") << 29 << 2 << QString(wftext::OldFirmwareWarning);
    }
    void warningAccepted()
    {
        QFETCH(int, fwCard);
        QFETCH(int, fwMajor);
        QFETCH(QString, warning);
        TSendUser user;
        auto s = Scanned(user, {Module(10, 29, 1001), Module(11, uint16_t(fwCard), 1002)});
        const std::vector<uint8_t> img = FirmwareImage(300, uint16_t(fwCard), uint8_t(fwMajor), 7, 0, 5);
        QVERIFY(s->OpenFirmware(Hex(img)));
        s->CheckAllModules(true);
        // The card id warning names the module and both cards after its own text.
        const std::string expected = warning == wftext::CardIdWarning ? CardIdWarningText(*s->Modules()[0], fwCard)
                                                                      : warning.toStdString();
        fBus->SetWireTraceEnabled(true);
        QCOMPARE(WriteNewNADs(*s, {.Firmware = true}), TRunResult::rrDone);
        QCOMPARE(user.warnings, std::vector<std::string>{expected});
        const std::string version = std::to_string(fwMajor) + ".7.0.5";
        for (int i = 0; i < 2; ++i) {
            const TMBXDevice* d = s->Modules()[i];
            QCOMPARE(d->Status(), TMBXStatus::isOK);
            QCOMPARE(d->CardID(), fwCard);
            QCOMPARE(d->Version(), version);
            QCOMPARE(FramesHeard(fBus->WireTrace(i), sim::mbxcode::StartBoot), 2);
            QCOMPARE(int(fBus->Module(i)->cardId), fwCard);
            const std::vector<uint8_t> mem = fBus->ReadMemory(i, 0, 300);
            QVERIFY(std::equal(img.begin() + MinFirmwareImageSize, img.end(), mem.begin() + MinFirmwareImageSize));
        }
    }

    // The other combinations that end well: firmware and configuration in one run (the firmware
    // first, the configuration after it, one boot loader visit); configuration and a new NAD (the
    // configuration, then the NAD field, and the module restarts under the new NAD).
    void combinationsSucceed_data()
    {
        QTest::addColumn<bool>("firmware");
        QTest::addColumn<bool>("newNAD");
        QTest::newRow("firmware and configuration") << true << false;
        QTest::newRow("configuration and new NAD") << false << true;
    }
    void combinationsSucceed()
    {
        QFETCH(bool, firmware);
        QFETCH(bool, newNAD);
        TSendUser user;
        auto s = Scanned(user, {Module(10, 29, 1001)});
        const std::vector<uint8_t> img = FirmwareImage(300, 29, 4, 3, 0, 0);
        if (firmware)
            QVERIFY(s->OpenFirmware(Hex(img)));
        const std::string text = "[Module]\nRate=250\n";
        QVERIFY(s->OpenConfiguration(Ini(text)));
        TMBXDevice* d = s->Modules()[0];
        if (newNAD)
            d->SetNewNAD(44);
        fBus->SetWireTraceEnabled(true);
        QCOMPARE(WriteNewNADs(*s, {.NewNAD = newNAD, .Firmware = firmware, .Configuration = true}), TRunResult::rrDone);
        const int nad = newNAD ? 44 : 10;
        QCOMPARE(d->Status(), TMBXStatus::isOK);
        QCOMPARE(d->NAD(), nad);
        QCOMPARE(d->Version(), std::string(firmware ? "4.3.0.0" : "3.0.0.0"));
        QCOMPARE(fBus->Module(0)->nad, uint32_t(nad));
        QVERIFY(!fBus->Module(0)->bootLoaderActive);
        std::vector<uint8_t> expected(text.begin(), text.end());
        expected.push_back(0);
        QCOMPARE(fBus->ReadMemory(0, 0xC000, uint32_t(expected.size())), expected);
        QCOMPARE(GetBE32(fBus->ReadMemory(0, 0x60, 4).data()), uint32_t(nad) * 8);
        if (firmware) {
            const std::vector<uint8_t> mem = fBus->ReadMemory(0, 0, 300);
            QVERIFY(std::equal(img.begin() + MinFirmwareImageSize, img.end(), mem.begin() + MinFirmwareImageSize));
        }
        // Firmware: 3 blocks; configuration: 1; new NAD alone: 1. One visit to the boot loader.
        QCOMPARE(fBus->Module(0)->blocksWritten, uint64_t(firmware ? 4 : 2));
        QCOMPARE(FramesHeard(fBus->WireTrace(0), sim::mbxcode::ExitBoot), 1);
        QVERIFY(user.Saw(10, TMBXStatus::isSendingConfiguration));
        QCOMPARE(user.Saw(10, TMBXStatus::isWritingNewNAD), newNAD);
    }

    // Cancel while the firmware starts: the start wait writes nothing and runs to its end, so the
    // row follows the module to its new NAD; the run starts no further module.
    void cancelWhileFirmwareStarts()
    {
        TSendUser user;
        auto s = Scanned(user, {Module(10, 29, 1001), Module(11, 29, 1002)});
        TMBXDevice* d = s->Modules()[0];
        s->CheckAllModules(true);
        d->SetNewNAD(33);
        s->Modules()[1]->SetNewNAD(34);
        user.onStatus = [&](const TMBXDevice& m) {
            if (m.Status() == TMBXStatus::isStartingFirmware)
                user.cancelArmed = true;
        };
        QCOMPARE(WriteNewNADs(*s, {.NewNAD = true}), TRunResult::rrCancelled);
        QCOMPARE(d->Status(), TMBXStatus::isOK);
        QCOMPARE(d->NAD(), 33);
        QCOMPARE(fBus->Module(0)->nad, 33u);
        QVERIFY(!fBus->Module(0)->bootLoaderActive);
        // Not reached: the row keeps what the scan found and says why.
        QCOMPARE(s->Modules()[1]->Status(), TMBXStatus::isOK);
        QCOMPARE(s->StatusReason(s->Modules()[1]), std::string(wftext::NotReached));
        QCOMPARE(fBus->Module(1)->writeRequests, uint64_t(0));
        QCOMPARE(fBus->Module(1)->nad, 11u);
    }

    // An ExitBoot lost on its way: the module still announces its boot loader a second later and
    // gets ExitBoot again, then starts. One that never starts gets it again too, and stays
    // "no firmware".
    void exitBootSentAgain_data()
    {
        QTest::addColumn<int>("parallel");
        QTest::newRow("one at a time") << 1;
        QTest::newRow("at once") << 2;
    }
    void exitBootSentAgain()
    {
        QFETCH(int, parallel);
        TSendUser user;
        auto s = Scanned(user, {Module(10, 29, 1001), Module(11, 29, 1002)});
        s->CheckAllModules(true);
        s->SetParallelSends(parallel);
        s->Modules()[0]->SetNewNAD(30);
        s->Modules()[1]->SetNewNAD(31);
        sim::SimModuleFaults lost;
        lost.lostExitBoots = 1;
        QVERIFY(fBus->SetModuleFaults(0, lost));
        fBus->SetNeverStarts(1, true);
        fBus->SetWireTraceEnabled(true);
        QCOMPARE(WriteNewNADs(*s, {.NewNAD = true}), TRunResult::rrFailed);
        QCOMPARE(s->Modules()[0]->Status(), TMBXStatus::isOK);
        QCOMPARE(s->Modules()[0]->NAD(), 30);
        QCOMPARE(fBus->Module(0)->nad, 30u);
        QCOMPARE(FramesHeard(fBus->WireTrace(0), sim::mbxcode::ExitBoot), 2);
        QCOMPARE(s->Modules()[1]->Status(), TMBXStatus::isNoFirmware);
        QVERIFY(fBus->Module(1)->bootLoaderActive);
        const int repeats = FramesHeard(fBus->WireTrace(1), sim::mbxcode::ExitBoot);
        QVERIFY2(repeats >= 3 && repeats <= 6, QByteArray::number(repeats)); // about one a second for 5 s
    }

    // Cancel while the second of three modules receives its firmware.
    void cancelSecondOfThree()
    {
        TSendUser user;
        auto s = Scanned(user, {Module(10, 29, 1001), Module(11, 29, 1002), Module(12, 29, 1003)});
        QVERIFY(s->OpenFirmware(Hex(FirmwareImage(300, 29, 4, 0, 0, 0))));
        QCOMPARE(s->CheckedCount(), 3);
        user.onStatus = [&](const TMBXDevice& d) {
            if (d.NAD() == 11 && d.Status() == TMBXStatus::isSendingFirmware)
                user.cancelArmed = true;
        };
        QCOMPARE(WriteNewNADs(*s, {.Firmware = true}), TRunResult::rrCancelled);
        QCOMPARE(s->Modules()[0]->Status(), TMBXStatus::isOK);
        QCOMPARE(s->Modules()[1]->Status(), TMBXStatus::isCancelled);
        QCOMPARE(s->Modules()[2]->Status(), TMBXStatus::isOK); // not reached: as the scan found it
        QVERIFY2(RunSummary(*s).find("\nNAD 12, not reached (still ok)\n    Left to do: send again.") !=
                     std::string::npos,
                 RunSummary(*s).c_str());
        // Cancel was pressed as its transfer began: not one block went in.
        QCOMPARE(s->StatusDetail(s->Modules()[1]),
                 std::string("module NAD 11: firmware transfer cancelled; nothing written; the module waits in its boot loader"));
        QCOMPARE(int(fBus->Module(0)->versionMajor), 4);
        QVERIFY(fBus->Module(1)->bootLoaderActive);
        QCOMPARE(fBus->Module(1)->writeRequests, uint64_t(0));
        QVERIFY(!fBus->Module(2)->bootLoaderActive);
        QCOMPARE(fBus->Module(2)->blocksWritten, uint64_t(0));
        QVERIFY(!s->MBXComm().Connected());
    }

    // A run clears only the statuses of the rows it writes; the rows it leaves keep theirs. Its
    // summary lists every module that did not end "ok" with the recorded reason and what is left to
    // do, and names the module the cancel left in its boot loader.
    void statusesLastAndTheSummary()
    {
        TSendUser user;
        auto s = Scanned(user, {Module(10, 29, 1001), Module(11, 29, 1002), Module(12, 29, 1003), Module(13, 29, 1004),
                                Module(14, 35, 1005)});
        TMBXDevice* dup = s->Modules()[3];
        TMBXDevice* other = s->Modules()[4];
        dup->SetDuplicate(true); // as a scan judges two modules under one NAD
        dup->SetStatus(TMBXStatus::isDuplicate);
        QVERIFY(s->OpenFirmware(Hex(FirmwareImage(300, 29, 4, 0, 0, 0))));
        QVERIFY(!s->Checked(dup) && s->Disabled(dup) && !s->Checked(other));
        fBus->SetNeverStarts(1, true);
        user.onStatus = [&](const TMBXDevice& d) {
            if (d.NAD() == 12 && d.Status() == TMBXStatus::isSendingFirmware)
                user.cancelArmed = true;
        };
        QCOMPARE(WriteNewNADs(*s, {.Firmware = true}), TRunResult::rrCancelled);
        QCOMPARE(s->Modules()[0]->Status(), TMBXStatus::isOK);
        QCOMPARE(s->Modules()[1]->Status(), TMBXStatus::isNoFirmware);
        QCOMPARE(s->Modules()[2]->Status(), TMBXStatus::isCancelled);
        QCOMPARE(dup->Status(), TMBXStatus::isDuplicate);
        QCOMPARE(other->Status(), TMBXStatus::isOK);
        QVERIFY(!user.Saw(13, TMBXStatus::isEmpty) && !user.Saw(14, TMBXStatus::isEmpty));

        const std::string summary = RunSummary(*s);
        const std::string reason11 = s->StatusReason(s->Modules()[1]);
        QVERIFY2(reason11.find("the firmware did not start") == 0, reason11.c_str());
        // A firmware that does not start points to the image and leaves the module in its boot loader.
        QVERIFY2(reason11.find("check the image's checksum; the module waits in its boot loader") != std::string::npos,
                 reason11.c_str());
        QVERIFY2(summary.find("Send: 1 of 3 modules ok.\n\nNAD 11, no firmware: " + reason11 +
                              "\n    Module NAD 11 waits in its boot loader: once that is checked, send again."
                              "\nNAD 12, cancelled: ") == 0,
                 summary.c_str());
        QVERIFY2(summary.find("\n    Module NAD 12 waits in its boot loader: send again, or scan.") != std::string::npos,
                 summary.c_str());
        QVERIFY2(summary.find("NAD 13") == std::string::npos && summary.find("NAD 14") == std::string::npos,
                 summary.c_str());
        QVERIFY(fBus->Module(2)->bootLoaderActive);
    }

    // The module keeps its boot loader after the write: "no firmware", never "ok".
    void firmwareNeverStarts()
    {
        TSendUser user;
        auto s = Scanned(user, {Module(10, 29, 1001)});
        QVERIFY(s->OpenFirmware(Hex(FirmwareImage(200, 29, 4, 0, 0, 0))));
        fBus->SetNeverStarts(0, true);
        QCOMPARE(WriteNewNADs(*s, {.Firmware = true}), TRunResult::rrFailed);
        const TMBXDevice* d = s->Modules()[0];
        QCOMPARE(d->Status(), TMBXStatus::isNoFirmware);
        QCOMPARE(s->ModuleStatusText(*d), std::string("no firmware"));
        QVERIFY2(s->StatusDetail(d).find("module NAD 10: the firmware did not start") == 0, s->StatusDetail(d).c_str());
        QCOMPARE(d->Version(), std::string("3.0.0.0")); // the table keeps what the module announced
        QVERIFY(fBus->Module(0)->bootLoaderActive);
    }

    // A module whose card information did not answer during the scan: its serial is asked for once
    // more before its boot loader is started. An answer gives the header the module's own serial;
    // no answer leaves the module untouched, never written with serial 0.
    void unknownSerial_data()
    {
        QTest::addColumn<int>("silentAfterScan");
        QTest::addColumn<int>("parallel");
        QTest::addColumn<bool>("written");
        QTest::newRow("answers when asked again") << 0 << 1 << true;
        QTest::newRow("never answers") << -1 << 1 << false;
        QTest::newRow("never answers, two at once") << -1 << 2 << false;
    }
    void unknownSerial()
    {
        QFETCH(int, silentAfterScan);
        QFETCH(int, parallel);
        QFETCH(bool, written);
        TSendUser user;
        auto s = Scanned(user, {Module(10, 29, 1001), Module(11, 29, 50104)});
        sim::SimModuleFaults silent;
        silent.silentInfos = wfdetail::CardInfoAttempts; // the scan's requests go unanswered
        QVERIFY(fBus->SetModuleFaults(1, silent));
        QCOMPARE(ScanMBXDevices(*s), TRunResult::rrDone);
        TMBXDevice* d = s->Modules()[1];
        QVERIFY(!d->CardInfoKnown() && d->Serial() == 0 && s->Checked(d));
        silent.silentInfos = silentAfterScan;
        QVERIFY(fBus->SetModuleFaults(1, silent));
        const std::vector<uint8_t> before = fBus->ReadMemory(1, 0, 300);
        QVERIFY(s->OpenFirmware(Hex(FirmwareImage(300, 29, 4, 1, 0, 0))));
        s->CheckAllModules(true);
        s->SetParallelSends(parallel);
        QCOMPARE(WriteNewNADs(*s, {.Firmware = true}), written ? TRunResult::rrDone : TRunResult::rrFailed);
        QCOMPARE(s->Modules()[0]->Status(), TMBXStatus::isOK);
        const TMBXHeader header = DecodeMBXHeader(fBus->ReadMemory(1, 0, 300).data() + MBXHeaderOffset);
        if (written) {
            QCOMPARE(d->Status(), TMBXStatus::isOK);
            QCOMPARE(header.serial_number, 50104u);
            return;
        }
        QCOMPARE(d->Status(), TMBXStatus::isError);
        QCOMPARE(s->StatusReason(d), std::string("card information unknown (serial not read): scan again"));
        QCOMPARE(fBus->Module(1)->bootEntries, uint64_t(0));
        QCOMPARE(fBus->ReadMemory(1, 0, 300), before);
        QVERIFY(!fBus->Module(1)->bootLoaderActive);
    }

    // After the write and the firmware start the module's card information is read again: the row
    // shows the version the module reports, never the file's. A module that runs something else
    // ends "error"; one whose answer does not come stays "ok", its version not confirmed.
    void versionConfirmed_data()
    {
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("reason");
        QTest::newRow("confirmed") << "" << int(TMBXStatus::isOK) << "4.1.0.0" << "";
        QTest::newRow("runs another version")
            << "other" << int(TMBXStatus::isError) << "3.0.0.0" << "the module runs 3.9.0.0 after writing 4.1.0.0";
        QTest::newRow("no answer") << "silent" << int(TMBXStatus::isOK) << "3.0.0.0" << "version not confirmed";
    }
    void versionConfirmed()
    {
        QFETCH(QString, after);
        QFETCH(int, status);
        QFETCH(QString, version);
        QFETCH(QString, reason);
        TSendUser user;
        auto s = Scanned(user, {Module(10, 29, 1001)});
        QVERIFY(s->OpenFirmware(Hex(FirmwareImage(300, 29, 4, 1, 0, 0))));
        // As the module leaves its boot loader: what it will run and answer from then on.
        user.onStatus = [&](const TMBXDevice& d) {
            if (d.Status() != TMBXStatus::isStartingFirmware)
                return;
            if (after == "other")
                fBus->SetFirmwareVersion(0, 3, 9);
            sim::SimModuleFaults faults;
            faults.silentInfos = after == "silent" ? -1 : 0;
            fBus->SetModuleFaults(0, faults);
        };
        WriteNewNADs(*s, {.Firmware = true});
        const TMBXDevice* d = s->Modules()[0];
        QCOMPARE(int(d->Status()), status);
        QCOMPARE(QString::fromStdString(d->Version()), version);
        QVERIFY2(s->StatusReason(d).find(reason.toStdString()) == 0, s->StatusReason(d).c_str());
        const auto& confirmed = s->LastRun().ConfirmedVersions;
        QCOMPARE(confirmed.count(d) > 0, after.isEmpty());
        if (!reason.isEmpty())
            QVERIFY2(RunSummary(*s).find("NAD 10, " + std::string(status == int(TMBXStatus::isOK) ? "ok" : "error") +
                                          ": " + reason.toStdString()) != std::string::npos,
                     RunSummary(*s).c_str());
    }

    // A run ended by an unexpected failure (here the user side throws in the middle of two
    // transfers) ends every history record it opened "error" with the failure's message; none is
    // left "running".
    void failureEndsOpenRecords()
    {
        TRecorder recorder;
        TSendUser user;
        auto s = Scanned(user, {Module(10, 29, 1001), Module(11, 29, 1002)});
        s->SetServiceRecorder(&recorder);
        QVERIFY(s->OpenFirmware(Hex(FirmwareImage(300, 29, 4, 0, 0, 0))));
        QVERIFY(s->OpenConfiguration(Ini("a=1")));
        s->CheckAllModules(true);
        s->SetParallelSends(2);
        user.onStatus = [&](const TMBXDevice& d) {
            if (d.NAD() == 11 && d.Status() == TMBXStatus::isSendingFirmware)
                throw std::runtime_error("disk full");
        };
        QCOMPARE(WriteNewNADs(*s, {.Firmware = true, .Configuration = true}), TRunResult::rrFailed);
        QCOMPARE(recorder.begun.size(), size_t(4)); // firmware and configuration of each module
        for (const auto& [key, record] : recorder.begun) {
            QVERIFY(recorder.ended.count(key));
            QCOMPARE(recorder.ended[key].Status, std::string("error"));
            QCOMPARE(recorder.ended[key].Reason, std::string("disk full"));
        }
        QCOMPARE(user.messages.back(), std::string("disk full"));
    }

    // The history keeps what the modules said: a module whose card information never answered has
    // no serial (never 0) and no card; a firmware write that went well has the version the module
    // confirmed, a configuration write none, and a cancelled write none either.
    void historyKeepsWhatModulesSaid()
    {
        TRecorder recorder;
        TSendUser user;
        auto s = Scanned(user, {Module(10, 29, 1001), Module(11, 29, 50104), Module(12, 29, 1003)});
        sim::SimModuleFaults silent;
        silent.silentInfos = -1;
        QVERIFY(fBus->SetModuleFaults(1, silent));
        QCOMPARE(ScanMBXDevices(*s), TRunResult::rrDone);
        s->SetServiceRecorder(&recorder);
        QVERIFY(s->OpenFirmware(Hex(FirmwareImage(300, 29, 4, 1, 0, 0))));
        QVERIFY(s->OpenConfiguration(Ini("a=1")));
        s->CheckAllModules(true);
        user.onStatus = [&](const TMBXDevice& d) {
            if (d.NAD() == 12 && d.Status() == TMBXStatus::isSendingFirmware)
                user.cancelArmed = true;
        };
        QCOMPARE(WriteNewNADs(*s, {.Firmware = true, .Configuration = true}), TRunResult::rrCancelled);
        QVERIFY(recorder.ended.size() >= 4);
        std::map<std::pair<int32_t, THistoryOperation>, THistoryRecord> by;
        for (const auto& [key, r] : recorder.ended)
            by[{r.ModuleNADBefore, r.Operation}] = r;
        const auto record = [&by](int32_t Nad, THistoryOperation Operation) { return by[std::make_pair(Nad, Operation)]; };
        const THistoryRecord fw10 = record(10, THistoryOperation::hoFirmware);
        QCOMPARE(fw10.Status, std::string("ok"));
        QCOMPARE(fw10.Serial, std::optional<int64_t>(1001));
        QCOMPARE(fw10.VersionAfter, std::string("4.1.0.0"));
        QCOMPARE(record(10, THistoryOperation::hoConfiguration).Status, std::string("ok"));
        QCOMPARE(record(10, THistoryOperation::hoConfiguration).VersionAfter, std::string());
        QCOMPARE(record(12, THistoryOperation::hoFirmware).Status, std::string("cancelled"));
        QCOMPARE(record(12, THistoryOperation::hoFirmware).VersionAfter, std::string());
        QCOMPARE(record(12, THistoryOperation::hoConfiguration).VersionAfter, std::string());
        for (const auto& [key, r] : recorder.ended) {
            QCOMPARE(r.Serial.has_value(), r.ModuleNADBefore != 11);
            QCOMPARE(r.CardID.has_value(), r.ModuleNADBefore != 11);
            if (r.ModuleNADBefore == 11)
                QCOMPARE(r.Status, std::string("error"));
        }
    }

    // The firmware transfer fails (the module stops answering): the configuration is not sent and
    // the row ends with an error status naming the stage.
    void firmwareFailsConfigurationSkipped()
    {
        TSendUser user;
        sim::SimModuleConfig m = Module(10, 29, 1001);
        const std::string original = "original=1";
        m.config.assign(original.begin(), original.end());
        auto s = Scanned(user, {m}, {.TimeoutMBXSend = 200, .MaxRetryMBX = 1});
        QVERIFY(s->OpenFirmware(Hex(FirmwareImage(300, 29, 4, 0, 0, 0))));
        QVERIFY(s->OpenConfiguration(Ini(std::string(300, 'n'))));
        QVERIFY(s->Checked(s->Modules()[0]));
        user.onStatus = [&](const TMBXDevice& d) {
            if (d.Status() == TMBXStatus::isSendingFirmware)
                fBus->SetDropPercent(0, 100);
            if (d.Status() == TMBXStatus::isStartingFirmware)
                fBus->SetDropPercent(0, 0);
        };
        QCOMPARE(WriteNewNADs(*s, {.Firmware = true, .Configuration = true}), TRunResult::rrFailed);
        const TMBXDevice* d = s->Modules()[0];
        // The module took the first block's frames though its answers were lost: its image is
        // broken, so its firmware cannot start and it stays in its boot loader.
        QCOMPARE(d->Status(), TMBXStatus::isNoFirmware);
        QVERIFY(fBus->Module(0)->bootLoaderActive);
        // Never "ok" once the write began (the row shows its former status until then).
        const auto began = std::find(user.statuses.begin(), user.statuses.end(),
                                     std::make_pair(int32_t(10), TMBXStatus::isSendingFirmware));
        QVERIFY(began != user.statuses.end());
        QVERIFY(std::find(began, user.statuses.end(), std::make_pair(int32_t(10), TMBXStatus::isOK)) ==
                user.statuses.end());
        // Where it stopped, what it cost, why, what to look at, and where the module is now.
        const std::string detail = s->StatusDetail(d);
        for (const char* part : {"firmware transfer failed at block 1 of 3 (0 written, 1 retry): the module's "
                                 "answers were lost; check the module bus (cable, termination) in the Bus quality "
                                 "window", "configuration not sent", "the module waits in its boot loader"})
            QVERIFY2(detail.find(part) != std::string::npos, detail.c_str());
        const std::vector<uint8_t> config = fBus->ReadMemory(0, 0xC000, uint32_t(original.size() + 1));
        QCOMPARE(std::string(config.begin(), config.end() - 1), original);
        QCOMPARE(int(config.back()), 0);
    }
};

QTEST_GUILESS_MAIN(TestWorkflowSend)
#include "tst_operations_send.moc"
