// The plant update: 8 controllers with 5 modules each (8 KiB of firmware per module, 5 at once per
// bus, 100 kbit/s buses, controllers left idle with a full backlog before the plan) against one
// module alone; and a module interrupted at 80 % resumed with
// identical blocks skipped, against writing it whole; how far the plan's estimate and the time left
// shown during the run are from the run's real time. In-process simulator; every written module's
// result is checked by the plan that follows it.
#include "BenchCommon.h"
#include "BenchFigures.h"

#include "Fixtures.h"
#include "link/uCommSettings.h"
#include "sim/SimConfig.h"
#include "sim/Simulator.h"
#include "plant/PlantUpdate.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

namespace bench {

namespace {

constexpr size_t kImageSize = 8192;
constexpr int64_t IdleMs = 600000; // long enough to fill the largest backlog

struct TPlantUser : testsupport::TRecordingUser {};

std::unique_ptr<TWorkflowSession> NewSession(IWorkflowUser& User)
{
    return std::make_unique<TWorkflowSession>(User);
}

sim::SimConfig PlantConfig()
{
    std::ifstream in(std::string(KORVO_SOURCE_DIR) + "/sim/plant-8x5.json");
    std::stringstream text;
    text << in.rdbuf();
    sim::SimConfig config;
    std::string error;
    if (!sim::SimConfigFromJson(text.str(), config, error))
        std::printf("plant: plant-8x5.json: %s\n", error.c_str());
    return config;
}

// The first controller of the plant with its first module only.
sim::SimConfig OneModule(const sim::SimConfig& Plant)
{
    sim::SimConfig config;
    config.controllers.push_back(Plant.controllers.front());
    config.controllers.front().modules.resize(1);
    return config;
}

struct TTimedRun {
    double Ms = -1;
    int Ok = 0;
    int ToWrite = 0;
    int UpToDateAfter = 0;
    double EstimateSeconds = 0;                     // the plan's
    std::vector<std::pair<double, double>> Left;    // (ms into the run, seconds left as shown)
};

// Plans, runs (timed) and plans again: how many modules the second plan finds up to date.
TTimedRun PlanAndRun(const sim::SimConfig& Config, const std::string& Folder, const TPlantRunOptions& Options,
                     const std::function<void(TPlantUpdate&, TPlantUser&)>& Prepare = {})
{
    TTimedRun r;
    sim::TSimulator simulator(Config);
    if (!simulator.Start())
        return r;
    TPlantUser user;
    TPlantUpdate plant(user, NewSession, {});
    std::vector<int32_t> controllers;
    for (const auto& c : Config.controllers) {
        controllers.push_back(int32_t(c.nad));
        // As in a plant: nobody has polled the controllers for a while, and each holds as much backlog
        // as it can keep, which every connect drains first.
        simulator.ControllerByNad(c.nad)->SetBacklogBytes(sim::SimMaxBacklogBytes);
        simulator.ControllerByNad(c.nad)->FillBacklogAsIdle(IdleMs);
    }
    if (plant.Plan(Folder, controllers, {.Parallel = 5}) != TPlantOutcome::poDone)
        return r;
    if (Prepare)
        Prepare(plant, user);
    r.ToWrite = plant.Result().ToWrite();
    r.EstimateSeconds = plant.Result().EstimateSeconds;
    const double start = NowMs();
    // The time left as the window shows it, about once a second.
    if (!user.onProgress)
        user.onProgress = [&](uint32_t, uint32_t) {
            const double now = NowMs() - start;
            if (r.Left.empty() || now - r.Left.back().first >= 1000)
                r.Left.push_back({now, plant.SecondsLeft()});
        };
    const TPlantOutcome outcome = plant.Run(Options);
    r.Ms = NowMs() - start;
    r.Ok = plant.Result().Count(TPlantResult::prOk);
    if (outcome == TPlantOutcome::poCancelled)
        return r;
    if (plant.Plan(Folder, controllers, {.Parallel = 5}) == TPlantOutcome::poDone)
        for (const TPlantModule& m : plant.Result().Modules)
            r.UpToDateAfter += m.Action == TPlantAction::paUpToDate;
    return r;
}

} // namespace

void PlantFigures()
{
    QTemporaryDir dir;
    testsupport::WriteHexFile(dir.filePath("io.hex").toStdString(), testsupport::FirmwareImage(kImageSize, 29, 3, 4));
    const std::string folder = dir.path().toStdString();
    const sim::SimConfig plant = PlantConfig();

    const TTimedRun one = PlanAndRun(OneModule(plant), folder, {});
    const TTimedRun all = PlanAndRun(plant, folder, {});
    Figure("plant_ratio", one.Ms > 0 && all.Ms > 0 ? all.Ms / one.Ms : -1, 3,
           "goal <= 1.5; 8 controllers x 5 modules, 5 at once per bus / one module alone");
    Note("one module " + std::to_string(int(one.Ms)) + " ms; the plant " + std::to_string(int(all.Ms)) + " ms, " +
         std::to_string(all.Ok) + " of " + std::to_string(all.ToWrite) + " ok, " + std::to_string(all.UpToDateAfter) +
         " up to date when planned again");
    const double actual = all.Ms / 1000.0;
    Figure("plant_eta_error", all.Ms > 0 ? std::abs(all.EstimateSeconds - actual) / actual : -1, 3,
           "goal <= 0.2; |the plan's estimate - the run's time| / the run's time, the plant above");
    // The time left during the run against what was really left, from a tenth of the run on.
    double worst = 0;
    std::string shown;
    for (const auto& [at, left] : all.Left) {
        const double really = actual - at / 1000.0;
        if (at < all.Ms / 10 || really <= 0)
            continue;
        worst = std::max(worst, std::abs(left - really) / actual);
        if (shown.size() < 200)
            shown += " " + std::to_string(int(at / 1000)) + "s:" + std::to_string(int(left + 0.5)) + "/" +
                     std::to_string(int(really + 0.5));
    }
    Note("estimate " + std::to_string(int(all.EstimateSeconds + 0.5)) + " s for a run of " +
         std::to_string(int(actual + 0.5)) + " s; time left shown / real at" + shown);
    Figure("plant_left_error_max", all.Left.empty() ? -1 : worst, 3,
           "none; largest |time left shown - time really left| / the run's time, from a tenth of the run on");

    // Interrupted at 80 %: the module waits in its boot loader, then the resume skips what it holds.
    sim::TSimulator simulator(OneModule(plant));
    double resumeMs = -1;
    int written = -1;
    if (simulator.Start()) {
        TPlantUser user;
        TPlantUpdate p(user, NewSession, {});
        if (p.Plan(folder, {1}, {}) == TPlantOutcome::poDone) {
            user.onProgress = [&](uint32_t, uint32_t) { user.cancelArmed = p.Result().Modules[0].Percent >= 80; };
            p.Run({});
            user.onProgress = nullptr;
            user.cancelArmed = false;
            if (p.Plan(folder, {1}, {}) == TPlantOutcome::poDone && p.Result().Modules[0].Action == TPlantAction::paRecover) {
                const double start = NowMs();
                if (p.Run({.SkipIdenticalBlocks = true}) == TPlantOutcome::poDone)
                    resumeMs = NowMs() - start;
                written = p.Result().Modules[0].BlocksWritten;
            }
        }
    }
    Figure("resume_ratio", one.Ms > 0 && resumeMs > 0 ? resumeMs / one.Ms : -1, 3,
           "goal <= 0.35; resumed at 80 % with --skip-identical-blocks / written whole");
    Note("resume " + std::to_string(int(resumeMs)) + " ms, " + std::to_string(written) + " of " +
         std::to_string(kImageSize / 128) + " blocks written");
}

} // namespace bench
