// The plant update's modules in the service history: one "plant update" record per module written,
// begun when its write starts and completed when it ends. The records of the modules that start or
// end in one turn of the run's loop are stored together when the turn's reports are done, in one
// transaction: a start before anything is sent to its module, an end once its module is done. Passes
// every report on to Next as well (the front end's own progress lines), so that one listener slot
// serves both.
#pragma once

#include "stores/History.h"
#include "plant/PlantUpdate.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

class TPlantHistory : public IPlantUpdateListener {
public:
    // Recorder may be null (nothing recorded); Next may be null.
    TPlantHistory(IServiceRecorder* Recorder, IPlantUpdateListener* Next) : fRecorder(Recorder), fNext(Next) {}
    void ModuleStarted(const TPlantModuleRecord& Record) override;
    void ModuleEnded(const TPlantModuleRecord& Record) override;
    void ReportsDone() override;

private:
    using TKey = std::pair<int32_t, int32_t>; // controller NAD and module NAD: a plant update writes each module once
    struct TOpen {
        int64_t Key = 0; // the recorder's, once its start is stored
        THistoryRecord Record;
    };
    IServiceRecorder* fRecorder;
    IPlantUpdateListener* fNext;
    std::map<TKey, TOpen> fOpen;
    std::vector<TKey> fToBegin; // started since the reports were last done
    std::vector<TKey> fToEnd;   // ended since
};
