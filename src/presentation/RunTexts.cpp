// The texts that tell the user why a run did not start or how it ended: the NAD conflicts behind
// "Duplicating NADs, write cancelled!", the card-id warning with the two cards, and the summary of
// a send or read run. The window shows them in its boxes, korvombx prints them.
#include "session/SessionInternal.h"

#include <filesystem>

using namespace wfdetail;

namespace {

// The row as the table shows it: its number in the "No." column and its NAD.
std::string RowName(const TMBXDeviceList& Modules, const TMBXDevice& Device)
{
    return "row " + std::to_string(Modules.IndexOf(&Device) + 1) + " (NAD " + std::to_string(Device.NAD()) + ")";
}

// A module left in its boot loader by the run: the reason the run recorded says so.
bool WaitsInBootLoader(const std::string& Reason)
{
    return Reason.find("waits in its boot loader") != std::string::npos;
}

// The reason already says what to look at before trying again (the bus, the link, the image).
bool NamesCause(const std::string& Reason)
{
    return Reason.find("check ") != std::string::npos;
}

// What is left to do for a module that did not end "ok", by what the run was.
std::string LeftToDo(TRunKind Kind, const TMBXDevice& Device, const std::string& Reason, bool Reached)
{
    const bool send = Kind == TRunKind::rkSend;
    const std::string again = send ? "send again" : "read again";
    if (WaitsInBootLoader(Reason))
        return "Module NAD " + std::to_string(Device.NAD()) + " waits in its boot loader: " +
               (NamesCause(Reason) ? "once that is checked, " + again + "." : again + ", or scan.");
    if (NamesCause(Reason))
        return "Left to do: once that is checked, " + again + ".";
    if (!Reached)
        return "Left to do: " + again + ".";
    switch (Device.Status()) {
    case TMBXStatus::isNoConfiguration: return {};
    case TMBXStatus::isNoFirmware: return "Left to do: send the firmware again.";
    default: return "Left to do: " + again + ".";
    }
}

// One module that did not end "ok": its NAD, status and reason, and below what is left to do. A row
// the run did not reach shows the status it kept.
std::string ModuleLine(TRunKind Kind, const TMBXDevice& Device, const std::string& Reason, bool Reached)
{
    std::string line = "NAD " + std::to_string(Device.NAD()) + ", ";
    const std::string kept(MBXStatusTextOf(Device.Status()));
    if (!Reached)
        line += std::string(wftext::NotReached) + (kept.empty() ? "" : " (still " + kept + ")");
    else
        line += std::string(MBXStatusTextOf(Device.Status()));
    if (Reached && !Reason.empty())
        line += ": " + Reason;
    else if (Reached && Device.Status() == TMBXStatus::isNoConfiguration)
        line += ": its card type holds no configuration";
    const std::string todo = LeftToDo(Kind, Device, Reason, Reached);
    return line + (todo.empty() ? "" : "\n    " + todo);
}

std::string FilesWritten(const TRunReport& Run)
{
    // "x/" and "x" name the same folder; it is shown without the separator.
    std::filesystem::path folder = std::filesystem::path(Run.Folder).lexically_normal();
    if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path())
        folder = folder.parent_path();
    const std::string where = folder.string();
    if (Run.Files.empty())
        return "No file was written to " + where + ".";
    std::string text = std::to_string(Run.Files.size()) + (Run.Files.size() == 1 ? " file" : " files") +
                       " written to " + where + ":";
    for (const std::string& f : Run.Files)
        text += "\n" + std::filesystem::path(f).filename().string();
    return text;
}

std::string RunName(TRunKind Kind)
{
    switch (Kind) {
    case TRunKind::rkSend: return "Send";
    case TRunKind::rkReadFirmware: return "Reading firmware";
    case TRunKind::rkReadConfiguration: return "Reading configuration";
    case TRunKind::rkVerify: return "Verify";
    case TRunKind::rkNone: break;
    }
    return {};
}

} // namespace

// ---- NAD conflicts ----

// Every pair of checked rows is compared, whatever their order in the table and whatever their
// current NADs (0 included), in both directions: a pair conflicts when both rows get the same new
// NAD, or when the new NAD of either row is the current NAD of the other. Pairs in which neither
// row gets a new NAD cannot conflict and are skipped.
std::vector<std::string> TWorkflowSession::NADConflicts(const std::vector<TSendRow>& Rows) const
{
    std::vector<std::string> conflicts;
    const auto gets = [&](const TSendRow& A, int32_t NAD) {
        return RowName(fModules, *A.Device) + " would get NAD " + std::to_string(NAD);
    };
    for (size_t i = 0; i < Rows.size(); ++i)
        for (size_t j = i + 1; j < Rows.size(); ++j) {
            const TSendRow& a = Rows[i];
            const TSendRow& b = Rows[j];
            if (a.NewNAD == 0 && b.NewNAD == 0)
                continue;
            if (a.NewNAD != 0 && a.NewNAD == b.NewNAD)
                conflicts.push_back(gets(a, a.NewNAD) + ", and so would " + RowName(fModules, *b.Device));
            else if (a.NewNAD != 0 && a.NewNAD == b.Device->NAD())
                conflicts.push_back(gets(a, a.NewNAD) + ", the NAD of " + RowName(fModules, *b.Device));
            if (b.NewNAD != 0 && b.NewNAD == a.Device->NAD())
                conflicts.push_back(gets(b, b.NewNAD) + ", the NAD of " + RowName(fModules, *a.Device));
        }
    return conflicts;
}

std::string TWorkflowSession::DuplicatingNADsText(const std::vector<TSendRow>& Rows) const
{
    std::string text = wftext::DuplicatingNADs;
    const std::vector<std::string> conflicts = NADConflicts(Rows);
    for (size_t i = 0; i < conflicts.size(); ++i)
        text += (i == 0 ? "\n" : "; ") + conflicts[i];
    return text;
}

// ---- card-id warning ----

std::string CardIdWarningText(const TMBXDevice& Device, int32_t FirmwareCardID)
{
    return std::string(wftext::CardIdWarning) + "\r\n\r\nModule NAD " + std::to_string(Device.NAD()) + ": card " +
           CardIdToName(Device.CardID()) + "; the firmware is for " + CardIdToName(FirmwareCardID) + ".";
}

// ---- the summary of a run ----

std::string TWorkflowSession::RunSummary() const
{
    const TRunReport& run = fRunReport;
    const bool read = run.Kind == TRunKind::rkReadFirmware || run.Kind == TRunKind::rkReadConfiguration;
    if (run.Kind == TRunKind::rkNone || run.Kind == TRunKind::rkVerify)
        return {};
    std::string lines;
    int ok = 0, rows = 0;
    for (const TMBXDevice* d : run.Rows) {
        if (!Contains(d))
            continue;
        ++rows;
        const bool reached = run.Reached.count(d) > 0;
        const std::string reason = StatusReason(d);
        if (reached && d->Status() == TMBXStatus::isOK) {
            ++ok;
            // An ok that the module could not confirm is still worth a line.
            if (!reason.empty())
                lines += "\nNAD " + std::to_string(d->NAD()) + ", ok: " + reason;
            continue;
        }
        lines += "\n" + ModuleLine(run.Kind, *d, reason, reached);
    }
    if (lines.empty() && !read)
        return {};
    std::string text = RunName(run.Kind) + ": " + std::to_string(ok) + " of " + std::to_string(rows) +
                       (rows == 1 ? " module" : " modules") + " ok.";
    if (!lines.empty())
        text += "\n" + lines;
    if (read)
        text += "\n\n" + FilesWritten(run);
    return text;
}
