#include "sim/NullModuleBus.h"

namespace sim {

void NullModuleBus::DeliverFromPC(const std::vector<SimCanFrame>&)
{
    // Nobody listens on this bus: the frames are gone, as on a bus without modules.
}

std::vector<SimCanFrame> NullModuleBus::TakeForPC(int)
{
    return {};
}

std::unique_ptr<ISimModuleBus> DefaultModuleBus(const std::vector<SimModuleConfig>& modules, uint32_t seed)
{
#ifdef KORVOSIM_HAVE_MODULES
    return MakeSimModuleBus(modules, seed);
#else
    (void)modules;
    (void)seed;
    return std::make_unique<NullModuleBus>();
#endif
}

bool HaveVirtualModules()
{
#ifdef KORVOSIM_HAVE_MODULES
    return true;
#else
    return false;
#endif
}

} // namespace sim
