// The summary of a send or read run: the window shows it in its box, korvombx prints it.
#include "presentation/RunTexts.h"

#include "session/WorkflowSession.h"
#include "platform/Utf8Path.h"

#include <filesystem>


namespace {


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
    std::filesystem::path folder = platform::PathFromUtf8(Run.Folder).lexically_normal();
    if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path())
        folder = folder.parent_path();
    const std::string where = platform::Utf8FromPath(folder);
    if (Run.Files.empty())
        return "No file was written to " + where + ".";
    std::string text = std::to_string(Run.Files.size()) + (Run.Files.size() == 1 ? " file" : " files") +
                       " written to " + where + ":";
    for (const std::string& f : Run.Files)
        text += "\n" + platform::Utf8FileName(f);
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




// ---- the summary of a run ----

std::string RunSummary(const TWorkflowSession& Session)
{
    const TModuleTable& table = Session.Table();
    const TRunReport& run = table.LastRun();
    const bool read = run.Kind == TRunKind::rkReadFirmware || run.Kind == TRunKind::rkReadConfiguration;
    if (run.Kind == TRunKind::rkNone || run.Kind == TRunKind::rkVerify)
        return {};
    std::string lines;
    int ok = 0, rows = 0;
    for (const TMBXDevice* d : run.Rows) {
        if (!table.Contains(d))
            continue;
        ++rows;
        const bool reached = run.Reached.count(d) > 0;
        const std::string reason = table.StatusReason(d);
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
