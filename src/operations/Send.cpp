/*
 * Prepares and checks a send, then hands it to TSendRun. The checked rows are taken once from the
 * table with their new NADs, and the targets are filtered from them. Every pair is tested for NAD
 * collisions, and the bus bit rate caps how many modules are written at once. TSend::Run refuses
 * or cancels before anything is written, then marks the send in progress for the length of the
 * run.
 */
#include "operations/Send.h"

#include "modulebus/uMBXBlockWriter.h"
#include "operations/RunSteps.h"
#include "operations/SendRun.h"
#include "session/LoadedFiles.h"
#include "session/RunContext.h"
#include "session/WorkflowTexts.h"
#include "session/WorkflowUser.h"
#include "link/uCommSettings.h"
#include "modulebus/uMBXComm.h"
#include "modules/uMBXDevices.h"
#include "modules/uMBXHelper.h"
#include "platform/Platform.h"

#include <algorithm>

using namespace wfdetail;

std::vector<TSendRow> CheckedSendRows(const TModuleTable& Table)
{
    std::vector<TSendRow> rows;
    for (TMBXDevice* d : Table.Modules().List())
        if (Table.Checked(d))
            rows.push_back({d, d->NewNAD(), nullptr});
    return rows;
}

// Every pair of checked rows is compared, whatever their order in the table and whatever their
// current NADs (0 included), in both directions: a pair conflicts when both rows get the same new
// NAD, or when the new NAD of either row is the current NAD of the other. Pairs in which neither
// row gets a new NAD cannot conflict and are skipped.
std::vector<std::string> NADConflicts(const TMBXDeviceList& Modules, const std::vector<TSendRow>& Rows)
{
    std::vector<std::string> conflicts;
    const auto gets = [&](const TSendRow& A, int32_t NAD) {
        return RowName(Modules, *A.Device) + " would get NAD " + std::to_string(NAD);
    };
    for (size_t i = 0; i < Rows.size(); ++i)
        for (size_t j = i + 1; j < Rows.size(); ++j) {
            const TSendRow& a = Rows[i];
            const TSendRow& b = Rows[j];
            if (a.NewNAD == 0 && b.NewNAD == 0)
                continue;
            // The else keeps one text for a pair sharing a new NAD, even when it also equals b's
            // current NAD. The b-to-a direction is tested on its own, so a (NAD 3, new 5) and b
            // (NAD 5, new 3) give two texts.
            if (a.NewNAD != 0 && a.NewNAD == b.NewNAD)
                conflicts.push_back(gets(a, a.NewNAD) + ", and so would " + RowName(Modules, *b.Device));
            else if (a.NewNAD != 0 && a.NewNAD == b.Device->NAD())
                conflicts.push_back(gets(a, a.NewNAD) + ", the NAD of " + RowName(Modules, *b.Device));
            if (b.NewNAD != 0 && b.NewNAD == a.Device->NAD())
                conflicts.push_back(gets(b, b.NewNAD) + ", the NAD of " + RowName(Modules, *a.Device));
        }
    return conflicts;
}

std::string DuplicatingNADsText(const TMBXDeviceList& Modules, const std::vector<TSendRow>& Rows)
{
    std::string text = wftext::DuplicatingNADs;
    const std::vector<std::string> conflicts = NADConflicts(Modules, Rows);
    for (size_t i = 0; i < conflicts.size(); ++i)
        text += (i == 0 ? "\n" : "; ") + conflicts[i];
    return text;
}

bool NewNADsAreUnique(const TModuleTable& Table, bool SendNewNAD)
{
    return !SendNewNAD || NADConflicts(Table.Modules(), CheckedSendRows(Table)).empty();
}

std::vector<TMBXDevice*> SendTargets(const std::vector<TSendRow>& Rows, bool Fw, bool Cfg, bool SendNewNAD)
{
    std::vector<TMBXDevice*> targets;
    for (const TSendRow& r : Rows)
        if (Fw || Cfg || (SendNewNAD && r.NewNAD != 0))
            targets.push_back(r.Device);
    return targets;
}

std::string CardIdWarningText(const TMBXDevice& Device, int32_t FirmwareCardID)
{
    return std::string(wftext::CardIdWarning) + "\r\n\r\nModule NAD " + std::to_string(Device.NAD()) + ": card " +
           CardIdToName(Device.CardID()) + "; the firmware is for " + CardIdToName(FirmwareCardID) + ".";
}

int MaxParallelSends(int BitRate)
{
    if (BitRate <= 0)
        return 1;
    // Frame lengths in bits: 67 + 8 per data byte, stuff bits left out.
    const auto bits = [](int DataBytes) { return 67 + 8 * DataBytes; };
    const int frames = mbx::MaxBlock / 8;
    // The frame lengths are 83 bits for 2 data bytes, 131 for 8 and 99 for 4. With MaxBlock 128,
    // frames is 16, so blockBits = 83 + 2096 + 131 + 99 + 2096 = 4505.
    const int64_t blockBits = bits(2) + frames * bits(8) // address and data frames
                              + bits(8)                  // acknowledgement
                              + bits(4) + frames * bits(8); // read-back request and answer
    // This is a ceiling division: at 125000 bit/s, 4505 bits take 37 ms, and never less than 1 ms.
    const int64_t blockMs = std::max<int64_t>(1, (blockBits * 1000 + BitRate - 1) / BitRate);
    // The count is how many blocks fit into one store pause plus one block, so the module that is
    // pausing counts too.
    const int64_t fit = (TMBXBlockWriter::StorePauseMs + blockMs) / blockMs;
    return int(std::clamp<int64_t>(fit, 1, MaxParallelSendsLimit));
}

TRunResult TSend::Run(TRunContext& C)
{
    // Set while the run writes, whichever way it ends.
    struct TInProgress {
        bool& Flag;
        // The destructor clears the flag on every return, including the early refusals below.
        explicit TInProgress(bool& F) : Flag(F) { Flag = true; }
        ~TInProgress() { Flag = false; }
    } inProgress(C.State().SendInProgress);
    const TSendChoices& Choices = fChoices;
    const TLoadedFiles& files = C.Files();
    TModuleTable& table = C.Table();
    const bool fw = Choices.Firmware && files.Firmware();
    const bool cfg = Choices.Configuration && files.Configuration();
    // What the run works on is fixed here: rows checked or new NADs typed while it runs change nothing.
    const std::vector<TSendRow> rows = CheckedSendRows(table);
    const std::vector<TMBXDevice*> targets = SendTargets(rows, fw, cfg, Choices.NewNAD);
    if (C.RefusedRows(targets))
        return TRunResult::rrRefused;
    if (Choices.NewNAD) {
        if (!NADConflicts(table.Modules(), rows).empty()) {
            C.User().ShowMessage(DuplicatingNADsText(table.Modules(), rows), TMessageKind::mkError);
            return TRunResult::rrRefused;
        }
        // The range check runs only after the conflict check; a new NAD of 0 passes and means no
        // new NAD for that row.
        for (const TSendRow& r : rows)
            if (r.NewNAD < 0 || r.NewNAD > mbx::MaxNAD) {
                C.User().ShowMessage("Invalid new NAD " + std::to_string(r.NewNAD) + " for " + ModuleName(*r.Device) +
                                         " (1.." + std::to_string(mbx::MaxNAD) + ").",
                                     TMessageKind::mkError);
                return TRunResult::rrRefused;
            }
    }
    // A configuration above MaxConfigurationSize is refused without a message of its own from
    // here.
    if (cfg && files.Configuration()->Size() > MaxConfigurationSize)
        return TRunResult::rrRefused;
    // A firmware major version below 3 asks for confirmation, and a No ends the run as cancelled
    // rather than refused.
    if (fw && files.FirmwareHeader().major < 3 && !C.User().ConfirmWarning(wftext::OldFirmwareWarning))
        return TRunResult::rrCancelled;

    // The parallel count is worked out before the progress window opens, so its information
    // message comes first.
    const int parallel = EffectiveParallelSends(C);
    C.User().ProgressShow(SendTitle, "Preparing...", true, false);
    C.BeginRun(TRunKind::rkSend, targets);
    TSendRun run(C, rows, fw, cfg, Choices.NewNAD, parallel);
    run.SetSkipIdenticalBlocks(C.Send().SkipIdenticalBlocks);
    const TRunResult result = run.Run();
    table.ClearRowPercentages();
    C.User().ProgressHide();
    return result;
}

int TSend::EffectiveParallelSends(TRunContext& C)
{
    const int limit = MaxParallelSends(C.Send().BusBitRate);
    // A setting within the limit is used as it is, raised to at least 1; only a setting above the
    // limit shows the message.
    if (C.Send().ParallelSends <= limit)
        return std::max(1, C.Send().ParallelSends);
    C.User().ShowMessage("Sending to at most " + std::to_string(limit) + " modules at once: a module bus of " +
                             std::to_string(C.Send().BusBitRate / 1000) + " kbit/s carries no more.",
                         TMessageKind::mkInformation);
    return limit;
}
