// The send run with several modules at once: ten modules, 8 KiB of firmware each, written one after
// the other and all at once, beside one module alone, in the same run against the same simulator.
// Every module's memory is checked in the simulator after each run.
#include "BenchCommon.h"
#include "BenchFigures.h"

#include "Fixtures.h"
#include "link/uCommSettings.h"
#include "sim/SimModules.h"
#include "operations/Operations.h"
#include "session/WorkflowSession.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

constexpr int kModules = 10;
constexpr size_t kImageSize = 8192;

struct TQuietUser : testsupport::TRecordingUser {
    TQuietUser() { confirm = true; }
};

// Each module holds the image with its own serial in the header.
int ModulesHoldingImage(sim::TSimModuleBus& Bus, const std::vector<uint8_t>& Image, int Count)
{
    int exact = 0;
    for (int i = 0; i < Count; ++i) {
        const std::vector<uint8_t> mem = Bus.ReadMemory(i, 0, uint32_t(Image.size()));
        const TMBXHeader h = DecodeMBXHeader(mem.data() + MBXHeaderOffset);
        const bool body = std::equal(Image.begin(), Image.begin() + MBXHeaderOffset, mem.begin()) &&
                          std::equal(Image.begin() + MinFirmwareImageSize, Image.end(), mem.begin() + MinFirmwareImageSize);
        exact += body && h.serial_number == uint32_t(1000 + i) && h.crc == MBXImageChecksum(Image.data(), Image.size());
    }
    return exact;
}

// Wall time of one send run over the first Count rows, Parallel at once; -1 when a module failed.
double TimedRun(TWorkflowSession& Session, int Count, int Parallel)
{
    for (int i = 0; i < Session.Modules().Count(); ++i)
        Session.SetChecked(Session.Modules()[i], i < Count);
    Session.SetParallelSends(Parallel);
    const double start = NowMs();
    const TRunResult result = WriteNewNADs(Session, {.Firmware = true});
    const double wall = NowMs() - start;
    return result == TRunResult::rrDone ? wall : -1;
}

} // namespace

void ParallelFigures()
{
    testsupport::TSimRig rig;
    std::vector<sim::SimModuleConfig> modules;
    for (int i = 0; i < kModules; ++i)
        modules.push_back(testsupport::SimModule(uint32_t(10 + i), 29, uint32_t(1000 + i)));
    TQuietUser user;
    std::unique_ptr<TWorkflowSession> session = rig.Scanned(user, modules);
    if (!session) {
        std::printf("parallel: the simulator did not start or the scan missed modules\n");
        return;
    }
    QTemporaryDir dir;
    const std::string hex = dir.filePath("fw.hex").toStdString();
    const std::vector<uint8_t> image = testsupport::FirmwareImage(kImageSize, 29, 4, 2, 0, 0);
    testsupport::WriteHexFile(hex, image);
    if (!session->OpenFirmware(hex)) {
        std::printf("parallel: the firmware file was refused\n");
        return;
    }
    const double one = TimedRun(*session, 1, 1);
    const double parallel = TimedRun(*session, kModules, kModules);
    const int exactParallel = ModulesHoldingImage(*rig.bus, image, kModules);
    const double sequential = TimedRun(*session, kModules, 1);
    const int exactSequential = ModulesHoldingImage(*rig.bus, image, kModules);
    Figure("parallel_ratio", one > 0 && parallel > 0 ? parallel / one : -1, 3,
           "goal <= 1.3; 10 modules at once / one module alone");
    Figure("sequential_ratio", one > 0 && sequential > 0 ? sequential / one : -1, 3,
           "about 10; 10 modules one after the other / one alone");
    Note("one module alone " + std::to_string(int(one)) + " ms; 10 at once " + std::to_string(int(parallel)) +
         " ms (" + std::to_string(exactParallel) + " of 10 hold exactly their image); 10 one after the other " +
         std::to_string(int(sequential)) + " ms (" + std::to_string(exactSequential) + " of 10 exact)");
}

} // namespace bench
