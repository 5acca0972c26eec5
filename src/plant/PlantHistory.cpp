#include "plant/PlantHistory.h"

namespace {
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
        TOpen o;
        o.Record = StartRecord(Record);
        o.Key = fRecorder->BeginModule(o.Record);
        fOpen[{Record.ControllerNAD, Record.ModuleNAD}] = std::move(o);
    }
    if (fNext)
        fNext->ModuleStarted(Record);
}

void TPlantHistory::ModuleEnded(const TPlantModuleRecord& Record)
{
    if (fRecorder) {
        const auto key = std::make_pair(Record.ControllerNAD, Record.ModuleNAD);
        auto it = fOpen.find(key);
        TOpen o = it != fOpen.end() ? std::move(it->second) : TOpen{0, StartRecord(Record)};
        if (it != fOpen.end())
            fOpen.erase(it);
        o.Record.ModuleNADAfter = Record.ModuleNAD; // a plant update keeps every module's NAD
        o.Record.VersionAfter = Record.Result == historystatus::Ok ? Record.VersionAfter : std::string();
        o.Record.BlocksWritten = Record.BlocksWritten;
        o.Record.BlockRetries = Record.Retries;
        EndHistoryRecord(o.Record, StatusOf(Record.Result), Record.Reason);
        fRecorder->EndModule(o.Key, o.Record);
    }
    if (fNext)
        fNext->ModuleEnded(Record);
}
