// The bus-quality measurement without its window: one information request per module per cycle,
// answer frames counted per module over the last 50 cycles, the Ethernet link's share of answered
// exchanges and its answered exchanges per second.
//
// Usage: create it over the controller communicator (the module communicator disconnected first),
// Start(modules) begins measuring on its own 20 ms timer (the caller's event loop or waits must run),
// OnUpdate fires at the end of every cycle, Stop() ends it. Tick() is the timer's work, public so a
// caller may drive the measurement itself.
#pragma once

#include "link/uCommunication.h"
#include "link/uOBus.h"
#include "modulebus/OBusMBXTunneller.h"
#include "modules/uMBXDevices.h"
#include "platform/Timer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// One measured module.
struct TBusTestNodeData {
    static constexpr int SlotCount = 50;
    std::array<uint8_t, SlotCount> Answers{}; // answer frames per cycle, a ring over the last 50 cycles
    int32_t Slot = 0;                          // ring position of the current cycle
    int32_t NAD = 0;
    int32_t CardID = 0;
    double Quality = 0;                        // percent, 0..100
    bool BusError = false;                     // bit 3 of the module's last announcement
};

// The Ethernet figures of one cycle: the share of exchanges the controller answered (percent) and
// the answered exchanges per second over the cycle's IntervalMs, each to the nearest whole number,
// halves to the even one; 0 when nothing was attempted or no time passed.
struct TEthFigures {
    int32_t Quality = 0;
    int32_t Speed = 0;
};
TEthFigures EthFigures(int32_t Answered, int32_t Attempted, int64_t IntervalMs);

class TControllerClaim;

// The indicators a window flashes for traffic.
enum class TBusIndicator : uint8_t { biEthTx, biEthRx, biCANRx };

class TBusQualityMeter {
public:
    static constexpr int PackLimit = 1024;         // bytes of requests packed into one exchange
    static constexpr int CycleStart = 5;           // ticks counted down per cycle (a cycle has six)
    static constexpr int TickMs = 20;
    static constexpr int FullAnswers = 150;        // answer frames over 50 cycles that make 100 %

    explicit TBusQualityMeter(TCommunicator& OBUSComm);
    ~TBusQualityMeter();
    TBusQualityMeter(const TBusQualityMeter&) = delete;
    TBusQualityMeter& operator=(const TBusQualityMeter&) = delete;

    // Takes NAD and card id of every module, in order (the records are not kept), clears all counts,
    // drains the controller's backlog (without running the caller's events) and starts the 20 ms timer.
    void Start(const std::vector<const TMBXDevice*>& Modules);
    // Stops the timer; an exchange in progress ends normally.
    void Stop();
    bool Running() const;
    // The measurement's claim on its controller (ControllerClaims.h), given back when the meter goes.
    void HoldClaim(std::unique_ptr<TControllerClaim> Claim);

    // One measurement tick: queue requests (first tick of a cycle), exchange, count the answers,
    // end the cycle after its sixth tick. Does nothing while an exchange of an earlier tick waits.
    void Tick();
    // Fills the send buffer with the information requests still due in this cycle.
    void PrepareMBXMessages();
    // Walks received packed frames: information answers count for their module's current slot,
    // announcements give its bus-error bit. Cut-off frames count by identifier, their data is not read.
    void CountAnswers(const uint8_t* Data, int Size);
    // End of a cycle: advance slots, compute qualities, Ethernet quality and speed.
    void UpdateQuality();

    const std::vector<TBusTestNodeData>& Rows() const { return fRows; }
    double BusQuality() const { return fBusQuality; }   // average of the modules' qualities, percent
    int32_t EthQuality() const { return fEthQuality; }  // answered share of exchanges, percent
    int32_t EthSpeed() const { return fEthSpeed; }      // answered exchanges per second
    int BytesToSend() const { return fBytesToSend; }
    const uint8_t* SendBuffer() const { return fSendBuffer.data(); }
    int32_t SendCounter() const { return fSendCounter; }

    // Events, on the thread that runs the timer.
    std::function<void(TBusIndicator)> OnFlash;
    std::function<void()> OnUpdate;

    // How the backlog drain of the last Start ended.
    const TDrainResult& LastDrain() const { return fLastDrain; }

private:
    // Polls the drain tries again without an answer: enough for a lost datagram, short enough that
    // a controller that does not answer keeps the window from showing only briefly.
    static constexpr int DrainUnansweredPolls = 2;
    void DrainBacklog();
    int FindRow(int32_t NAD) const;

    TCommunicator& fOBUSComm;
    std::unique_ptr<TTimer> fTimer;
    TDrainResult fLastDrain;
    bool fOKToSend = false;
    int32_t fSendCounter = CycleStart;
    int32_t fMessagesLeftToSend = 0;
    int32_t fOBusRxCounter = 0;
    int32_t fOBusTxCounter = 0;
    // The answer may be larger than what we pack; the communicator decodes into this many bytes.
    std::array<uint8_t, obus::AnswerBufferSize> fSendBuffer{};
    int fBytesToSend = 0;
    double fBusQuality = 0;
    int32_t fEthQuality = 0;
    int32_t fEthSpeed = 0;
    int64_t fLastUpdateTimeStamp = 0; // steady milliseconds
    std::vector<TBusTestNodeData> fRows;
    std::unique_ptr<TControllerClaim> fClaim;
};
