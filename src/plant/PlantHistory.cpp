/*
 * Turns the plant update's module reports into service history records. ModuleStarted opens a
 * record keyed by controller and module NAD, and ModuleEnded completes it. Both only queue the
 * key. ReportsDone writes the queued begins and then the ends in one StoreTogether call.
 */
#include "plant/PlantHistory.h"

namespace {
// Copies the module's before-write facts into a fresh plant update record, and the end fills in
// the rest.
THistoryRecord StartRecord(const TPlantModuleRecord& M)
{
    THistoryRecord r = NewHistoryRecord(THistoryOperation::hoPlantUpdate);
    r.ControllerNAD = M.ControllerNAD;
    r.ControllerIP = M.ControllerIP;
    r.ModuleNADBefore = M.ModuleNAD;
    r.Serial = M.Serial;
    r.CardID = M.CardID;
    r.CardName = M.CardName;
    r.VersionBefore = M.VersionBefore;
    r.FileName = M.FileName;
    r.FileSize = int64_t(M.FileSize);
    r.Sha256 = M.Sha256;
    return r;
}

// The plant's "failed" is the history's "error", the word every other operation records.
std::string StatusOf(const std::string& PlantResult)
{
    return PlantResult == "failed" ? historystatus::Error : PlantResult;
}
} // namespace

void TPlantHistory::ModuleStarted(const TPlantModuleRecord& Record)
{
    if (fRecorder) {
        const TKey key{Record.ControllerNAD, Record.ModuleNAD};
        // A second start of the same key replaces the open record, and its recorder Key goes back
        // to 0.
        fOpen[key] = TOpen{0, StartRecord(Record)};
        fToBegin.push_back(key);
    }
    if (fNext)
        fNext->ModuleStarted(Record);
}

// The record is completed now, with the time it ended, and stored with the turn's others.
void TPlantHistory::ModuleEnded(const TPlantModuleRecord& Record)
{
    if (fRecorder) {
        const TKey key{Record.ControllerNAD, Record.ModuleNAD};
        auto it = fOpen.find(key);
        // An end with no start, such as a module its controller never let run, gets its record
        // made here. That record is never begun, so its Key stays 0.
        if (it == fOpen.end())
            it = fOpen.emplace(key, TOpen{0, StartRecord(Record)}).first;
        THistoryRecord& r = it->second.Record;
        r.ModuleNADAfter = Record.ModuleNAD; // a plant update keeps every module's NAD
        // A module that did not end ok records no version after.
        r.VersionAfter = Record.Result == historystatus::Ok ? Record.VersionAfter : std::string();
        r.BlocksWritten = Record.BlocksWritten;
        r.BlockRetries = Record.Retries;
        EndHistoryRecord(r, StatusOf(Record.Result), Record.Reason);
        fToEnd.push_back(key);
    }
    if (fNext)
        fNext->ModuleEnded(Record);
}

void TPlantHistory::ReportsDone()
{
    // A turn with no starts or ends stores nothing.
    if (fRecorder && (!fToBegin.empty() || !fToEnd.empty())) {
        fRecorder->StoreTogether([this] {
            // Begins run before ends, so a module that started and ended in one turn has its Key
            // before EndModule uses it.
            for (const TKey& key : fToBegin) {
                TOpen& o = fOpen.at(key);
                o.Key = fRecorder->BeginModule(o.Record);
            }
            for (const TKey& key : fToEnd) {
                fRecorder->EndModule(fOpen.at(key).Key, fOpen.at(key).Record);
                // Erased once ended, so fOpen holds only records still open.
                fOpen.erase(key);
            }
        });
        fToBegin.clear();
        fToEnd.clear();
    }
    if (fNext)
        fNext->ReportsDone();
}
