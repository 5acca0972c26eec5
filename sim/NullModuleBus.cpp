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

} // namespace sim
