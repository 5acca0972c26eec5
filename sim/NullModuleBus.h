// A module bus without modules, and the factory that gives each virtual controller its bus.
// The real virtual modules live behind MakeSimModuleBus; a build without them still links and
// serves controllers whose module bus stays silent.
#pragma once

#include "sim/SimModuleBus.h"

#include <functional>
#include <memory>
#include <vector>

namespace sim {

// Swallows what the PC sends; never has a frame for the PC.
class NullModuleBus : public ISimModuleBus {
public:
    void DeliverFromPC(const std::vector<SimCanFrame>& frames) override;
    std::vector<SimCanFrame> TakeForPC(int maxPackedBytes) override;
};

using TModuleBusFactory =
    std::function<std::unique_ptr<ISimModuleBus>(const std::vector<SimModuleConfig>& modules, uint32_t seed)>;

// MakeSimModuleBus when the virtual modules are part of the build, else a NullModuleBus.
std::unique_ptr<ISimModuleBus> DefaultModuleBus(const std::vector<SimModuleConfig>& modules, uint32_t seed);

// True when DefaultModuleBus builds real virtual modules.
bool HaveVirtualModules();

} // namespace sim
