// The send run with several modules at once: every module ends with exactly its image and its own
// header, a failing module leaves the others ok, a cancel ends every running module "cancelled"
// and leaves the rest untouched, and the module bus decides how many may run at once.
#include "Fixtures.h"
#include "TestSupport.h"
#include "link/uCommSettings.h"
#include "sim/SimModules.h"
#include "sim/Simulator.h"
#include "operations/Operations.h"
#include "session/WorkflowSession.h"

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <tuple>

namespace {

using namespace testsupport;

struct TSendUser : TRecordingUser {
    TSendUser() { confirm = true; }
    std::function<void()> onWarning; // called as a warning is asked
    bool ConfirmWarning(const std::string& Text) override
    {
        if (onWarning)
            onWarning();
        return TRecordingUser::ConfirmWarning(Text);
    }
};

// The frames of one code that a module heard from the PC.
int FramesHeard(const std::vector<sim::TSimWireEntry>& Trace, uint8_t Code)
{
    return int(std::count_if(Trace.begin(), Trace.end(), [&](const sim::TSimWireEntry& e) {
        return e.direction == sim::TSimWireDirection::FromPC && sim::SimFrameCode(e.frame.id) == Code;
    }));
}

double Median(std::vector<double> V)
{
    std::sort(V.begin(), V.end());
    return V.empty() ? 0 : V[V.size() / 2];
}

std::vector<sim::SimModuleConfig> Modules(int Count)
{
    std::vector<sim::SimModuleConfig> modules;
    for (int i = 0; i < Count; ++i)
        modules.push_back(SimModule(uint32_t(10 + i), 29, uint32_t(2001 + i)));
    return modules;
}

// One module's conversation as the bus carried it: every frame it heard or sent but its
// announcements, with the transfer date's bytes blanked (each run writes its own date).
struct TConversation {
    std::vector<std::tuple<int, uint32_t, int, std::vector<uint8_t>>> frames; // direction, id, length, data
    std::vector<double> pauses; // ms from a block's last frame to the next frame the PC handed over
};

TConversation ConversationOf(const std::vector<sim::TSimWireEntry>& Trace)
{
    constexpr uint32_t dateFirst = MBXHeaderOffset + 12, dateLast = dateFirst + 3; // in the header
    TConversation c;
    uint32_t address = 0;
    const sim::TSimWireEntry* blockEnd = nullptr;
    for (const sim::TSimWireEntry& e : Trace) {
        if (e.announcement)
            continue;
        const uint8_t code = sim::SimFrameCode(e.frame.id);
        const bool fromPC = e.direction == sim::TSimWireDirection::FromPC;
        std::vector<uint8_t> data(e.frame.data, e.frame.data + e.frame.len);
        // The card information after the write carries the module's running time and the transfer
        // date: only its frames count, not their bytes.
        if (!fromPC && (code == sim::mbxcode::InfoMore || code == sim::mbxcode::InfoLast))
            std::fill(data.begin(), data.end(), 0);
        if (fromPC && (code == sim::mbxcode::WriteCode || code == sim::mbxcode::ReadCode) && e.frame.len >= 2) {
            address = uint32_t(data[0]) << 8 | data[1];
        } else if (code == sim::mbxcode::StreamData || code == sim::mbxcode::StrendData ||
                   code == sim::mbxcode::DataMore || code == sim::mbxcode::DataLast) {
            for (size_t i = 0; i < data.size(); ++i)
                if (address + i >= dateFirst && address + i <= dateLast)
                    data[i] = 0;
            address += uint32_t(data.size());
        }
        if (fromPC && blockEnd) {
            c.pauses.push_back(std::chrono::duration<double, std::milli>(e.handedOver - blockEnd->handedOver).count());
            blockEnd = nullptr;
        }
        if (fromPC && code == sim::mbxcode::StrendData)
            blockEnd = &e;
        c.frames.emplace_back(int(e.direction), e.frame.id, int(e.frame.len), std::move(data));
    }
    return c;
}

} // namespace

class TestWorkflowParallel : public QObject {
    Q_OBJECT

    TSimRig fRig;
    std::unique_ptr<QTemporaryDir> fDir;

    std::unique_ptr<TWorkflowSession> Scanned(TSendUser& user, const std::vector<sim::SimModuleConfig>& modules,
                                              const TCommSettings& settings = {})
    {
        auto s = fRig.Scanned(user, modules, settings);
        if (!s)
            qFatal("the simulator did not start or the scan did not find the modules");
        user.statuses.clear();
        user.progressTexts.clear();
        return s;
    }

    std::string Hex(const std::vector<uint8_t>& img)
    {
        const std::string path = fDir->filePath("fw.hex").toStdString();
        WriteHexFile(path, img);
        return path;
    }

    // The module's memory holds the image with its own header: serial, NAD, size and checksum.
    void CheckImage(int Id, const std::vector<uint8_t>& Img, uint32_t Serial, uint32_t NAD)
    {
        const std::vector<uint8_t> mem = fRig.bus->ReadMemory(Id, 0, uint32_t(Img.size()));
        const TMBXHeader h = DecodeMBXHeader(mem.data() + MBXHeaderOffset);
        QCOMPARE(h.serial_number, Serial);
        QCOMPARE(h.network_address, NAD * 8);
        QCOMPARE(h.code_size, uint16_t(Img.size()));
        QCOMPARE(h.crc, MBXImageChecksum(Img.data(), Img.size()));
        QVERIFY(std::equal(Img.begin(), Img.begin() + MBXHeaderOffset, mem.begin()));
        QVERIFY(std::equal(Img.begin() + MinFirmwareImageSize, Img.end(), mem.begin() + MinFirmwareImageSize));
    }

private slots:
    void initTestCase() { REQUIRE_PRIVATE_NETWORK(); }
    void init() { fDir = std::make_unique<QTemporaryDir>(); }
    void cleanup()
    {
        fRig.Stop();
    }

    // Six modules at once, each with a new NAD: all run side by side (none is done before the last
    // has started its firmware), and each ends with its own header under its new NAD.
    void everyModuleWrittenExactly()
    {
        TSendUser user;
        auto s = Scanned(user, Modules(6));
        const std::vector<uint8_t> img = FirmwareImage(700, 29, 4, 1, 2, 3);
        QVERIFY(s->OpenFirmware(Hex(img)));
        s->SetParallelSends(1000);
        for (int i = 0; i < 6; ++i)
            s->Modules()[i]->SetNewNAD(40 + i);
        QCOMPARE(WriteNewNADs(*s, {.NewNAD = true, .Firmware = true}), TRunResult::rrDone);
        QCOMPARE(user.messages.size(), size_t(1)); // more than the bus carries was asked for
        QVERIFY2(user.messages[0].rfind("Sending to at most ", 0) == 0, user.messages[0].c_str());
        for (int i = 0; i < 6; ++i) {
            const TMBXDevice* d = s->Modules()[i];
            QCOMPARE(d->Status(), TMBXStatus::isOK);
            QCOMPARE(d->NAD(), 40 + i);
            QCOMPARE(fRig.bus->Module(i)->nad, uint32_t(40 + i));
            CheckImage(i, img, uint32_t(2001 + i), uint32_t(40 + i));
        }
        // The first "ok" after the run began: the rows show their former status until then.
        const auto began = std::find_if(user.statuses.begin(), user.statuses.end(),
                                        [](const auto& st) { return st.second == TMBXStatus::isSendingFirmware; });
        const auto firstOk = std::find_if(began, user.statuses.end(),
                                          [](const auto& st) { return st.second == TMBXStatus::isOK; });
        for (int i = 0; i < 6; ++i)
            QVERIFY(std::find(user.statuses.begin(), firstOk, std::make_pair(int32_t(10 + i),
                                                                             TMBXStatus::isSendingFirmware)) != firstOk);
        QVERIFY(std::any_of(user.progressTexts.begin(), user.progressTexts.end(),
                            [](const std::string& t) { return t == "Sending to modules: 0 done, 6 running, 0 left"; }));
    }

    // A module that never acknowledges its blocks fails; the others end ok beside it.
    void oneFailureLeavesOthersOk()
    {
        TSendUser user;
        auto s = Scanned(user, Modules(4), {.TimeoutMBXSend = 200, .MaxRetryMBX = 1});
        const std::vector<uint8_t> img = FirmwareImage(300, 29, 4, 0, 0, 0);
        QVERIFY(s->OpenFirmware(Hex(img)));
        sim::SimModuleFaults deaf;
        deaf.silentWrites = -1;
        QVERIFY(fRig.bus->SetModuleFaults(1, deaf));
        s->SetParallelSends(4);
        QCOMPARE(WriteNewNADs(*s, {.Firmware = true}), TRunResult::rrFailed);
        for (int i = 0; i < 4; ++i) {
            const TMBXDevice* d = s->Modules()[i];
            if (i == 1) {
                QVERIFY(d->Status() != TMBXStatus::isOK);
                QVERIFY2(s->StatusDetail(d).find("firmware transfer failed") != std::string::npos,
                         s->StatusDetail(d).c_str());
                continue;
            }
            QCOMPARE(d->Status(), TMBXStatus::isOK);
            CheckImage(i, img, uint32_t(2001 + i), uint32_t(10 + i));
        }
    }

    // Cancel while three of five modules are written: those three end "cancelled" in their boot
    // loaders, the two that had not started are untouched.
    void cancelEndsEveryRunningModule()
    {
        TSendUser user;
        auto s = Scanned(user, Modules(5));
        QVERIFY(s->OpenFirmware(Hex(FirmwareImage(1000, 29, 4, 0, 0, 0))));
        s->SetParallelSends(3);
        user.onStatus = [&](const TMBXDevice& d) {
            if (d.NAD() == 12 && d.Status() == TMBXStatus::isSendingFirmware)
                user.cancelArmed = true;
        };
        QCOMPARE(WriteNewNADs(*s, {.Firmware = true}), TRunResult::rrCancelled);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(s->Modules()[i]->Status(), TMBXStatus::isCancelled);
            QVERIFY(fRig.bus->Module(i)->bootLoaderActive);
            QVERIFY(fRig.bus->Module(i)->blocksWritten < 8);
        }
        for (int i = 3; i < 5; ++i) { // not reached: as the scan found them
            QCOMPARE(s->Modules()[i]->Status(), TMBXStatus::isOK);
            QCOMPARE(s->StatusReason(s->Modules()[i]), std::string(wftext::NotReached));
            QCOMPARE(fRig.bus->Module(i)->blocksWritten, uint64_t(0));
            QVERIFY(!fRig.bus->Module(i)->bootLoaderActive);
        }
        QVERIFY(!s->MBXComm().Connected());
    }

    // Cancel at the run's first progress report, while the first three modules enter their boot
    // loaders: none of them gets a second StartBoot or a single block; each ends "cancelled" in its
    // boot loader and says so; the two not yet started are untouched.
    void cancelBeforeAnyBlockWritesNothing()
    {
        TSendUser user;
        auto s = Scanned(user, Modules(5));
        QVERIFY(s->OpenFirmware(Hex(FirmwareImage(1000, 29, 4, 0, 0, 0))));
        s->SetParallelSends(3);
        fRig.bus->SetWireTraceEnabled(true);
        user.cancelArmed = true;
        QCOMPARE(WriteNewNADs(*s, {.Firmware = true}), TRunResult::rrCancelled);
        for (int i = 0; i < 3; ++i) {
            const TMBXDevice* d = s->Modules()[i];
            QCOMPARE(d->Status(), TMBXStatus::isCancelled);
            QCOMPARE(s->StatusDetail(d), "module NAD " + std::to_string(10 + i) +
                                             ": cancelled; nothing written; the module waits in its boot loader");
            QVERIFY(fRig.bus->Module(i)->bootLoaderActive);
            QCOMPARE(fRig.bus->Module(i)->writeRequests, uint64_t(0));
            QCOMPARE(fRig.bus->Module(i)->blocksWritten, uint64_t(0));
            const auto trace = fRig.bus->WireTrace(i);
            QCOMPARE(FramesHeard(trace, sim::mbxcode::StartBoot), 1);
            QCOMPARE(FramesHeard(trace, sim::mbxcode::ExitBoot), 0);
        }
        for (int i = 3; i < 5; ++i) {
            QCOMPARE(s->Modules()[i]->Status(), TMBXStatus::isOK);
            QCOMPARE(FramesHeard(fRig.bus->WireTrace(i), sim::mbxcode::StartBoot), 0);
        }
        QVERIFY(!s->MBXComm().Connected());
    }

    // With several modules at once every card id question comes before any module enters its boot
    // loader, one per module whose card differs. Accepted: those modules get the image and take card
    // id and version from it. Declined: nothing reaches any module, the run ends at once.
    void cardIdAskedBeforeAnyBootLoader_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("accepted") << true;
        QTest::newRow("declined") << false;
    }
    void cardIdAskedBeforeAnyBootLoader()
    {
        QFETCH(bool, accept);
        TSendUser user;
        user.confirm = accept;
        auto mods = Modules(3);
        mods[0].cardId = 35;
        mods[2].cardId = 35;
        auto s = Scanned(user, mods);
        const std::vector<uint8_t> img = FirmwareImage(300, 29, 4, 2, 0, 1);
        QVERIFY(s->OpenFirmware(Hex(img)));
        s->CheckAllModules(true);
        s->SetParallelSends(3);
        std::vector<uint64_t> heard;
        for (int i = 0; i < 3; ++i)
            heard.push_back(fRig.bus->Module(i)->framesReceived);
        int reached = 0; // modules that had heard anything when a question was asked
        user.onWarning = [&] {
            for (int i = 0; i < 3; ++i)
                reached += fRig.bus->Module(i)->bootLoaderActive || fRig.bus->Module(i)->framesReceived != heard[size_t(i)];
        };
        const TRunResult result = WriteNewNADs(*s, {.Firmware = true});
        QCOMPARE(reached, 0);
        QCOMPARE(user.warnings.size(), size_t(accept ? 2 : 1));
        // The warning's own text first, then the module it is about.
        QVERIFY2(user.warnings[0].rfind(wftext::CardIdWarning, 0) == 0 &&
                     user.warnings[0].find("Module NAD ") != std::string::npos,
                 user.warnings[0].c_str());
        if (!accept) {
            QCOMPARE(result, TRunResult::rrCancelled);
            QCOMPARE(s->Modules()[0]->Status(), TMBXStatus::isCancelled);
            for (int i = 0; i < 3; ++i) {
                QVERIFY(!fRig.bus->Module(i)->bootLoaderActive);
                QCOMPARE(fRig.bus->Module(i)->writeRequests, uint64_t(0));
            }
            QCOMPARE(s->StatusReason(s->Modules()[0]), std::string("card id warning declined; nothing sent"));
            QCOMPARE(s->Modules()[1]->Status(), TMBXStatus::isOK); // not reached
            return;
        }
        QCOMPARE(result, TRunResult::rrDone);
        for (int i = 0; i < 3; ++i) {
            const TMBXDevice* d = s->Modules()[i];
            QCOMPARE(d->Status(), TMBXStatus::isOK);
            QCOMPARE(d->CardID(), 29);
            QCOMPARE(d->Version(), std::string("4.2.0.1"));
            CheckImage(i, img, uint32_t(2001 + i), uint32_t(10 + i));
        }
    }

    // What one module hears and says in a run of four at once is exactly what it hears and says in a
    // run one after the other: the same frames in the same order, the same pause after each block.
    void oneModulesWireIsItsSequentialWire()
    {
        TSendUser user;
        auto s = Scanned(user, Modules(4));
        QVERIFY(s->OpenFirmware(Hex(FirmwareImage(400, 29, 4, 0, 0, 0))));
        fRig.bus->SetWireTraceEnabled(true);
        s->SetParallelSends(1);
        QCOMPARE(WriteNewNADs(*s, {.Firmware = true}), TRunResult::rrDone);
        const TConversation alone = ConversationOf(fRig.bus->WireTrace(2));
        fRig.bus->ClearWireTrace();
        s->SetParallelSends(4);
        QCOMPARE(WriteNewNADs(*s, {.Firmware = true}), TRunResult::rrDone);
        const TConversation together = ConversationOf(fRig.bus->WireTrace(2));

        QVERIFY(alone.frames.size() > 4 * 17);
        QCOMPARE(together.frames.size(), alone.frames.size());
        for (size_t i = 0; i < alone.frames.size(); ++i)
            QVERIFY2(together.frames[i] == alone.frames[i], QByteArray::number(qulonglong(i)));
        QCOMPARE(together.pauses.size(), alone.pauses.size());
        for (double p : together.pauses)
            QVERIFY2(p >= 490, QByteArray::number(p));
        QVERIFY(std::abs(Median(together.pauses) - Median(alone.pauses)) < 150);
    }

    // How many modules the bus carries at once grows with its bit rate, within 1..the limit.
    void busDecidesHowMany()
    {
        QCOMPARE(MaxParallelSends(0), 1);
        QCOMPARE(MaxParallelSends(1000), 1);
        const int at100k = MaxParallelSends(DefaultBusBitRate);
        QVERIFY2(at100k >= 8 && at100k <= 14, QByteArray::number(at100k));
        QVERIFY(MaxParallelSends(50000) < at100k);
        QVERIFY(MaxParallelSends(500000) > at100k);
        QCOMPARE(MaxParallelSends(100000000), MaxParallelSendsLimit);
    }
};

QTEST_GUILESS_MAIN(TestWorkflowParallel)
#include "tst_operations_parallel.moc"
