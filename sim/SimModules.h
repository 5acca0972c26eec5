// The virtual MBX modules on one module bus. TSimModuleBus runs them in real time: each module
// announces itself every 500 ms and answers the PC's boot loader, card information and memory
// commands. The bus carries one frame at a time at its bit rate, first come first served in both
// directions, so that work on several modules competes for it. It has no thread: every call first
// carries out what fell due since the last one, at the times it fell due. Tests and korvo-sim reach
// the modules through the thread-safe inspection and fault setters; the virtual controller only uses
// the ISimModuleBus side.
#pragma once

#include "SimModuleBus.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace sim {

// Module command codes as they sit in identifier bits 28..21; bits 20..0 carry the NAD.
namespace mbxcode {
constexpr uint8_t StartBoot = 0xC0;
constexpr uint8_t ExitBoot = 0xC1;
constexpr uint8_t ReadCode = 0xC4;
constexpr uint8_t WriteCode = 0xC5;
constexpr uint8_t StreamInfo = 0xA0;
constexpr uint8_t StrendInfo = 0xB0;
constexpr uint8_t StreamData = 0xA3;
constexpr uint8_t StrendData = 0xB3;
constexpr uint8_t InfoMore = 0xA8;   // module's answers: the PC's stream codes with bit 3 set
constexpr uint8_t InfoLast = 0xB8;
constexpr uint8_t DataMore = 0xAB;
constexpr uint8_t DataLast = 0xBB;   // also the acknowledgement of a written block
constexpr uint8_t Announce = 0x3C;
} // namespace mbxcode

constexpr uint32_t SimNADMask = 0x1FFFFF;
constexpr uint32_t SimFrameId(uint8_t code, uint32_t nad) { return (uint32_t(code) << 21) | (nad & SimNADMask); }
constexpr uint8_t SimFrameCode(uint32_t id) { return uint8_t(id >> 21); }
constexpr uint32_t SimFrameNAD(uint32_t id) { return id & SimNADMask; }

// Announcement flags (data byte 0).
constexpr uint8_t SimFlagBootLoader = 0x04;
constexpr uint8_t SimFlagBusError = 0x08;

// The module's code memory.
constexpr uint32_t SimCodeMemorySize = 0x10000;
constexpr uint32_t SimHeaderAddress = 0x50;      // 64-byte firmware header
constexpr uint32_t SimHeaderSize = 64;
constexpr uint32_t SimNADFieldAddress = 0x60;    // network_address: NAD * 8, big-endian
constexpr uint32_t SimConfigAddress = 0xC000;    // configuration text and its zero byte
constexpr uint32_t SimMaxConfigSize = SimCodeMemorySize - SimConfigAddress - 1;
constexpr uint32_t SimImageSize = 0x1000;        // the firmware image a module starts with
constexpr uint16_t SimScanFrequency = 100;       // reported in the card information

constexpr int SimAnnouncePeriodMs = 500;
constexpr size_t SimMaxQueuedFrames = 10000;     // frames waiting for the PC, and frames from it
constexpr uint32_t SimMaxBlock = 128;            // bytes of one block write
constexpr size_t SimBlockHistory = 256;
constexpr size_t SimWireTraceCap = 200000;       // entries kept; the oldest go first

// A frame's time on the bus: an extended frame without stuff bits, interframe space included.
// Zero when the bit rate is 0 (no limit).
std::chrono::nanoseconds SimFrameTime(uint8_t len, uint32_t bitRate);

// Checksum of a firmware image of size bytes, its header (bytes 80..143) left out.
uint16_t SimImageChecksum(const uint8_t* image, uint32_t size);
// The 64 KiB code memory a module starts with: image with header at 0x50, configuration at 0xC000.
std::vector<uint8_t> SimBuildCodeMemory(const SimModuleConfig& config);

// One block write as the module heard it: the address frame, then the data frames. A block is stored
// only when its layout is exact: every frame but the last with 8 bytes and the more-to-follow code,
// the last with 1..8 bytes and the last-frame code, at most 128 bytes in all.
struct TSimBlockLayout {
    uint16_t address = 0;
    std::vector<uint8_t> frameLengths; // data frames in the order heard
    bool stored = false;               // false: refused (layout) or abandoned (another command came)
};

// Faults of one module's boot loader; each count is used up one event at a time (-1: for ever).
struct SimModuleFaults {
    int corruptWrites = 0;  // blocks stored with one byte flipped, acknowledged as usual
    int silentWrites = 0;   // blocks stored but not acknowledged
    int silentReads = 0;    // read requests not answered
    int staleReads = 0;     // read requests answered first by a copy of the previous read's answer
                            // (as a late or repeated datagram would hand it over), then by their own
    int lostExitBoots = 0;  // ExitBoot frames in the boot loader not heard (as if lost on the way)
    int silentInfos = 0;    // card information requests not answered
    int lateReads = 0;      // read requests answered with the answer owed to the read before (the
                            // first with a copy of the previous answer); their own comes with the next
};

enum class TSimWireDirection : uint8_t {
    FromPC,  // the module heard it
    ToPC,    // the module sent it: an answer, or an announcement
};

// One frame on the wire as one module saw it. A PC frame that several modules hear (a shared NAD)
// shows in each one's trace.
struct TSimWireEntry {
    int moduleId = -1;
    TSimWireDirection direction = TSimWireDirection::FromPC;
    bool announcement = false;
    SimCanFrame frame;
    // PC frames: when the controller handed it to the bus; module frames: when the module queued it.
    std::chrono::steady_clock::time_point handedOver;
    std::chrono::steady_clock::time_point finished; // the end of its transmission
};

// A snapshot of one module for tests.
struct TSimModuleState {
    int id = -1;
    uint32_t nad = 0;
    bool bootLoaderActive = false;
    uint16_t cardId = 0;                 // as the module reports it (announcements, card information)
    uint32_t serial = 0;
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    int dropPercent = 0;
    bool busError = false;
    bool neverStarts = false;
    uint64_t framesReceived = 0;         // frames addressed to its NAD
    uint64_t framesSent = 0;             // announcements and answers put on the bus
    uint64_t framesDropped = 0;          // announcements and answers lost to dropPercent
    uint64_t announcementsSent = 0;
    uint64_t blocksWritten = 0;          // blocks stored
    uint64_t writeRequests = 0;          // address frames heard in the boot loader
    uint64_t readRequests = 0;           // read requests heard in the boot loader
    uint64_t bootEntries = 0;            // boot loader start commands heard
    uint64_t layoutErrors = 0;           // data frames that broke the block layout (the block is refused)
    uint64_t blocksAbandoned = 0;        // blocks cut short by another command before their last frame
};

class TSimModuleBus : public ISimModuleBus {
public:
    TSimModuleBus(const std::vector<SimModuleConfig>& modules, uint32_t seed);
    ~TSimModuleBus() override;
    TSimModuleBus(const TSimModuleBus&) = delete;
    TSimModuleBus& operator=(const TSimModuleBus&) = delete;

    void DeliverFromPC(const std::vector<SimCanFrame>& frames) override;
    std::vector<SimCanFrame> TakeForPC(int maxPackedBytes) override;
    // Every module's announcement each 500 ms from its power-on offset, an unreliable module's
    // dropped by a generator of its own seeded afresh on every call.
    std::vector<SimCanFrame> IdleAnnouncements(int64_t ms) const override;

    // Modules are known by the id they got when added: the initial ones 0, 1, 2, ... in config order.
    std::vector<int> ModuleIds() const;
    std::vector<int> ModulesAtNAD(uint32_t nad) const;
    std::optional<TSimModuleState> Module(int id) const;
    int AddModule(const SimModuleConfig& config);
    bool RemoveModule(int id);

    // Code memory, addresses wrapping at 64 KiB.
    std::vector<uint8_t> ReadMemory(int id, uint32_t address, uint32_t size) const;
    bool WriteMemory(int id, uint32_t address, const std::vector<uint8_t>& bytes);

    // Faults and state changes at run time.
    bool SetNAD(int id, uint32_t nad);                 // current NAD and the header's NAD field
    bool SetDropPercent(int id, int percent);
    bool SetBusError(int id, bool on);
    bool SetNeverStarts(int id, bool on);              // leaving the boot loader never starts the firmware
    bool SetFirmwareVersion(int id, uint8_t major, uint8_t minor); // header and reported version
    bool SetBootLoader(int id, bool active);           // switches the state only; the NAD stays
    bool SetModuleFaults(int id, const SimModuleFaults& faults);
    // The latest block writes, oldest first (the last SimBlockHistory are kept).
    std::vector<TSimBlockLayout> BlockLayouts(int id) const;

    // Frames that finished on the bus and wait for the controller to collect them.
    size_t QueuedForPC() const;
    // Module frames lost because more than SimMaxQueuedFrames waited for the PC (on the bus or collected).
    uint64_t FramesDroppedForPC() const;

    // The bus speed in bit/s (default SimDefaultBitRate), 0 for no limit. A frame already on the
    // bus keeps its time; the next ones take the new rate.
    void SetBitRate(uint32_t bitsPerSecond) override;
    uint32_t BitRate() const override;
    TSimBusLoad BusLoad() const override;

    // Every frame each module heard or sent, while enabled (off by default). Turning it off keeps
    // what was recorded; at most SimWireTraceCap entries are kept for all modules together.
    void SetWireTraceEnabled(bool on);
    std::vector<TSimWireEntry> WireTrace(int moduleId) const; // oldest first
    void ClearWireTrace();

private:
    using Clock = std::chrono::steady_clock;
    struct TModule;
    // A frame waiting for the bus or on it.
    struct TWireFrame {
        SimCanFrame frame;
        int moduleId = -1;            // the sender; -1: the PC
        uint64_t seq = 0;             // order of arrival at the bus, both directions
        Clock::time_point queued;
        Clock::time_point start;      // set when it goes on the bus
        Clock::time_point end;
    };

    std::unique_lock<std::mutex> CaughtUp(Clock::time_point now = Clock::now()) const;
    void AdvanceTo(Clock::time_point now);
    bool StartNext();
    void Finish(const TWireFrame& w);
    void Arrive(const TWireFrame& w);
    void NoteBusy(const TWireFrame& w);
    void Trace(int moduleId, TSimWireDirection direction, const TWireFrame& w);
    size_t WaitingForPC() const;
    void DropOneForPC();
    void Emit(const SimCanFrame& frame, int moduleId, Clock::time_point queued);
    void EmitAnswer(TModule& m, const std::vector<SimCanFrame>& frames);
    void Announce(TModule& m, Clock::time_point at);
    void Dispatch(const TWireFrame& w);
    void Handle(TModule& m, uint8_t code, const SimCanFrame& frame);
    void ExitBoot(TModule& m);
    void AnswerCardInfo(TModule& m);
    void AnswerReadCode(TModule& m, const SimCanFrame& frame);
    void StartBlock(TModule& m, const SimCanFrame& frame);
    void WriteData(TModule& m, uint8_t code, const SimCanFrame& frame);
    void EndBlock(TModule& m, bool stored);
    void AbandonBlock(TModule& m);
    void StoreBlock(TModule& m);
    uint32_t PickFreeNAD(const TModule& self);
    TModule* Find(int id);
    const TModule* Find(int id) const;
    int AddLocked(const SimModuleConfig& config, Clock::time_point now);

    mutable std::mutex fMutex;
    uint32_t fSeed;
    int fNextId = 0;
    std::mt19937 fNadRng;
    std::vector<TModule> fModules;
    // The wire: frames wait in two queues and go on the bus one at a time in the order they came.
    std::deque<TWireFrame> fFromPC;
    std::deque<TWireFrame> fFromModules;
    std::optional<TWireFrame> fOnBus;
    uint64_t fNextSeq = 0;
    uint32_t fBitRate = SimDefaultBitRate;
    Clock::time_point fBusFreeAt;         // the end of the last transmission
    Clock::time_point fHeardAt;           // the end of the frame the modules are handling now
    std::deque<SimCanFrame> fOutbox;      // arrived, waiting for the controller
    size_t fQueuedAnnouncements = 0;      // in fOutbox
    size_t fWaitingAnnouncements = 0;     // in fFromModules
    uint64_t fDroppedForPC = 0;
    // Bus load.
    uint64_t fFramesCarried = 0;
    uint64_t fFramesFromPC = 0;
    Clock::duration fBusyTime{0};
    std::deque<std::pair<Clock::time_point, Clock::time_point>> fRecentBusy; // the last second's frames
    // Wire trace.
    bool fTraceOn = false;
    std::deque<TSimWireEntry> fTrace;
};

} // namespace sim
