/*
 * Runs one soak case and formats its results. TCaseRun starts a simulator with a controller for
 * foreign answers and one holding the modules, and scans them on a clean link. It then turns on
 * the case's faults and, each round, writes firmware or configuration to one module at a time, or
 * firmware to all modules at once. Every write that ended ok is checked against the simulator's
 * memory and read back, and the file is compared with that memory. Outcomes are tallied as ok,
 * failed (status not ok) or silent (ok but wrong), and fBroken carries between rounds which
 * modules need firmware next.
 */
#include "SoakRun.h"

#include "Fixtures.h"
#include "link/uCommSettings.h"
#include "modules/uMBXHelper.h"
#include "platform/DateTime.h"
#include "platform/Platform.h"
#include "sim/SimModules.h"
#include "sim/Simulator.h"
#include "operations/Operations.h"
#include "session/WorkflowSession.h"

#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

namespace soak {

namespace {

// Module index m maps to NAD 11 + m, serial 7001 + m and simulator module id m; every check below
// relies on this mapping.
constexpr uint32_t kFirstNAD = 11;
constexpr uint16_t kCard = 29; // a card type that takes a configuration
constexpr uint32_t kFirstSerial = 7001;

// Records, besides what the recording user keeps, how long the block transfers of a run take: from
// "Sending firmware/configuration" to the next step.
class TSoakUser : public testsupport::TRecordingUser {
public:
    // Sum of the intervals that start at a progress text beginning "Sending firmware" or "Sending
    // configuration" and end at the next ProgressShow or ProgressHide.
    int64_t TransferMs = 0;

    TSoakUser() { confirm = true; }
    // Any new progress text ends the step before it, so an open interval is closed first;
    // rfind(..., 0) == 0 is a prefix test.
    void ProgressShow(const std::string& Title, const std::string& Text, bool CancelVisible, bool Marquee) override
    {
        EndTransfer();
        if (Text.rfind("Sending firmware", 0) == 0 || Text.rfind("Sending configuration", 0) == 0)
            fStart = platform::TickCount();
        TRecordingUser::ProgressShow(Title, Text, CancelVisible, Marquee);
    }
    void ProgressHide() override { EndTransfer(); }
    // Called before each write or read, so the recorded texts and TransferMs cover only that
    // operation.
    void Reset()
    {
        statuses.clear();
        progressTexts.clear();
        messages.clear();
        TransferMs = 0;
    }

private:
    // Adds time only while an interval is open and then closes it, so repeated calls add nothing.
    void EndTransfer()
    {
        if (fStart >= 0)
            TransferMs += platform::TickCount() - fStart;
        fStart = -1;
    }
    // -1 means no transfer is being timed.
    int64_t fStart = -1;
};

// Each fault kind named in Kinds gets Percent and the others 0, and "lost" drives both lost
// requests and lost answers: Percent 5 with Kinds {"lost"} gives 5 and 5, the rest 0. The delays
// are set whatever Kinds holds.
sim::SimFaults Faults(int Percent, const std::vector<std::string>& Kinds)
{
    const auto on = [&](const char* kind) {
        return std::find(Kinds.begin(), Kinds.end(), kind) != Kinds.end() ? Percent : 0;
    };
    sim::SimFaults f;
    f.lostRequestPercent = on("lost");
    f.lostAnswerPercent = on("lost");
    f.corruptPercent = on("corrupt");
    f.splitPercent = on("split");
    f.latePercent = on("late");
    f.lateMs = 300; // longer than the tunnel waits for an answer: it lands in a later exchange
    f.strayPercent = on("duplicate");
    f.strayDelayMs = 100;
    f.foreignPercent = on("foreign");
    return f;
}

// Random bytes with a header for card kCard, version 3.Minor, at MBXHeaderOffset; Size must reach
// past that offset plus the encoded header, which is written into the image.
std::vector<uint8_t> Firmware(std::mt19937& Rng, size_t Size, uint8_t Minor)
{
    std::vector<uint8_t> image(Size);
    for (uint8_t& b : image)
        b = uint8_t(Rng());
    TMBXHeader h;
    h.card_id = kCard;
    h.major = 3;
    h.minor = Minor;
    EncodeMBXHeader(h, image.data() + MBXHeaderOffset);
    return image;
}

// Only characters '!' to '~' (33 to 126), so the text holds no zero byte; CheckConfiguration
// appends one terminator and HeldForReadBack stops at the first zero.
std::string Configuration(std::mt19937& Rng, size_t Size)
{
    std::string text(Size, ' ');
    for (char& c : text)
        c = char('!' + Rng() % 94);
    return text;
}

// The whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> FileBytes(const fs::path& Path)
{
    std::ifstream in(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Empty means equal; a size mismatch is reported before any byte, e.g. "300 bytes instead of 256",
// otherwise the first differing index.
std::string FirstDifference(const std::vector<uint8_t>& Held, const std::vector<uint8_t>& Expected)
{
    if (Held.size() != Expected.size())
        return std::to_string(Held.size()) + " bytes instead of " + std::to_string(Expected.size());
    for (size_t i = 0; i < Held.size(); ++i)
        if (Held[i] != Expected[i])
            return "byte " + std::to_string(i) + " differs";
    return {};
}

// The loaded image as the module must hold it: the header completed with the module's serial, its
// NAD and a transfer date from the time of the write.
std::string CheckFirmware(sim::TSimModuleBus& Bus, int Id, const TMemoryStream& Image, uint32_t Serial, uint32_t NAD,
                          const platform::TDateTime& Before, const platform::TDateTime& After)
{
    std::vector<uint8_t> expected(Image.Memory(), Image.Memory() + Image.Size());
    const std::vector<uint8_t> held = Bus.ReadMemory(Id, 0, uint32_t(expected.size()));
    const TMBXHeader heldHeader = DecodeMBXHeader(held.data() + MBXHeaderOffset);
    TMBXHeader h = DecodeMBXHeader(expected.data() + MBXHeaderOffset);
    // The expected header gets the fields the load fills in: the serial, the NAD times 8 (NAD 12
    // gives 96) and the held transfer date, so the byte comparison ignores that date and it is
    // judged only by the window check below.
    h.serial_number = Serial;
    h.network_address = NAD * 8;
    h.transfer_date = heldHeader.transfer_date;
    EncodeMBXHeader(h, expected.data() + MBXHeaderOffset);
    const std::string difference = FirstDifference(held, expected);
    if (!difference.empty())
        return "firmware: " + difference;
    // Before and After bracket the write, so a held date converted to DOS file time must fall
    // between them.
    if (heldHeader.transfer_date < platform::DateTimeToDosFileTime(Before) ||
        heldHeader.transfer_date > platform::DateTimeToDosFileTime(After))
        return "firmware: transfer date outside the write";
    return {};
}

// The text followed by one zero byte at SimConfigAddress: 200 characters compare 201 bytes,
// matching the ConfigurationSize + 1 that Write counts.
std::string CheckConfiguration(sim::TSimModuleBus& Bus, int Id, const std::string& Text)
{
    std::vector<uint8_t> expected(Text.begin(), Text.end());
    expected.push_back(0);
    const std::string difference =
        FirstDifference(Bus.ReadMemory(Id, sim::SimConfigAddress, uint32_t(expected.size())), expected);
    return difference.empty() ? difference : "configuration: " + difference;
}

// What a read-back file must hold: the module's memory from 0 for the record's code size, or from
// 0xC000 up to the zero byte.
std::vector<uint8_t> HeldForReadBack(sim::TSimModuleBus& Bus, int Id, bool Firmware, uint16_t CodeSize)
{
    if (Firmware)
        return Bus.ReadMemory(Id, 0, CodeSize);
    // The configuration area runs to the end of code memory; if it holds no zero byte, the whole
    // area is expected.
    std::vector<uint8_t> area = Bus.ReadMemory(Id, sim::SimConfigAddress, sim::SimCodeMemorySize - sim::SimConfigAddress);
    const auto zero = std::find(area.begin(), area.end(), uint8_t(0));
    return {area.begin(), zero};
}

// Holds everything for one case and is used once: constructed, then Run. The seed Seed * 7919 +
// index (7921 for seed 1, index 2) gives each case its own images while repeating them for the
// same seed.
class TCaseRun {
public:
    TCaseRun(const TSoakCase& Case, int CaseIndex, const TSoakOptions& Options)
        : fCase(Case), fIndex(CaseIndex), fOptions(Options), fRng(Options.Seed * 7919u + uint32_t(CaseIndex))
    {
    }

    // Faults are set only after the scan, so the scan runs on a clean link. They are cleared
    // before Injected reads the counters, and a failed start or scan writes nothing.
    TSoakTally Run()
    {
        const int64_t start = platform::TickCount();
        if (StartSimulator() && Scan()) {
            fSession->MBXComm().SetFastBlockTransfer(fCase.Fast);
            fController->SetFaults(Faults(fCase.LossPercent, fOptions.Faults));
            // No module starts broken; from here Write and WriteAllAtOnce keep this per module.
            fBroken.assign(size_t(fOptions.Modules), false);
            for (int round = 0; round < fOptions.Rounds; ++round) {
                if (fCase.AtOnce) {
                    WriteAllAtOnce(round);
                    continue;
                }
                for (int m = 0; m < fOptions.Modules; ++m)
                    WriteAndReadBack(round, m);
            }
            fController->SetFaults({});
            Injected();
        } else {
            fTally.ScanFailed = true;
        }
        fTally.CaseMs = platform::TickCount() - start;
        return fTally;
    }

private:
    // The foreign controller (NAD 3) is added first and the module controller (NAD 5) second, with
    // its own seed Seed * 31 + index. False if either add fails, the bus is not a TSimModuleBus or
    // the simulator does not start.
    bool StartSimulator()
    {
        fSimulator = std::make_unique<sim::TSimulator>();
        sim::SimControllerConfig other; // only there to send the foreign answers from
        other.nad = 3;
        other.ip = "127.0.0.3";
        sim::SimControllerConfig c;
        c.nad = 5;
        c.ip = "127.0.0.2";
        c.seed = fOptions.Seed * 31u + uint32_t(fIndex);
        for (int m = 0; m < fOptions.Modules; ++m)
            c.modules.push_back(testsupport::SimModule(kFirstNAD + uint32_t(m), kCard, kFirstSerial + uint32_t(m), "a=1"));
        if (!fSimulator->AddController(other) || !(fController = fSimulator->AddController(c)))
            return false;
        fBus = dynamic_cast<sim::TSimModuleBus*>(fController->ModuleBus());
        return fBus && fSimulator->Start();
    }

    // Up to three scans on controller 5; success needs a finished scan that found exactly
    // Options.Modules modules.
    bool Scan()
    {
        fSession = std::make_unique<TWorkflowSession>(fUser);
        fSession->SetCommSettings({.TimeoutMBXDetection = 1000});
        fSession->ChooseKorvo(5);
        for (int attempt = 0; attempt < 3; ++attempt)
            if (ScanMBXDevices(*fSession) == TRunResult::rrDone && fSession->Modules().Count() == fOptions.Modules)
                return true;
        return false;
    }

    void WriteAndReadBack(int Round, int M)
    {
        const uint32_t nad = kFirstNAD + uint32_t(M);
        TMBXDevice* device = fSession->Modules().FindByNAD(int32_t(nad));
        if (!device)
            throw std::runtime_error("module " + std::to_string(nad) + " left the table");
        // A module whose image was left half written gets firmware next, so it can start again.
        const bool firmware = fBroken[size_t(M)] || (Round + M + fIndex) % 2 == 0;
        Write(*device, M, firmware, uint8_t(Round % 200));
        ReadBack(*device, M, firmware);
    }

    // The firmware of every module in one run, all at once; then each module is checked on its own
    // in the simulator's memory and read back.
    void WriteAllAtOnce(int Round)
    {
        const std::string path = fDir.filePath("soak.hex").toStdString();
        testsupport::WriteHexFile(path, Firmware(fRng, fOptions.FirmwareSize, uint8_t(Round % 200)));
        if (!fSession->OpenFirmware(path))
            throw std::runtime_error("the soak's firmware file was refused");
        fSession->CheckAllModules(true);
        // One send per module for this write only; it is set back to 1 so single writes and reads
        // go one at a time.
        fSession->SetParallelSends(fOptions.Modules);
        fUser.Reset();
        const platform::TDateTime before = platform::Now();
        const int64_t start = platform::TickCount();
        // Timed by the clock around the whole call rather than by the user's progress intervals.
        WriteNewNADs(*fSession, {.Firmware = true});
        fTally.TransferMs += platform::TickCount() - start;
        const platform::TDateTime after = platform::Now();
        fSession->SetParallelSends(1);
        for (int m = 0; m < fOptions.Modules; ++m) {
            TMBXDevice* device = fSession->Modules().FindByNAD(int32_t(kFirstNAD + uint32_t(m)));
            if (!device)
                throw std::runtime_error("module " + std::to_string(kFirstNAD + uint32_t(m)) + " left the table");
            // Blocks are 128 bytes rounded up: 300 bytes gives 3.
            fTally.Blocks += int((fOptions.FirmwareSize + 127) / 128);
            ++fTally.WritesTried;
            // A failed module is marked broken and left out of the read-backs below.
            if (device->Status() != TMBXStatus::isOK) {
                ++fTally.WritesFailed;
                Failed("firmware write (all at once)", *device);
                fBroken[size_t(m)] = true;
                continue;
            }
            Count(CheckFirmware(*fBus, m, *fSession->Firmware(), kFirstSerial + uint32_t(m), uint32_t(device->NAD()),
                                before, after),
                  fTally.WritesOk, fTally.WritesSilent, "firmware write (all at once)", *device);
            fBroken[size_t(m)] = false;
        }
        // A read-back starts a run of its own, which clears every row's status: only after all
        // writes were judged.
        for (int m = 0; m < fOptions.Modules; ++m)
            if (!fBroken[size_t(m)])
                ReadBack(*fSession->Modules().FindByNAD(int32_t(kFirstNAD + uint32_t(m))), m, true);
    }

    // Unchecks every row and then checks only Device, so the next workflow operation touches that
    // module alone; throws if it cannot be checked.
    void Choose(TMBXDevice& Device)
    {
        fSession->CheckAllModules(false);
        if (!fSession->SetChecked(&Device, true))
            throw std::runtime_error("module " + std::to_string(Device.NAD()) + " cannot be checked");
    }

    // The file at the same path in the temporary directory is rewritten for each write, then
    // opened through the session before the module is chosen.
    void Write(TMBXDevice& Device, int M, bool IsFirmware, uint8_t Minor)
    {
        std::string text;
        if (IsFirmware) {
            const std::string path = fDir.filePath("soak.hex").toStdString();
            testsupport::WriteHexFile(path, Firmware(fRng, fOptions.FirmwareSize, Minor));
            if (!fSession->OpenFirmware(path))
                throw std::runtime_error("the soak's firmware file was refused");
        } else {
            text = Configuration(fRng, fOptions.ConfigurationSize);
            const std::string path = fDir.filePath("soak.ini").toStdString();
            std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
            if (!fSession->OpenConfiguration(path))
                throw std::runtime_error("the soak's configuration file was refused");
        }
        Choose(Device);
        fUser.Reset();
        const platform::TDateTime before = platform::Now();
        WriteNewNADs(*fSession, {.Firmware = IsFirmware, .Configuration = !IsFirmware});
        const platform::TDateTime after = platform::Now();
        // The configuration counts its zero terminator: 200 characters make 201 bytes, which is 2
        // blocks.
        const size_t bytes = IsFirmware ? fOptions.FirmwareSize : fOptions.ConfigurationSize + 1;
        fTally.Blocks += int((bytes + 127) / 128);
        fTally.TransferMs += fUser.TransferMs;
        ++fTally.WritesTried;
        const std::string what = IsFirmware ? "firmware write" : "configuration write";
        if (Device.Status() != TMBXStatus::isOK) {
            ++fTally.WritesFailed;
            Failed(what, Device);
            // A failed firmware write marks the module broken; a failed configuration write keeps
            // its earlier mark.
            fBroken[size_t(M)] = fBroken[size_t(M)] || IsFirmware;
            return;
        }
        const std::string wrong =
            IsFirmware ? CheckFirmware(*fBus, M, *fSession->Firmware(), kFirstSerial + uint32_t(M), uint32_t(Device.NAD()),
                                       before, after)
                       : CheckConfiguration(*fBus, M, text);
        Count(wrong, fTally.WritesOk, fTally.WritesSilent, what, Device);
        // A firmware write that ended ok clears the mark even when its image was found wrong.
        if (IsFirmware)
            fBroken[size_t(M)] = false;
    }

    // The folder is emptied first, so exactly one file must appear, and any other count is
    // reported as a silent fault such as "0 files". The file is compared with memory sized by the
    // device's code size.
    void ReadBack(TMBXDevice& Device, int M, bool IsFirmware)
    {
        const fs::path folder = fs::path(fDir.path().toStdString()) / "back";
        fs::remove_all(folder);
        fs::create_directories(folder);
        Choose(Device);
        fUser.Reset();
        IsFirmware ? ReadFirmware(*fSession, folder.string()) : ReadConfiguration(*fSession, folder.string());
        ++fTally.ReadsTried;
        const std::string what = IsFirmware ? "firmware read-back" : "configuration read-back";
        if (Device.Status() != TMBXStatus::isOK) {
            ++fTally.ReadsFailed;
            Failed(what, Device);
            return;
        }
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(folder))
            files.push_back(e.path());
        const std::string wrong =
            files.size() != 1 ? std::to_string(files.size()) + " files"
                              : FirstDifference(FileBytes(files[0]), HeldForReadBack(*fBus, M, IsFirmware, Device.CodeSize()));
        Count(wrong, fTally.ReadsOk, fTally.ReadsSilent, what, Device);
    }

    // Only for operations whose status was ok: an empty Wrong counts as ok, anything else as a
    // silent corruption with its description.
    void Count(const std::string& Wrong, int& Ok, int& Silent, const std::string& What, const TMBXDevice& Device)
    {
        if (Wrong.empty()) {
            ++Ok;
        } else {
            ++Silent;
            fTally.Corruptions.push_back(What + " of module " + std::to_string(Device.NAD()) + " ended ok: " + Wrong);
        }
        Trace(What, Device, Wrong.empty() ? "ok" : "SILENT CORRUPTION: " + Wrong);
    }

    // The key joins operation, status text and the session's detail, so identical failures are
    // grouped and counted in one map entry.
    void Failed(const std::string& What, const TMBXDevice& Device)
    {
        const std::string stage = What + ": " + std::string(MBXStatusTextOf(Device.Status())) + " (" +
                                  fSession->StatusDetail(&Device) + ")";
        ++fTally.Failures[stage];
        Trace(What, Device, stage);
    }

    void Trace(const std::string& What, const TMBXDevice& Device, const std::string& Result)
    {
        if (fOptions.Verbose)
            std::fprintf(stderr, "  %s %s module %d: %s\n", fCase.Name.c_str(), What.c_str(), Device.NAD(),
                         Result.c_str());
    }

    // Reads the module controller's counters of lost, late, stray and foreign answers; snprintf
    // truncates the line to 199 characters.
    void Injected()
    {
        char line[200];
        std::snprintf(line, sizeof(line),
                      "injected: %llu requests lost, %llu answers lost, %llu late, %llu duplicated, %llu foreign",
                      (unsigned long long)fController->RequestsLost(), (unsigned long long)fController->AnswersLost(),
                      (unsigned long long)fController->LateAnswers(), (unsigned long long)fController->StrayAnswers(),
                      (unsigned long long)fController->ForeignAnswers());
        fTally.Injected = line;
    }

    // References: the caller's case and options must outlive the run, as they do in RunSoakCase.
    const TSoakCase& fCase;
    const int fIndex;
    const TSoakOptions& fOptions;
    std::mt19937 fRng;
    // Removed together with its files when the run is destroyed.
    QTemporaryDir fDir;
    // Declared before fSession, so it outlives the session it was given.
    TSoakUser fUser;
    std::unique_ptr<sim::TSimulator> fSimulator;
    sim::TSimController* fController = nullptr;
    sim::TSimModuleBus* fBus = nullptr;
    // Declared after fSimulator, so the session is destroyed before the simulator.
    std::unique_ptr<TWorkflowSession> fSession;
    std::vector<bool> fBroken;
    TSoakTally fTally;
};

} // namespace

// Fields in order Name, LossPercent, Fast, AtOnce.
std::vector<TSoakCase> DefaultCases()
{
    return {{"1% loss, paced", 1, false}, {"1% loss, fast", 1, true}, {"5% loss, paced", 5, false},
            {"5% loss, fast", 5, true}, {"1% loss, at once", 1, false, true}};
}

// A fresh TCaseRun per call, so no simulator, session or files carry over between cases.
TSoakTally RunSoakCase(const TSoakCase& Case, int CaseIndex, const TSoakOptions& Options)
{
    TCaseRun run(Case, CaseIndex, Options);
    return run.Run();
}

std::string SoakHeader()
{
    return "case              writes    ok  failed  silent   reads    ok  failed  silent  ms/block   seconds";
}

// ms/block is TransferMs over Blocks (1500 ms over 30 blocks gives 50), 0 when no block was sent;
// seconds come from CaseMs.
std::string SoakLine(const TSoakCase& Case, const TSoakTally& T)
{
    if (T.ScanFailed)
        return Case.Name + ": the modules were not found on a clean link; nothing written";
    char line[200];
    std::snprintf(line, sizeof(line), "%-16s %7d %5d %7d %7d %7d %5d %7d %7d %9.0f %9.1f", Case.Name.c_str(),
                  T.WritesTried, T.WritesOk, T.WritesFailed, T.WritesSilent, T.ReadsTried, T.ReadsOk, T.ReadsFailed,
                  T.ReadsSilent, T.Blocks ? double(T.TransferMs) / T.Blocks : 0.0, T.CaseMs / 1000.0);
    return line;
}

// Failures appear in key order of the map, then corruptions in the order they were found.
std::string SoakDetails(const TSoakTally& T)
{
    std::string text = T.Injected.empty() ? "" : "    " + T.Injected + "\n";
    for (const auto& [stage, count] : T.Failures)
        text += "    " + std::to_string(count) + " x " + stage + "\n";
    for (const std::string& c : T.Corruptions)
        text += "    " + c + "\n";
    return text;
}

} // namespace soak
