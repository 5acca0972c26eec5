/*
 * Reads the firmware or configuration of the checked modules back and saves each one to a file in
 * a chosen folder. Run checks the folder and the rows, then goes through the table in order and
 * calls ReadBackOne for each checked row. ReadBackOne connects, reads through the boot loader
 * (ReadModuleMemory), saves the bytes (SaveModuleFile), restarts the firmware and disconnects.
 * File names come from SafeFileNameComponent and ReadBackFileName, and SaveReadBack refuses any
 * name that is taken by something other than a regular file.
 */
#include "operations/ReadBack.h"

#include "modulebus/uMBXComm.h"
#include "operations/RunSteps.h"
#include "session/LoadedFiles.h"
#include "session/RunContext.h"
#include "session/SessionHistory.h"
#include "session/WorkflowTexts.h"

#include "platform/Platform.h"
#include "platform/Utf8Path.h"
#include "link/uCommSettings.h"
#include "modules/uMBXDevices.h"
#include "modules/uMBXHelper.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;
using namespace wfdetail;

namespace {

// Writes the bytes to Path, replacing a regular file of that name. Anything else at that name (a
// link that might lead out of the folder, a folder, a device) is left alone and the write refused.
bool SaveReadBack(const std::string& Path, const TMemoryStream& Stream)
{
    std::error_code ec;
    const fs::path path = platform::PathFromUtf8(Path);
    // symlink_status looks at a link itself rather than at what it points to, so a link counts as
    // not regular and is refused; a name that does not exist goes on to be created.
    const fs::file_status st = fs::symlink_status(path, ec);
    if (!ec && fs::exists(st) && !fs::is_regular_file(st))
        return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(reinterpret_cast<const char*>(Stream.Memory()), std::streamsize(Stream.Size()));
    // Closing flushes the buffer, so the stream state after close also catches a write that failed
    // at the flush.
    out.close();
    return bool(out);
}


} // namespace

// Control characters, DEL and the reserved characters each become '_', so "A/B:1" gives "A_B_1".
std::string SafeFileNameComponent(const std::string& Name)
{
    std::string out;
    out.reserve(Name.size());
    for (unsigned char c : Name) {
        const bool reserved = c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' ||
                              c == '"' || c == '<' || c == '>' || c == '|';
        out += reserved ? '_' : char(c);
    }
    // ".." names the parent folder, a leading dot hides the file: neither may come from a card name.
    for (size_t i = 0; i < out.size();) {
        size_t run = 0;
        while (i + run < out.size() && out[i + run] == '.')
            ++run;
        if (run >= 2)
            std::fill_n(out.begin() + std::ptrdiff_t(i), run, '_');
        // A dot run moves the index past the whole run, and any other character moves it by one;
        // "x..y" becomes "x__y", while the single dot of ".bin" stays.
        i += std::max<size_t>(run, 1);
    }
    // A lone leading dot is replaced too, so ".ini" becomes "_ini"; an empty name becomes "_".
    if (!out.empty() && out[0] == '.')
        out[0] = '_';
    if (out.empty())
        out = "_";
    return out;
}

std::string ReadBackFileName(const std::string& Folder, int32_t CardID, int32_t NAD, const std::string& Ext)
{
    // An empty result means no usable path, and SaveModuleFile treats it as a failure.
    if (Folder.empty())
        return {};
    // The extension is sanitized along with the rest; its single dot survives.
    const std::string name = SafeFileNameComponent(CardIdToName(CardID) + " " + std::to_string(NAD) + Ext);
    fs::path folder = platform::PathFromUtf8(Folder);
    // The root folder keeps its form, since it has no parent to fall back to.
    if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path())
        folder = folder.parent_path(); // "x/" and "x" are the same folder
    const fs::path path = folder / platform::PathFromUtf8(name);
    // The name holds no separator, so this only fails on a path the file system would read otherwise.
    if (path.parent_path() != folder || path.filename() != platform::PathFromUtf8(name))
        return {};
    return platform::Utf8FromPath(path);
}

TRunResult TReadBack::Run(TRunContext& C)
{
    TModuleTable& table = C.Table();
    std::error_code ec;
    // Nothing is begun without a folder or at least one checked row.
    if (fFolder.empty() || table.CheckedCount() == 0)
        return TRunResult::rrRefused;
    // An error while checking the folder counts as the folder not being there.
    if (!fs::is_directory(platform::PathFromUtf8(fFolder), ec)) {
        C.User().ShowMessage("Folder \"" + fFolder + "\" does not exist.", TMessageKind::mkError);
        return TRunResult::rrRefused;
    }
    if (C.RefusedRows(table.CheckedModules()))
        return TRunResult::rrRefused;
    C.User().WaitCursor(true);
    C.BeginRun(fConfiguration ? TRunKind::rkReadConfiguration : TRunKind::rkReadFirmware, table.CheckedModules(), fFolder);
    // The list is taken once; a row that has since left the table or been unchecked is skipped.
    const std::vector<TMBXDevice*> rows = table.Modules().List();
    const int checkedRows = table.CheckedCount();
    int count = 0;
    bool anyFailed = false, anyCancelled = false;
    for (TMBXDevice* d : rows) {
        if (!table.Contains(d) || !table.Checked(d))
            continue;
        table.ReachRow(d);
        // A configuration read skips card types that cannot take a configuration. Such rows are
        // not counted, so the progress text shows e.g. 2 of 3 when one of three checked rows was
        // skipped.
        if (fConfiguration && !d->CanAcceptConfig()) {
            C.Table().SetStatus(d, TMBXStatus::isNoConfiguration);
            continue;
        }
        ++count;
        const TModuleOutcome out = ReadBackOne(C, d, count, checkedRows);
        anyFailed = anyFailed || (!out.Ok && !out.Canceled);
        anyCancelled = anyCancelled || out.Canceled;
        // A cancel, or an outcome that says the next module would fail too, stops the loop.
        if (out.Canceled || out.EndRun)
            break;
    }
    C.User().ProgressHide();
    C.User().WaitCursor(false);
    // A cancel outranks a failure, and a failure outranks success.
    return anyCancelled ? TRunResult::rrCancelled : anyFailed ? TRunResult::rrFailed : TRunResult::rrDone;
}

TModuleOutcome TReadBack::ReadBackOne(TRunContext& C, TMBXDevice* Device, int Count, int CheckedRows)
{
    TModuleOutcome out;
    TSessionHistory::TScope record = C.History().ReadStarted(*Device, fConfiguration);
    // A NAD outside 0..MaxNAD fails only this row; EndRun stays false, so the run goes on.
    if (Device->NAD() < 0 || Device->NAD() > mbx::MaxNAD) {
        C.Table().SetDetail(Device, "NAD out of range");
        C.Table().SetStatus(Device, TMBXStatus::isError);
        return out;
    }
    // Failing to connect to the controller ends the whole run.
    if (!C.ConnectTo(Device->NAD())) {
        C.Table().SetDetail(Device, "connecting to the controller failed");
        C.Table().SetStatus(Device, TMBXStatus::isError);
        C.User().ShowMessage(wftext::ErrorConnecting, TMessageKind::mkInformation);
        out.EndRun = true;
        return out;
    }
    std::string failed;
    bool canceled = false;
    std::unique_ptr<TMemoryStream> stream = ReadModuleMemory(C, Device, Count, CheckedRows, failed, canceled);
    record.Read(stream.get());
    bool ok = false;
    if (stream) {
        ok = SaveModuleFile(C, Device, *stream, failed);
        if (ok)
            record.Saved(C.Table().Report().Files.back());
        out.EndRun = !ok; // the next module would fail the same way
    } else {
        // When the read returned nothing and gave no reason, a missing closing zero byte is
        // reported as the cause.
        if (failed.empty() && C.MBXComm().ReadCodeEnd() == TReadCodeEnd::rcNoZeroByte)
            failed = "no closing zero byte between 0xC000 and 0xFFFF";
        if (failed.empty())
            failed = canceled ? "reading cancelled" : fConfiguration ? "reading the configuration failed"
                                                                   : "reading the firmware failed";
        Device->SetStatus(canceled ? TMBXStatus::isCancelled : TMBXStatus::isError);
    }
    C.User().RowStatusChanged(*Device);
    // Without a cancel, the firmware is restarted even after a failed read, and the row is ok only
    // if both the save and the restart succeed. After a cancel the module is left in its boot
    // loader.
    if (!canceled)
        ok = StartFirmwareAfterRead(C, Device, failed, canceled) && ok;
    else
        AddFailure(failed, "the module waits in its boot loader");
    if (!failed.empty())
        C.Table().SetDetail(Device, failed);
    C.MBXComm().Disconnect();
    out.Ok = ok;
    out.Canceled = canceled;
    return out;
}


// Boot loader, then the firmware (its code size from the card information) or the configuration
// (up to its zero byte). None after a failure or a cancel.
std::unique_ptr<TMemoryStream> TReadBack::ReadModuleMemory(TRunContext& C, TMBXDevice* Device, int Count, int CheckedRows,
                                                            std::string& Failed, bool& Canceled)
{
    // A failed boot-loader start is only recorded here; the settle delay, status and progress
    // still happen before nullptr is returned.
    if (!C.MBXComm().MBX_StartBoot())
        Failed = "starting the boot loader failed";
    DelayMs(BootSettleMs);
    C.Table().SetStatus(Device, fConfiguration ? TMBXStatus::isReadingConfiguration : TMBXStatus::isReadingFirmware);
    C.Table().StartProgress(nullptr);
    C.User().ProgressShow("Reading...",
                          ModuleText(fConfiguration ? "Reading configuration" : "Reading firmware", Count, CheckedRows),
                          true, fConfiguration);
    if (!Failed.empty())
        return nullptr;
    C.StartTransfer(Device);
    // The configuration is read from ConfigurationAddress with length 0, and the firmware from
    // address 0 for the code size reported in the card information.
    std::unique_ptr<TMemoryStream> stream = fConfiguration ? C.MBXComm().ReadCode(ConfigurationAddress, 0, Canceled)
                                                          : C.MBXComm().ReadCode(0, Device->CodeSize(), Canceled);
    C.EndTransfer();
    return stream;
}

bool TReadBack::SaveModuleFile(TRunContext& C, TMBXDevice* Device, const TMemoryStream& Stream, std::string& Failed)
{
    const std::string path = ReadBackFileName(fFolder, Device->CardID(), Device->NAD(), fConfiguration ? ".ini" : ".bin");
    if (!path.empty() && SaveReadBack(path, Stream)) {
        Device->SetStatus(TMBXStatus::isOK);
        // ReadBackOne takes the saved path back from the end of this list for its history record.
        C.Table().Report().Files.push_back(path);
        return true;
    }
    // With an empty path the message shows empty quotes.
    Failed = "cannot create file \"" + path + "\"";
    C.User().ShowMessage("Cannot create file \"" + path + "\".", TMessageKind::mkError);
    Device->SetStatus(TMBXStatus::isError);
    return false;
}

