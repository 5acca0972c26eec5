/*
 * Verifies module firmware against the loaded firmware file without writing anything. TVerify::Run
 * walks the checked rows in table order and calls VerifyOne for each. VerifyOne connects, has
 * ReadFirmwareForVerify start the boot loader and read the code back, compares the bytes with
 * CompareFirmware, then starts the firmware again. Each row tried adds one TVerifyResult to the
 * caller's vector. CompareFirmware prepares a copy of the image and skips the per-module header
 * bytes; VerifyResultText turns a result into the user's line. A cancel or a failed connection
 * ends the run.
 */
#include "operations/Verify.h"

#include "modulebus/uMBXComm.h"
#include "modules/uMBXDevices.h"
#include "modules/uMBXHelper.h"
#include "session/LoadedFiles.h"
#include "session/RunContext.h"
#include "session/SessionHistory.h"
#include "session/WorkflowTexts.h"
#include "link/uCommSettings.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cstdio>

using namespace wfdetail;

namespace {

// SerialAt up to PerModuleEnd is a half-open span of 12 bytes, from header offset 8 to 20.
constexpr size_t SerialAt = MBXHeaderOffset + 8;       // serial_number, transfer_date and
constexpr size_t PerModuleEnd = MBXHeaderOffset + 20;  // network_address follow one another
constexpr size_t CodeSizeAt = MBXHeaderOffset + 2;
constexpr size_t CrcAt = MBXHeaderOffset + 24;

std::string Hex4(uint64_t Value)
{
    char text[16];
    // The value is padded to at least four hex digits, e.g. 0x123 becomes "0x0123".
    std::snprintf(text, sizeof(text), "0x%04llX", static_cast<unsigned long long>(Value));
    return text;
}

std::string ChecksumText(const TFirmwareComparison& C)
{
    // Unknown is checked first, so a mismatch is reported only when both checksums exist.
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
    // The work is done on a copy, so the caller's image is never changed; the prepared copy is
    // what a send would write.
    TMemoryStream expected(Image.Bytes());
    PrepareMBXFirmwareImage(expected);
    const std::vector<uint8_t>& want = expected.Bytes();
    TFirmwareComparison c;
    c.Compared = want.size();
    // Only the image's length is compared, so extra bytes read from the module are not counted. A
    // byte past the end of Module counts as differing. For example, with a 1000-byte image and 900
    // bytes read, bytes 900..999 differ, apart from any per-module header bytes.
    for (size_t at = 0; at < want.size(); ++at) {
        if (IsPerModuleHeaderByte(at) || (at < Module.size() && Module[at] == want[at]))
            continue;
        if (c.FirstDifference < 0)
            c.FirstDifference = int64_t(at);
        ++c.Differing;
    }
    // The header fields are taken only when the read reached past the whole header; otherwise
    // ModuleChecksumKnown stays false.
    if (Module.size() >= MBXHeaderOffset + MBXHeaderSize) {
        c.ModuleCodeSize = GetBE16(Module.data() + CodeSizeAt);
        c.ModuleCrc = GetBE16(Module.data() + CrcAt);
        // A code size of 0 is a full 64 KiB image (the field holds the length modulo 65536).
        const size_t body = c.ModuleCodeSize == 0 ? 0x10000 : c.ModuleCodeSize;
        // The checksum is computed only when the module's full code size was read; a code size of
        // 0 needs all 65536 bytes.
        c.ModuleChecksumKnown = body <= Module.size();
        if (c.ModuleChecksumKnown)
            c.ModuleBodyCrc = MBXImageChecksum(Module.data(), body);
    }
    return c;
}

uint32_t VerifyReadSize(size_t ImageSize, uint16_t ModuleCodeSize)
{
    // For example, an image of 3000 bytes and a code size of 5000 read 5000 bytes; the result
    // never exceeds 65536.
    return uint32_t(std::min<size_t>(std::max<size_t>(ImageSize, ModuleCodeSize), 0x10000));
}

std::string VerifyOutcomeName(TVerifyOutcome Outcome)
{
    switch (Outcome) {
    case TVerifyOutcome::voIdentical: return "identical";
    case TVerifyOutcome::voDiffers: return "differs";
    case TVerifyOutcome::voNotRead: return "not read";
    }
    // Reached only for a value outside the enumerators.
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
        // For example, one byte differing at 0x0123 gives "differs from 0x0123 on, 1 byte; "
        // followed by the checksum text.
        text += "differs from " + Hex4(uint64_t(c.FirstDifference)) + " on, " + std::to_string(c.Differing) +
                (c.Differing == 1 ? " byte; " : " bytes; ") + ChecksumText(c);
        break;
    case TVerifyOutcome::voNotRead:
        text += "not read";
        break;
    }
    // A problem is appended in parentheses for every outcome.
    if (!R.Problem.empty())
        text += " (" + R.Problem + ")";
    return text;
}

TRunResult TVerify::Run(TRunContext& C)
{
    fResults.clear();
    TModuleTable& table = C.Table();
    // A run with no firmware loaded or no checked rows is refused before the cursor or any row
    // changes.
    if (!C.Files().Firmware() || table.CheckedCount() == 0)
        return TRunResult::rrRefused;
    if (C.RefusedRows(table.CheckedModules()))
        return TRunResult::rrRefused;
    C.User().WaitCursor(true);
    C.BeginRun(TRunKind::rkVerify, table.CheckedModules());
    // The rows are taken as a snapshot; rows that leave the table or are unchecked during the run
    // are skipped.
    const std::vector<TMBXDevice*> rows = table.Modules().List();
    const int checkedRows = table.CheckedCount();
    int count = 0;
    bool anyFailed = false, anyCancelled = false;
    for (TMBXDevice* d : rows) {
        if (!table.Contains(d) || !table.Checked(d))
            continue;
        table.ReachRow(d);
        TVerifyResult result;
        result.NAD = d->NAD();
        // Count numbers only the rows actually tried, starting at 1, against the checked count
        // taken before the loop.
        const TModuleOutcome out = VerifyOne(C, d, ++count, checkedRows, result);
        fResults.push_back(result);
        anyFailed = anyFailed || (!out.Ok && !out.Canceled);
        anyCancelled = anyCancelled || out.Canceled;
        if (out.Canceled || out.EndRun)
            break;
    }
    C.User().ProgressHide();
    C.User().WaitCursor(false);
    // Cancelled outranks failed, and failed outranks done.
    return anyCancelled ? TRunResult::rrCancelled : anyFailed ? TRunResult::rrFailed : TRunResult::rrDone;
}

// Boot loader, read-back, comparison, firmware started again. The row ends ok only when the module
// holds the image and its firmware runs again.
TModuleOutcome TVerify::VerifyOne(TRunContext& C, TMBXDevice* Device, int Count, int CheckedRows, TVerifyResult& Result)
{
    TModuleOutcome out;
    const TSessionHistory::TScope record = C.History().VerifyStarted(*Device);
    const bool inRange = Device->NAD() >= 0 && Device->NAD() <= mbx::MaxNAD;
    if (!inRange || !C.ConnectTo(Device->NAD())) {
        Result.Problem = inRange ? "connecting to the controller failed" : "NAD out of range";
        C.Table().SetDetail(Device, Result.Problem);
        C.Table().SetStatus(Device, TMBXStatus::isError);
        if (inRange)
            C.User().ShowMessage(wftext::ErrorConnecting, TMessageKind::mkInformation);
        // An out-of-range NAD fails only this row. A failed connection ends the whole run.
        out.EndRun = inRange; // the next module would fail the same way
        return out;
    }
    std::string failed;
    bool canceled = false;
    const std::unique_ptr<TMemoryStream> stream = ReadFirmwareForVerify(C, Device, Count, CheckedRows, failed, canceled);
    if (stream) {
        Result.Comparison = CompareFirmware(*C.Files().Firmware(), stream->Bytes());
        Result.Outcome = Result.Comparison.Identical() ? TVerifyOutcome::voIdentical : TVerifyOutcome::voDiffers;
        if (!Result.Comparison.Identical())
            failed = "the firmware differs from the file from " + Hex4(uint64_t(Result.Comparison.FirstDifference)) +
                     " on (" + std::to_string(Result.Comparison.Differing) +
                     (Result.Comparison.Differing == 1 ? " byte)" : " bytes)");
        // The status is set on the device itself, so RowStatusChanged is needed to show it.
        Device->SetStatus(Result.Comparison.Identical() ? TMBXStatus::isOK : TMBXStatus::isError);
    } else {
        if (failed.empty())
            failed = canceled ? "reading cancelled" : "reading the firmware failed";
        Device->SetStatus(canceled ? TMBXStatus::isCancelled : TMBXStatus::isError);
    }
    C.User().RowStatusChanged(*Device);
    bool started = false;
    // After a cancel the firmware is not started again, so the module stays in its boot loader and
    // the detail says so.
    if (!canceled) {
        std::string startFailed;
        started = StartFirmwareAfterRead(C, Device, startFailed, canceled);
        // A start failure is added to the row's detail and replaces Problem.
        if (!startFailed.empty()) {
            AddFailure(failed, startFailed);
            Result.Problem = startFailed;
        }
    } else {
        AddFailure(failed, "the module waits in its boot loader");
    }
    // When nothing was read, Problem gets the full failure text, including any start failure.
    // After a read, a difference shows in Comparison, not in Problem.
    if (!stream)
        Result.Problem = failed;
    if (!failed.empty())
        C.Table().SetDetail(Device, failed);
    C.MBXComm().Disconnect();
    // Ok needs a read, an identical image and a successful restart.
    out.Ok = stream && Result.Comparison.Identical() && started;
    out.Canceled = canceled;
    return out;
}

std::unique_ptr<TMemoryStream> TVerify::ReadFirmwareForVerify(TRunContext& C, TMBXDevice* Device, int Count,
                                                              int CheckedRows, std::string& Failed, bool& Canceled)
{
    // If the boot loader fails to start, the settle delay, reading status and progress window
    // still happen before the read is skipped.
    if (!C.MBXComm().MBX_StartBoot())
        Failed = "starting the boot loader failed";
    DelayMs(BootSettleMs);
    C.Table().SetStatus(Device, TMBXStatus::isReadingFirmware);
    C.Table().StartProgress(nullptr);
    C.User().ProgressShow("Verifying...", ModuleText("Verifying firmware", Count, CheckedRows), true, false);
    if (!Failed.empty())
        return nullptr;
    C.StartTransfer(Device);
    std::unique_ptr<TMemoryStream> stream =
        C.MBXComm().ReadCode(0, VerifyReadSize(C.Files().Firmware()->Size(), Device->CodeSize()), Canceled);
    // EndTransfer runs whether or not the read succeeded.
    C.EndTransfer();
    return stream;
}
