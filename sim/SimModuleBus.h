// The virtual module bus behind one virtual controller. The controller side (SimController) only
// uses this interface: it puts the PC's CAN frames on the bus and takes the frames the modules sent.
// The modules side (SimModules) implements it and runs the virtual modules in real time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

// One CAN frame as it travels on the virtual bus. msgType: 2 = extended data frame.
struct SimCanFrame {
    uint32_t id = 0;
    uint8_t msgType = 2;
    uint8_t len = 0;
    uint8_t data[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

class ISimModuleBus {
public:
    virtual ~ISimModuleBus() = default;
    // Frames the PC sent through MBX_Messages, in order. Called on the controller's thread.
    virtual void DeliverFromPC(const std::vector<SimCanFrame>& frames) = 0;
    // Removes and returns the frames the modules have sent since the last call, oldest first, as
    // many as fit in maxPackedBytes when packed (5 + len bytes each); the rest stay queued.
    virtual std::vector<SimCanFrame> TakeForPC(int maxPackedBytes) = 0;
};

} // namespace sim
