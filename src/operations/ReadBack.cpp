#include "session/SessionInternal.h"

#include "platform/Platform.h"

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
    const fs::file_status st = fs::symlink_status(Path, ec);
    if (!ec && fs::exists(st) && !fs::is_regular_file(st))
        return false;
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(reinterpret_cast<const char*>(Stream.Memory()), std::streamsize(Stream.Size()));
    out.close();
    return bool(out);
}


} // namespace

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
        i += std::max<size_t>(run, 1);
    }
    if (!out.empty() && out[0] == '.')
        out[0] = '_';
    if (out.empty())
        out = "_";
    return out;
}

std::string ReadBackFileName(const std::string& Folder, int32_t CardID, int32_t NAD, const std::string& Ext)
{
    if (Folder.empty())
        return {};
    const std::string name = SafeFileNameComponent(CardIdToName(CardID) + " " + std::to_string(NAD) + Ext);
    fs::path folder(Folder);
    if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path())
        folder = folder.parent_path(); // "x/" and "x" are the same folder
    const fs::path path = folder / name;
    // The name holds no separator, so this only fails on a path the file system would read otherwise.
    if (path.parent_path() != folder || path.filename() != fs::path(name))
        return {};
    return path.string();
}

// ---- reading back ----

TRunResult TWorkflowSession::ReadFirmware(const std::string& Folder)
{
    return Guarded([&] { return DoReadBack(false, Folder); }, "the firmware read-back");
}

TRunResult TWorkflowSession::ReadConfiguration(const std::string& Folder)
{
    return Guarded([&] { return DoReadBack(true, Folder); }, "the configuration read-back");
}

TRunResult TWorkflowSession::DoReadBack(bool Configuration, const std::string& Folder)
{
    std::error_code ec;
    if (Folder.empty() || CheckedCount() == 0)
        return TRunResult::rrRefused;
    if (!fs::is_directory(Folder, ec)) {
        fUser.ShowMessage("Folder \"" + Folder + "\" does not exist.", TMessageKind::mkError);
        return TRunResult::rrRefused;
    }
    if (RefusedRows(CheckedModules()))
        return TRunResult::rrRefused;
    fUser.WaitCursor(true);
    BeginRun(Configuration ? TRunKind::rkReadConfiguration : TRunKind::rkReadFirmware, CheckedModules(), Folder);
    const std::vector<TMBXDevice*> rows = fModules.List();
    const int checkedRows = CheckedCount();
    int count = 0;
    bool anyFailed = false, anyCancelled = false;
    for (TMBXDevice* d : rows) {
        if (!Contains(d) || !Checked(d))
            continue;
        ReachRow(d);
        if (Configuration && !d->CanAcceptConfig()) {
            SetModuleStatus(d, TMBXStatus::isNoConfiguration);
            continue;
        }
        ++count;
        const TModuleOutcome out = ReadBackOne(d, Configuration, Folder, count, checkedRows);
        anyFailed = anyFailed || (!out.Ok && !out.Canceled);
        anyCancelled = anyCancelled || out.Canceled;
        if (out.Canceled || out.EndRun)
            break;
    }
    fUser.ProgressHide();
    fUser.WaitCursor(false);
    return anyCancelled ? TRunResult::rrCancelled : anyFailed ? TRunResult::rrFailed : TRunResult::rrDone;
}

TWorkflowSession::TModuleOutcome TWorkflowSession::ReadBackOne(TMBXDevice* Device, bool Configuration,
                                                               const std::string& Folder, int Count, int CheckedRows)
{
    TModuleOutcome out;
    TSessionHistory::TScope record = fHistory->ReadStarted(*Device, Configuration, Folder);
    if (Device->NAD() < 0 || Device->NAD() > mbx::MaxNAD) {
        SetDetail(Device, "NAD out of range");
        SetModuleStatus(Device, TMBXStatus::isError);
        return out;
    }
    if (!ConnectTo(Device->NAD())) {
        SetDetail(Device, "connecting to the controller failed");
        SetModuleStatus(Device, TMBXStatus::isError);
        fUser.ShowMessage(wftext::ErrorConnecting, TMessageKind::mkInformation);
        out.EndRun = true;
        return out;
    }
    std::string failed;
    bool canceled = false;
    std::unique_ptr<TMemoryStream> stream = ReadModuleMemory(Device, Configuration, Count, CheckedRows, failed, canceled);
    record.Read(stream.get());
    bool ok = false;
    if (stream) {
        ok = SaveModuleFile(Device, Configuration, Folder, *stream, failed);
        out.EndRun = !ok; // the next module would fail the same way
    } else {
        if (failed.empty() && fMBXComm->ReadCodeEnd() == TReadCodeEnd::rcNoZeroByte)
            failed = "no closing zero byte between 0xC000 and 0xFFFF";
        if (failed.empty())
            failed = canceled ? "reading cancelled" : Configuration ? "reading the configuration failed"
                                                                   : "reading the firmware failed";
        Device->SetStatus(canceled ? TMBXStatus::isCancelled : TMBXStatus::isError);
    }
    fUser.RowStatusChanged(*Device);
    if (!canceled)
        ok = StartFirmwareAfterRead(Device, failed, canceled) && ok;
    else
        AddFailure(failed, "the module waits in its boot loader");
    if (!failed.empty())
        SetDetail(Device, failed);
    fMBXComm->Disconnect();
    out.Ok = ok;
    out.Canceled = canceled;
    return out;
}


// Boot loader, then the firmware (its code size from the card information) or the configuration
// (up to its zero byte). None after a failure or a cancel.
std::unique_ptr<TMemoryStream> TWorkflowSession::ReadModuleMemory(TMBXDevice* Device, bool Configuration, int Count,
                                                                  int CheckedRows, std::string& Failed, bool& Canceled)
{
    if (!fMBXComm->MBX_StartBoot())
        Failed = "starting the boot loader failed";
    DelayMs(BootSettleMs);
    SetModuleStatus(Device, Configuration ? TMBXStatus::isReadingConfiguration : TMBXStatus::isReadingFirmware);
    fProgressPercentage = 0;
    fUser.ProgressShow("Reading...",
                       ModuleText(Configuration ? "Reading configuration" : "Reading firmware", Count, CheckedRows),
                       true, Configuration);
    if (!Failed.empty())
        return nullptr;
    StartTransfer(Device);
    std::unique_ptr<TMemoryStream> stream = Configuration ? fMBXComm->ReadCode(ConfigurationAddress, 0, Canceled)
                                                          : fMBXComm->ReadCode(0, Device->CodeSize(), Canceled);
    EndTransfer();
    return stream;
}

bool TWorkflowSession::SaveModuleFile(TMBXDevice* Device, bool Configuration, const std::string& Folder,
                                      const TMemoryStream& Stream, std::string& Failed)
{
    const std::string path = ReadBackFileName(Folder, Device->CardID(), Device->NAD(), Configuration ? ".ini" : ".bin");
    if (!path.empty() && SaveReadBack(path, Stream)) {
        Device->SetStatus(TMBXStatus::isOK);
        fRunReport.Files.push_back(path);
        return true;
    }
    Failed = "cannot create file \"" + path + "\"";
    fUser.ShowMessage("Cannot create file \"" + path + "\".", TMessageKind::mkError);
    Device->SetStatus(TMBXStatus::isError);
    return false;
}

// Leaves the boot loader and waits for the firmware; false when it did not start. A cancel during
// the wait ends the run after this module, whose row still shows whether its firmware runs.
bool TWorkflowSession::StartFirmwareAfterRead(TMBXDevice* Device, std::string& Failed, bool& Canceled)
{
    fWaitCancelled = false;
    const bool started = fMBXComm->MBX_ExitBoot() && WaitForFirmwareStart(fMBXComm->NAD(), FirmwareStartTimeoutMs);
    if (!started) {
        AddFailure(Failed, "the firmware did not start within " + std::to_string(FirmwareStartTimeoutMs) + " ms");
        Device->SetStatus(TMBXStatus::isNoFirmware);
    }
    if (fWaitCancelled) {
        Canceled = true;
        AddFailure(Failed, "cancelled while the firmware was starting; no further module read");
    }
    fUser.RowStatusChanged(*Device);
    return started;
}
