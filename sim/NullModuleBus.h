// A module bus without modules: a controller whose module bus stays silent, for the tests that
// want one.
#pragma once

#include "sim/SimModuleBus.h"

#include <vector>

namespace sim {

// Swallows what the PC sends; never has a frame for the PC.
class NullModuleBus : public ISimModuleBus {
public:
    void DeliverFromPC(const std::vector<SimCanFrame>& frames) override;
    std::vector<SimCanFrame> TakeForPC(int maxPackedBytes) override;
};

} // namespace sim
