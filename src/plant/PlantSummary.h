// What a front end says of a plant while it is written and when it has been: one line per
// controller with its modules' counts, and the outcome grouped by result, so that a site of
// hundreds of modules stays readable. Pure texts from the plan.
#pragma once

#include "plant/PlantPlan.h"

#include <string>
#include <vector>

// One controller's modules by result while the plant is written.
struct TPlantControllerCount {
    int Ok = 0;
    int Failed = 0;  // failed or cancelled
    int Running = 0;
    int Left = 0;    // waiting to start
    std::vector<const TPlantModule*> RunningModules; // in plan order
};

// Every controller of the plan, in its order, counted in one pass over the modules.
std::vector<TPlantControllerCount> CountByController(const TPlantPlan& Plan);
// The counts of several controllers together (their running modules left out).
TPlantControllerCount SumCounts(const std::vector<const TPlantControllerCount*>& Counts);
// "3 ok, 1 failed, 2 running, 1 left"
std::string PlantCountsText(const TPlantControllerCount& Count);

// "controller 5: 3 ok, 1 failed, 2 left; running 101:45% 102:40%" (the counts there are, then
// the running modules by NAD and percentage), "controller 5: nothing to write", or
// "controller 33: no answer".
std::string PlantControllerLine(const TPlantController& Controller, const TPlantControllerCount& Count);

// The run's outcome grouped by result, then the modules the plan left alone grouped by action,
// each group's count on its line; the modules of a group that did not end ok (and those that ended
// ok with a reason) follow it, one line each, at most MaxListed, the rest counted:
//     ok: 509
//       controller 7 module 104 MBX-TMP12 serial 7104: version not confirmed
//     failed: 2
//       controller 5 module 101 MBX-AIO8 serial 5101: ...
//     up to date: 1
//     controllers without answer: 1 (33)
std::string PlantOutcomeText(const TPlantPlan& Plan, size_t MaxListed = 20);
