// The module bus: the module scan against its detection time plus the card information, and the
// transfers against the pauses the module protocol mandates (500 ms after starting the boot loader
// and after the last frame of every 128-byte block).
#include "BenchCommon.h"
#include "BenchFigures.h"

#include "Fixtures.h"
#include "link/uCommSettings.h"
#include "modulebus/uMBXComm.h"
#include "sim/Simulator.h"

#include <cstdio>

namespace bench {

namespace {

constexpr int kScanModules = 20;
// A module answers the card information request at once, but its frames travel back only with the
// tunnel's next 10 ms poll: on average half a period after the request.
constexpr double kCardInfoFloorMs = 5;
constexpr size_t kImageSize = 8192;
constexpr double kPauseMs = 500;

// Notes when the card reading starts and when each module's turn comes.
class TTimedUser : public testsupport::TRecordingUser {
public:
    double cardsStart = 0;     // the first module's turn
    std::vector<double> turns; // when each module's turn came
    void ProgressShow(const std::string& Title, const std::string& Text, bool CancelVisible, bool Marquee) override
    {
        if (Text.rfind("Reading card info (", 0) == 0)
            turns.push_back(NowMs());
        if (cardsStart == 0 && Text.rfind("Reading card info (1 of", 0) == 0)
            cardsStart = NowMs();
        TRecordingUser::ProgressShow(Title, Text, CancelVisible, Marquee);
    }
};

void ModuleScanFigure()
{
    testsupport::TSimRig rig;
    std::vector<sim::SimModuleConfig> modules;
    for (int i = 0; i < kScanModules; ++i)
        modules.push_back(testsupport::SimModule(uint32_t(10 + i), 29, uint32_t(1000 + i)));
    if (!rig.Start(modules)) {
        std::printf("module scan: the simulator did not start\n");
        return;
    }
    TTimedUser user;
    TWorkflowSession session(user);
    session.ChooseKorvo(5);
    const double start = NowMs();
    const TRunResult result = ScanMBXDevices(session);
    const double end = NowMs();
    int read = 0;
    for (const TMBXDevice* d : session.Modules().List())
        read += d->Serial() != 0;
    const double floor = session.CommSettings().TimeoutMBXDetection + kScanModules * kCardInfoFloorMs;
    Figure("module_scan_ratio", (end - start) / floor, 4, "no goal set; 1 = detection time + 5 ms per module");
    Figure("cardinfo_ms_per_module", user.cardsStart > 0 ? (end - user.cardsStart) / kScanModules : -1, 2,
           "goal <= 40");
    std::vector<double> each;
    for (size_t i = 0; i < user.turns.size(); ++i)
        each.push_back((i + 1 < user.turns.size() ? user.turns[i + 1] : end) - user.turns[i]);
    Note("one module's card information: median " + std::to_string(Median(each)) + " ms, longest " +
         std::to_string(Percentile(each, 100)) + " ms");
    Note("module scan of " + std::to_string(kScanModules) + " modules in " + std::to_string(int(end - start)) +
         " ms (detection " + std::to_string(session.CommSettings().TimeoutMBXDetection) + " ms), result " +
         std::to_string(int(result)) + ", card information read from " + std::to_string(read));
}

std::vector<uint8_t> Pattern(size_t Size)
{
    std::vector<uint8_t> v(Size);
    for (size_t i = 0; i < Size; ++i)
        v[i] = uint8_t(5 + i * 13 + (i >> 8));
    return v;
}

// Boot loader start and a verified write of the whole image, as the send run does them.
double FlashRatio(TMBXCommunicator& Mbx, bool Fast, const std::vector<uint8_t>& Image, bool& Ok)
{
    Mbx.SetFastBlockTransfer(Fast);
    const double start = NowMs();
    TMemoryStream stream(Image);
    bool canceled = false;
    Ok = Mbx.MBX_StartBoot() && Mbx.SendCode(&stream, 0, canceled);
    const double wall = NowMs() - start;
    const double pauses = kPauseMs * double(1 + Image.size() / 128);
    return wall / pauses;
}

void TransferFigure()
{
    testsupport::TSimRig rig;
    if (!rig.Start({testsupport::SimModule(3, 29, 1)})) {
        std::printf("transfers: the simulator did not start\n");
        return;
    }
    // The figures measure the program against the mandated pauses: the virtual bus carries frames
    // without a bit-rate limit here; one more write at 100 kbit/s shows what the wire adds.
    rig.simulator->SetBitRate(0);
    TMBXCommunicator mbx;
    mbx.OBusMBXTunneller().Comm().Open("");
    mbx.OBusMBXTunneller().Comm().SetKorvoNAD(5);
    if (!mbx.Connect()) {
        std::printf("transfers: controller 5 did not answer\n");
        return;
    }
    mbx.SetNAD(3);
    const std::vector<uint8_t> image = Pattern(kImageSize);
    bool ok = false;
    const double ratio = FlashRatio(mbx, false, image, ok);
    Figure("flash_ratio", ratio, 4, "goal <= 1.03");
    Note(std::string("8 KiB verified write, one frame per exchange: ") + (ok ? "ok" : "FAILED") + ", " +
         std::to_string(int(ratio * kPauseMs * double(1 + kImageSize / 128))) + " ms");

    bool canceled = false;
    const double start = NowMs();
    std::unique_ptr<TMemoryStream> back = mbx.ReadCode(0, uint32_t(kImageSize), canceled);
    const double perBlock = (NowMs() - start) / double(kImageSize / 128);
    const bool same = back && back->Size() == kImageSize && std::equal(image.begin(), image.end(), back->Memory());
    Figure("readback_ms_per_block", perBlock, 2, "goal <= 25");
    Note(std::string("8 KiB read back: ") + (same ? "equals what was written" : "DIFFERS or FAILED"));

    const double fast = FlashRatio(mbx, true, image, ok);
    Figure("flash_ratio_fast_blocks", fast, 4, "goal <= 1.03");
    Note(std::string("8 KiB verified write, --fast-blocks: ") + (ok ? "ok" : "FAILED"));

    rig.simulator->SetBitRate(100000);
    const double wired = FlashRatio(mbx, false, image, ok);
    Figure("flash_ratio_at_100kbit", wired, 4, "no goal; each block's frames and its read-back on a 100 kbit/s bus");
    Note(std::string("8 KiB verified write on a 100 kbit/s bus: ") + (ok ? "ok" : "FAILED"));
    mbx.Disconnect();
}

} // namespace

void ModuleScanFigures()
{
    ModuleScanFigure();
}

void TransferFigures()
{
    TransferFigure();
}

} // namespace bench
