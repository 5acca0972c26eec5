// The virtual module bus behind one virtual controller. The controller side (SimController) only
// uses this interface: it puts the PC's CAN frames on the bus and takes the frames the modules sent.
// The modules side (SimModules) implements it and runs the virtual modules in real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// What one virtual module is at start. The module keeps a 64 KiB code memory holding a firmware
// image built from these values (header at 0x50, NAD field at 0x60) and the configuration at 0xC000.
struct SimModuleConfig {
    uint32_t nad = 1;
    uint16_t cardId = 29;
    uint32_t serial = 1000;
    uint8_t versionMajor = 3;
    uint8_t versionMinor = 0;
    uint32_t transferDate = 0;        // DOS date-time of the image, little-endian in the header
    bool firmwareValid = true;        // false: header or checksum invalid, never leaves the boot loader
    bool startInBootLoader = false;
    bool busError = false;            // bit 3 in every announcement
    int dropPercent = 0;              // unreliable: share of announcements and answers dropped
    std::vector<uint8_t> config;      // configuration bytes at 0xC000 (a zero byte follows)
};

// The module bus's speed when nothing else is set, in bit/s; 0 would mean frames travel instantly.
constexpr uint32_t SimDefaultBitRate = 100000;

// How busy the module bus has been. Frames count when their transmission has ended.
struct TSimBusLoad {
    uint32_t bitRate = 0;
    uint64_t framesCarried = 0;              // both directions, since the bus was made
    uint64_t framesFromPC = 0;               // of those, the frames the PC sent
    std::chrono::nanoseconds busyTime{0};    // time the bus spent carrying them
    double lastSecond = 0;                   // share of the last second the bus was busy, 0..1
};

class ISimModuleBus {
public:
    virtual ~ISimModuleBus() = default;
    // Frames the PC sent through MBX_Messages, in order. Called on the controller's thread.
    virtual void DeliverFromPC(const std::vector<SimCanFrame>& frames) = 0;
    // Removes and returns the frames the modules have sent since the last call, oldest first, as
    // many as fit in maxPackedBytes when packed (5 + len bytes each); the rest stay queued.
    virtual std::vector<SimCanFrame> TakeForPC(int maxPackedBytes) = 0;
    // The announcements the modules would send over the next ms milliseconds, in the order they
    // would reach the controller; the same for the same state. Nothing is put on the bus.
    virtual std::vector<SimCanFrame> IdleAnnouncements(int64_t) const { return {}; }
    // The bus speed in bit/s, 0 for no limit. A bus that does not model its timing ignores it.
    virtual void SetBitRate(uint32_t) {}
    virtual uint32_t BitRate() const { return 0; }
    virtual TSimBusLoad BusLoad() const { return {}; }
};

// Builds the bus with its modules; they start announcing at once. seed makes the faults repeatable.
std::unique_ptr<ISimModuleBus> MakeSimModuleBus(const std::vector<SimModuleConfig>& modules, uint32_t seed);

// How a virtual controller gets its module bus; MakeSimModuleBus unless a test gives another.
using TModuleBusFactory =
    std::function<std::unique_ptr<ISimModuleBus>(const std::vector<SimModuleConfig>& modules, uint32_t seed)>;

} // namespace sim
