// The simulator's configuration: which controllers it serves and what sits on their module buses.
// Read from and written as JSON for korvo-sim; a built-in demo configuration serves when none is given.
#pragma once

#include "sim/SimController.h"

#include <string>
#include <vector>

namespace sim {

struct SimConfig {
    int port = 8442;
    std::vector<SimControllerConfig> controllers;
};

// False with a message naming the offending field for malformed JSON, unknown keys or values out
// of range. Addresses are checked by the simulator when it starts.
bool SimConfigFromJson(const std::string& json, SimConfig& config, std::string& error);
std::string SimConfigToJson(const SimConfig& config);

// Two controllers (NAD 5 on 127.0.0.2, NAD 12 on 127.0.0.3) with a handful of modules: a duplicate
// pair, an unreliable module, an old firmware, a configuration card, a module whose firmware never starts.
SimConfig DemoSimConfig();

} // namespace sim
