// The plant update's modules in the service history: one "plant update" record per module written,
// begun when its write starts and completed when it ends. Passes every report on to Next as well
// (the front end's own progress lines), so that one listener slot serves both.
#pragma once

#include "stores/History.h"
#include "plant/PlantUpdate.h"

#include <cstdint>
#include <map>
#include <utility>

class TPlantHistory : public IPlantUpdateListener {
public:
    // Recorder may be null (nothing recorded); Next may be null.
    TPlantHistory(IServiceRecorder* Recorder, IPlantUpdateListener* Next) : fRecorder(Recorder), fNext(Next) {}
    void ModuleStarted(const TPlantModuleRecord& Record) override;
    void ModuleEnded(const TPlantModuleRecord& Record) override;

private:
    struct TOpen {
        int64_t Key = 0;
        THistoryRecord Record;
    };
    IServiceRecorder* fRecorder;
    IPlantUpdateListener* fNext;
    // By controller NAD and module NAD: a plant update writes each module once.
    std::map<std::pair<int32_t, int32_t>, TOpen> fOpen;
};
