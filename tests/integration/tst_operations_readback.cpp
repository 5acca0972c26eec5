// Reading firmware and configuration back from virtual modules into files (which stay inside the
// chosen folder whatever the card table calls the card); a configuration without its closing zero
// byte is an error, not the firmware behind it.
#include "Fixtures.h"
#include "TestSupport.h"
#include "link/uCommSettings.h"
#include "platform/Platform.h"
#include "sim/SimModules.h"
#include "sim/Simulator.h"
#include "operations/Operations.h"
#include "presentation/RunTexts.h"
#include "session/WorkflowSession.h"

#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace fs = std::filesystem;

namespace {

using namespace testsupport;

struct TReadUser : TRecordingUser {
    TReadUser() { confirm = true; }
};

sim::SimModuleConfig Module(uint32_t nad, uint16_t cardId, uint32_t serial, const std::string& config = {})
{
    return SimModule(nad, cardId, serial, config);
}


std::vector<uint8_t> FileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> Listing(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}



} // namespace

class TestWorkflowReadBack : public QObject {
    Q_OBJECT

    TSimRig fRig;
    sim::TSimModuleBus* fBus = nullptr;

    std::unique_ptr<TWorkflowSession> Scanned(TReadUser& user, const std::vector<sim::SimModuleConfig>& modules,
                                              const TCommSettings& settings = {})
    {
        auto s = fRig.Scanned(user, modules, settings);
        fBus = fRig.bus;
        if (!s)
            qFatal("the simulator did not start or the scan did not find the modules");
        return s;
    }

private slots:
    void initTestCase() { REQUIRE_PRIVATE_NETWORK(); }
    void cleanup()
    {
        fRig.Stop();
        fBus = nullptr;
        CardDescriptions().Clear();
    }

    void readBackMatchesModuleMemory()
    {
        // A card table entry that tries to climb out of the folder.
        CardDescriptions().Clear();
        CardDescriptions().Add(29, {"../../escape/IO", "hostile"});
        TReadUser user;
        const std::string config = "alpha=1\nbeta=2\n";
        auto s = Scanned(user, {Module(10, 29, 1001, config), Module(12, 50, 1002)});
        QTemporaryDir top;
        const fs::path folder = fs::path(top.path().toStdString()) / "out";
        fs::create_directory(folder);

        QCOMPARE(ReadFirmware(*s, folder.string()), TRunResult::rrDone);
        const std::string io = "______escape_IO 10";
        QCOMPARE(Listing(folder), (std::set<std::string>{io + ".bin", "Unknown (50) 12.bin"}));
        QCOMPARE(Listing(folder.parent_path()), std::set<std::string>{"out"});
        QCOMPARE(FileBytes(folder / (io + ".bin")), fBus->ReadMemory(0, 0, sim::SimImageSize));
        QCOMPARE(FileBytes(folder / "Unknown (50) 12.bin"), fBus->ReadMemory(1, 0, sim::SimImageSize));
        for (const TMBXDevice* d : s->Modules().List())
            QCOMPARE(d->Status(), TMBXStatus::isOK);
        // The summary says which files were written, and where.
        QCOMPARE(RunSummary(*s), "Reading firmware: 2 of 2 modules ok.\n\n2 files written to " + folder.string() +
                                      ":\n" + io + ".bin\nUnknown (50) 12.bin");

        QCOMPARE(ReadConfiguration(*s, folder.string() + "/"), TRunResult::rrDone);
        const std::vector<uint8_t> ini = FileBytes(folder / (io + ".ini"));
        QCOMPARE(std::string(ini.begin(), ini.end()), config);
        QCOMPARE(s->Modules()[0]->Status(), TMBXStatus::isOK);
        QCOMPARE(s->Modules()[1]->Status(), TMBXStatus::isNoConfiguration);
        QVERIFY(!fs::exists(folder / "Unknown (50) 12.ini"));
        QCOMPARE(RunSummary(*s), "Reading configuration: 1 of 2 modules ok.\n\nNAD 12, no configuration: its card "
                                  "type holds no configuration\n\n1 file written to " +
                                      folder.string() + ":\n" + io + ".ini");
        QVERIFY(!fBus->Module(0)->bootLoaderActive && !fBus->Module(1)->bootLoaderActive);
        QVERIFY(user.messages.empty());

        // A link planted under the file's name is not followed: the read fails, the target is untouched.
        const fs::path outside = fs::path(top.path().toStdString()) / "victim";
        std::ofstream(outside) << "keep";
        fs::remove(folder / (io + ".ini"));
        fs::create_symlink(outside, folder / (io + ".ini"));
        QCOMPARE(ReadConfiguration(*s, folder.string()), TRunResult::rrFailed);
        QCOMPARE(s->Modules()[0]->Status(), TMBXStatus::isError);
        QCOMPARE(user.messages.size(), size_t(1));
        QVERIFY(user.messages[0].find("Cannot create file") == 0);
        const std::vector<uint8_t> kept = FileBytes(outside);
        QCOMPARE(std::string(kept.begin(), kept.end()), std::string("keep"));
        QVERIFY(!fBus->Module(0)->bootLoaderActive); // the boot loader is left all the same
    }

    // Cancel while the first of two modules is read: it ends "cancelled" and stays in its boot
    // loader, no file is written and the run ends before the second module.
    void cancelLeavesModuleInBootLoader()
    {
        TReadUser user;
        auto s = Scanned(user, {Module(10, 29, 1001), Module(11, 29, 1002)});
        s->CheckAllModules(true);
        user.onStatus = [&](const TMBXDevice& d) {
            if (d.Status() == TMBXStatus::isReadingFirmware)
                user.cancelArmed = true;
        };
        QTemporaryDir dir;
        QCOMPARE(ReadFirmware(*s, dir.path().toStdString()), TRunResult::rrCancelled);
        QCOMPARE(s->Modules()[0]->Status(), TMBXStatus::isCancelled);
        QVERIFY(fBus->Module(0)->bootLoaderActive);
        QVERIFY2(s->StatusDetail(s->Modules()[0]).find("boot loader") != std::string::npos,
                 s->StatusDetail(s->Modules()[0]).c_str());
        // Not reached: the second row keeps what the scan found and says so.
        QCOMPARE(s->Modules()[1]->Status(), TMBXStatus::isOK);
        QCOMPARE(s->StatusReason(s->Modules()[1]), std::string(wftext::NotReached));
        QCOMPARE(fBus->Module(1)->readRequests, uint64_t(0));
        QVERIFY(Listing(dir.path().toStdString()).empty());
    }

    // Cancel once the first module's file is saved, as its firmware is awaited: the wait writes
    // nothing and runs until the firmware announces itself, so the row ends "ok" with the module
    // running; the run reads no further module.
    void cancelWhileFirmwareStarts()
    {
        TReadUser user;
        auto s = Scanned(user, {Module(10, 29, 1001), Module(11, 29, 1002)});
        s->CheckAllModules(true);
        bool reading = false;
        user.onStatus = [&](const TMBXDevice& d) {
            reading = reading || (d.NAD() == 10 && d.Status() == TMBXStatus::isReadingFirmware);
            if (reading && d.NAD() == 10 && d.Status() == TMBXStatus::isOK)
                user.cancelArmed = true;
        };
        QTemporaryDir dir;
        QCOMPARE(ReadFirmware(*s, dir.path().toStdString()), TRunResult::rrCancelled);
        QVERIFY(user.cancelArmed);
        QCOMPARE(s->Modules()[0]->Status(), TMBXStatus::isOK);
        QVERIFY(!fBus->Module(0)->bootLoaderActive);
        QVERIFY2(s->StatusReason(s->Modules()[0]).find("no further module read") != std::string::npos,
                 s->StatusReason(s->Modules()[0]).c_str());
        QCOMPARE(Listing(dir.path().toStdString()), std::set<std::string>{SafeFileNameComponent(CardIdToName(29) + " 10.bin")});
        QCOMPARE(fBus->Module(1)->readRequests, uint64_t(0));
        QCOMPARE(fBus->Module(1)->bootEntries, uint64_t(0));
    }

    // One module of three cannot be read, one never restarts, one loses its first ExitBoot: the run
    // reads every module; the unreadable one ends "error" without a file, the one that stays in its
    // boot loader "no firmware" (its file written), the one whose ExitBoot was lost gets it again
    // and ends "ok".
    void eachModuleEndsOnItsOwn()
    {
        TReadUser user;
        auto s = Scanned(user, {Module(10, 29, 1001), Module(11, 29, 1002), Module(12, 29, 1003)},
                         {.TimeoutMBXSend = 200, .MaxRetryMBX = 1});
        s->CheckAllModules(true);
        sim::SimModuleFaults deaf;
        deaf.silentReads = -1;
        QVERIFY(fBus->SetModuleFaults(0, deaf));
        fBus->SetNeverStarts(1, true);
        sim::SimModuleFaults lost;
        lost.lostExitBoots = 1;
        QVERIFY(fBus->SetModuleFaults(2, lost));
        QTemporaryDir dir;
        const fs::path folder = dir.path().toStdString();
        QCOMPARE(ReadFirmware(*s, folder.string()), TRunResult::rrFailed);
        QCOMPARE(s->Modules()[0]->Status(), TMBXStatus::isError);
        QVERIFY(!fBus->Module(0)->bootLoaderActive); // left again after the failed read
        QCOMPARE(s->Modules()[1]->Status(), TMBXStatus::isNoFirmware);
        QCOMPARE(s->ModuleStatusText(*s->Modules()[1]), std::string("no firmware"));
        QVERIFY2(s->StatusDetail(s->Modules()[1]).find("did not start") != std::string::npos,
                 s->StatusDetail(s->Modules()[1]).c_str());
        QCOMPARE(s->Modules()[2]->Status(), TMBXStatus::isOK);
        QVERIFY(!fBus->Module(2)->bootLoaderActive);
        const std::string card = CardIdToName(29);
        QCOMPARE(Listing(folder), (std::set<std::string>{card + " 11.bin", card + " 12.bin"}));
        QCOMPARE(FileBytes(folder / (card + " 12.bin")), fBus->ReadMemory(2, 0, sim::SimImageSize));
    }

    // No zero byte from 0xC000 to 0xFFFF: the read stops at the end of the configuration area, the
    // module ends "error" with the reason, and no file is written.
    void configurationWithoutClosingZero()
    {
        TReadUser user;
        auto s = Scanned(user, {Module(10, 29, 1001, "a=1\n")});
        QVERIFY(fBus->WriteMemory(0, 0xC000, std::vector<uint8_t>(0x4000, 'x')));
        QTemporaryDir dir;
        QCOMPARE(ReadConfiguration(*s, dir.path().toStdString()), TRunResult::rrFailed);
        const TMBXDevice* d = s->Modules()[0];
        QCOMPARE(d->Status(), TMBXStatus::isError);
        QVERIFY2(s->StatusDetail(d).find("zero byte") != std::string::npos, s->StatusDetail(d).c_str());
        QVERIFY(Listing(dir.path().toStdString()).empty());
        QVERIFY(!fBus->Module(0)->bootLoaderActive); // the firmware was started again
    }
};

QTEST_GUILESS_MAIN(TestWorkflowReadBack)
#include "tst_operations_readback.moc"
