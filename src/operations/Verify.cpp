#include "session/SessionInternal.h"

#include "operations/Verify.h"

#include <algorithm>
#include <cstdio>

using namespace wfdetail;

namespace {

constexpr size_t SerialAt = MBXHeaderOffset + 8;       // serial_number, transfer_date and
constexpr size_t PerModuleEnd = MBXHeaderOffset + 20;  // network_address follow one another
constexpr size_t CodeSizeAt = MBXHeaderOffset + 2;
constexpr size_t CrcAt = MBXHeaderOffset + 24;

std::string Hex4(uint64_t Value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04llX", static_cast<unsigned long long>(Value));
    return text;
}

std::string ChecksumText(const TFirmwareComparison& C)
{
    if (!C.ModuleChecksumKnown)
        return "the module's header checksum cannot be checked";
    if (C.ModuleChecksumMatches())
        return "header checksum matches the module's image";
    return "header checksum " + Hex4(C.ModuleCrc) + ", the module's image gives " + Hex4(C.ModuleBodyCrc);
}

} // namespace

bool IsPerModuleHeaderByte(size_t Address)
{
    return Address >= SerialAt && Address < PerModuleEnd;
}

TFirmwareComparison CompareFirmware(const TMemoryStream& Image, const std::vector<uint8_t>& Module)
{
    TMemoryStream expected(Image.Bytes());
    PrepareMBXFirmwareImage(expected);
    const std::vector<uint8_t>& want = expected.Bytes();
    TFirmwareComparison c;
    c.Compared = want.size();
    for (size_t at = 0; at < want.size(); ++at) {
        if (IsPerModuleHeaderByte(at) || (at < Module.size() && Module[at] == want[at]))
            continue;
        if (c.FirstDifference < 0)
            c.FirstDifference = int64_t(at);
        ++c.Differing;
    }
    if (Module.size() >= MBXHeaderOffset + MBXHeaderSize) {
        c.ModuleCodeSize = GetBE16(Module.data() + CodeSizeAt);
        c.ModuleCrc = GetBE16(Module.data() + CrcAt);
        // A code size of 0 is a full 64 KiB image (the field holds the length modulo 65536).
        const size_t body = c.ModuleCodeSize == 0 ? 0x10000 : c.ModuleCodeSize;
        c.ModuleChecksumKnown = body <= Module.size();
        if (c.ModuleChecksumKnown)
            c.ModuleBodyCrc = MBXImageChecksum(Module.data(), body);
    }
    return c;
}

uint32_t VerifyReadSize(size_t ImageSize, uint16_t ModuleCodeSize)
{
    return uint32_t(std::min<size_t>(std::max<size_t>(ImageSize, ModuleCodeSize), 0x10000));
}

std::string VerifyOutcomeName(TVerifyOutcome Outcome)
{
    switch (Outcome) {
    case TVerifyOutcome::voIdentical: return "identical";
    case TVerifyOutcome::voDiffers: return "differs";
    case TVerifyOutcome::voNotRead: return "not read";
    }
    return {};
}

std::string VerifyResultText(const TVerifyResult& R)
{
    std::string text = "module NAD " + std::to_string(R.NAD) + ": ";
    const TFirmwareComparison& c = R.Comparison;
    switch (R.Outcome) {
    case TVerifyOutcome::voIdentical:
        text += "identical; " + ChecksumText(c);
        break;
    case TVerifyOutcome::voDiffers:
        text += "differs from " + Hex4(uint64_t(c.FirstDifference)) + " on, " + std::to_string(c.Differing) +
                (c.Differing == 1 ? " byte; " : " bytes; ") + ChecksumText(c);
        break;
    case TVerifyOutcome::voNotRead:
        text += "not read";
        break;
    }
    if (!R.Problem.empty())
        text += " (" + R.Problem + ")";
    return text;
}

// ---- the verify run ----

TRunResult TWorkflowSession::VerifyFirmware(std::vector<TVerifyResult>& Results)
{
    Results.clear();
    return Guarded([&] { return DoVerifyFirmware(Results); }, "the verify");
}

TRunResult TWorkflowSession::DoVerifyFirmware(std::vector<TVerifyResult>& Results)
{
    if (!fMBXFirmware || CheckedCount() == 0)
        return TRunResult::rrRefused;
    if (RefusedRows(CheckedModules()))
        return TRunResult::rrRefused;
    fUser.WaitCursor(true);
    BeginRun(TRunKind::rkVerify, CheckedModules());
    const std::vector<TMBXDevice*> rows = fModules.List();
    const int checkedRows = CheckedCount();
    int count = 0;
    bool anyFailed = false, anyCancelled = false;
    for (TMBXDevice* d : rows) {
        if (!Contains(d) || !Checked(d))
            continue;
        ReachRow(d);
        TVerifyResult result;
        result.NAD = d->NAD();
        const TModuleOutcome out = VerifyOne(d, ++count, checkedRows, result);
        Results.push_back(result);
        anyFailed = anyFailed || (!out.Ok && !out.Canceled);
        anyCancelled = anyCancelled || out.Canceled;
        if (out.Canceled || out.EndRun)
            break;
    }
    fUser.ProgressHide();
    fUser.WaitCursor(false);
    return anyCancelled ? TRunResult::rrCancelled : anyFailed ? TRunResult::rrFailed : TRunResult::rrDone;
}

// Boot loader, read-back, comparison, firmware started again. The row ends ok only when the module
// holds the image and its firmware runs again.
TWorkflowSession::TModuleOutcome TWorkflowSession::VerifyOne(TMBXDevice* Device, int Count, int CheckedRows,
                                                            TVerifyResult& Result)
{
    TModuleOutcome out;
    const TSessionHistory::TScope record = fHistory->VerifyStarted(*Device);
    const bool inRange = Device->NAD() >= 0 && Device->NAD() <= mbx::MaxNAD;
    if (!inRange || !ConnectTo(Device->NAD())) {
        Result.Problem = inRange ? "connecting to the controller failed" : "NAD out of range";
        SetDetail(Device, Result.Problem);
        SetModuleStatus(Device, TMBXStatus::isError);
        if (inRange)
            fUser.ShowMessage(wftext::ErrorConnecting, TMessageKind::mkInformation);
        out.EndRun = inRange; // the next module would fail the same way
        return out;
    }
    std::string failed;
    bool canceled = false;
    const std::unique_ptr<TMemoryStream> stream = ReadFirmwareForVerify(Device, Count, CheckedRows, failed, canceled);
    if (stream) {
        Result.Comparison = CompareFirmware(*fMBXFirmware, stream->Bytes());
        Result.Outcome = Result.Comparison.Identical() ? TVerifyOutcome::voIdentical : TVerifyOutcome::voDiffers;
        if (!Result.Comparison.Identical())
            failed = "the firmware differs from the file from " + Hex4(uint64_t(Result.Comparison.FirstDifference)) +
                     " on (" + std::to_string(Result.Comparison.Differing) +
                     (Result.Comparison.Differing == 1 ? " byte)" : " bytes)");
        Device->SetStatus(Result.Comparison.Identical() ? TMBXStatus::isOK : TMBXStatus::isError);
    } else {
        if (failed.empty())
            failed = canceled ? "reading cancelled" : "reading the firmware failed";
        Device->SetStatus(canceled ? TMBXStatus::isCancelled : TMBXStatus::isError);
    }
    fUser.RowStatusChanged(*Device);
    bool started = false;
    if (!canceled) {
        std::string startFailed;
        started = StartFirmwareAfterRead(Device, startFailed, canceled);
        if (!startFailed.empty()) {
            AddFailure(failed, startFailed);
            Result.Problem = startFailed;
        }
    } else {
        AddFailure(failed, "the module waits in its boot loader");
    }
    if (!stream)
        Result.Problem = failed;
    if (!failed.empty())
        SetDetail(Device, failed);
    fMBXComm->Disconnect();
    out.Ok = stream && Result.Comparison.Identical() && started;
    out.Canceled = canceled;
    return out;
}

std::unique_ptr<TMemoryStream> TWorkflowSession::ReadFirmwareForVerify(TMBXDevice* Device, int Count, int CheckedRows,
                                                                       std::string& Failed, bool& Canceled)
{
    if (!fMBXComm->MBX_StartBoot())
        Failed = "starting the boot loader failed";
    DelayMs(BootSettleMs);
    SetModuleStatus(Device, TMBXStatus::isReadingFirmware);
    fProgressPercentage = 0;
    fUser.ProgressShow("Verifying...", ModuleText("Verifying firmware", Count, CheckedRows), true, false);
    if (!Failed.empty())
        return nullptr;
    StartTransfer(Device);
    std::unique_ptr<TMemoryStream> stream =
        fMBXComm->ReadCode(0, VerifyReadSize(fMBXFirmware->Size(), Device->CodeSize()), Canceled);
    EndTransfer();
    return stream;
}
