// Write times against the simulator on a clean link, with the modules' pacing and with fast block
// transfer: a 4 KiB verified write through the module communicator alone, and a 4 KiB firmware
// write through the whole send run (boot loader start, transfer, firmware start). Every 128-byte
// block costs a 500 ms pause in the module protocol, so 32 blocks cannot take less than 16 s.
#include "Fixtures.h"
#include "TestSupport.h"
#include "link/uCommSettings.h"
#include "modulebus/uMBXComm.h"
#include "platform/Platform.h"
#include "sim/Simulator.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

namespace {

constexpr size_t kImageSize = 4096;
constexpr double kFloorSeconds = kImageSize / 128 * 0.5;

std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed)
{
    std::vector<uint8_t> v(Size);
    for (size_t i = 0; i < Size; ++i)
        v[i] = uint8_t(Seed + i * 13 + (i >> 8));
    return v;
}

void Report(const char* What, bool Fast, bool Ok, double Seconds)
{
    std::printf("%-34s %-14s %s %6.2f s   floor %4.1f s of mandated pauses, %5.1f %% over, %4.0f ms per block\n",
                What, Fast ? "fast blocks" : "one per frame", Ok ? "ok    " : "FAILED", Seconds, kFloorSeconds,
                (Seconds / kFloorSeconds - 1) * 100, Seconds * 1000 / (kImageSize / 128));
    std::fflush(stdout);
}

// The module communicator alone, talking to one virtual module in its boot loader.
void VerifiedWrite(bool Fast)
{
    sim::TSimulator simulator;
    sim::SimControllerConfig c;
    c.ip = "127.0.0.2";
    c.modules = {testsupport::SimModule(3, 29, 1)};
    TMBXCommunicator mbx;
    if (!simulator.AddController(c) || !simulator.Start() || !mbx.OBusMBXTunneller().Comm().Open("")) {
        std::printf("verified write: the simulator did not start\n");
        return;
    }
    mbx.OBusMBXTunneller().Comm().SetKorvoNAD(5);
    mbx.SetFastBlockTransfer(Fast);
    bool ok = mbx.Connect();
    mbx.SetNAD(3);
    ok = ok && mbx.MBX_StartBoot();
    TMemoryStream image(Pattern(kImageSize, 5));
    bool canceled = false;
    const int64_t start = platform::TickCount();
    ok = ok && mbx.SendCode(&image, 0, canceled);
    Report("4 KiB verified write (module bus)", Fast, ok, (platform::TickCount() - start) / 1000.0);
    mbx.Disconnect();
}

// The send run of the workflows, as the window and korvombx start it.
void FirmwareWrite(bool Fast)
{
    testsupport::TRecordingUser user;
    user.confirm = true;
    testsupport::TSimRig rig;
    auto session = rig.Scanned(user, {testsupport::SimModule(10, 29, 1001)});
    QTemporaryDir dir;
    const std::string hex = dir.filePath("fw4k.hex").toStdString();
    testsupport::WriteHexFile(hex, testsupport::FirmwareImage(kImageSize, 29, 5));
    if (!session || !session->OpenFirmware(hex)) {
        std::printf("firmware write: the simulator, the scan or the HEX file failed\n");
        return;
    }
    session->MBXComm().SetFastBlockTransfer(Fast);
    const int64_t start = platform::TickCount();
    const bool ok = session->WriteNewNADs({.Firmware = true}) == TRunResult::rrDone;
    Report("4 KiB firmware write (send run)", Fast, ok, (platform::TickCount() - start) / 1000.0);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (!testsupport::OnlyLoopbackIsUp()) {
        std::fputs("korvo-bench: refusing to open sockets outside a private network namespace (use scripts/bench)\n",
                   stderr);
        return 2;
    }
    for (bool fast : {false, true}) {
        ResetCommSettings();
        VerifiedWrite(fast);
        ResetCommSettings();
        FirmwareWrite(fast);
    }
    return 0;
}
