// One virtual Korvo controller: answers the O-bus command set from its own status, headers, code
// memory (program header, file directory, "alc.zip") and data memory, and tunnels CAN frames to and
// from its module bus with MBX_Messages. Faults are injected here, from a seeded generator, so that
// a run repeats exactly for the same requests.
#pragma once

#include "sim/SimCodec.h"
#include "sim/SimModuleBus.h"
#include "sim/SimProgram.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// What the controller keeps of its module bus's frames while nobody polls it, in packed bytes
// (5 + data bytes a frame): several answers' worth by default, as a controller with finite memory has.
constexpr uint32_t SimDefaultBacklogBytes = 8192;
constexpr uint32_t SimMinBacklogBytes = 13;     // one frame of 8 data bytes
constexpr uint32_t SimMaxBacklogBytes = 65536;  // within what the bus itself queues for the controller
constexpr uint32_t SimMaxMbxAnswerBytes = 1020; // the frames one MBX_Messages answer carries

// Faults of one controller; all off by default. Percentages are 0..100.
struct SimFaults {
    int lostRequestPercent = 0;  // requests dropped before the controller sees them
    int lostAnswerPercent = 0;   // answers computed but never sent
    int answerDelayMs = 0;       // every answer leaves this much later
    int corruptPercent = 0;      // answers with one bit of their checksum flipped
    int splitPercent = 0;        // answers sent as two datagrams (the first holds half the frame)
    int fixedError = 0;          // not 0: every request is answered with this code and no data
    int strayPercent = 0;        // answers sent once more, strayDelayMs after the first
    int strayDelayMs = 100;
    int latePercent = 0;         // answers held back lateMs (longer than the PC waits: they arrive
    int lateMs = 300;            // during a later exchange)
    int foreignPercent = 0;      // a copy of the answer as another controller would send it: another
                                 // sender NAD, from another controller's address (needs a second one)
};

struct SimControllerConfig {
    uint32_t nad = 5;
    std::string ip = "127.0.0.2";    // must be a 127.x address
    std::string password;            // empty: any password hash is accepted
    bool pingAnswersHash = false;    // Ping answers with the 2-byte password hash
    uint8_t sysStatus = 1;           // 0 loader, 1 kernel
    uint8_t plcStatus = 2;           // 0 stop, 1 pause, 2 run, 3 no valid program, 4 congestion
    uint32_t serial = 100001;
    uint16_t model = 2;
    uint16_t loaderVersionMajor = 1;
    uint16_t loaderVersionMinor = 4;
    uint16_t kernelVersionMajor = 3;
    uint16_t kernelVersionMinor = 12;
    uint32_t buildDate = 0x5A2E6000; // DOS date-time of the firmware build
    uint32_t transferDate = 0;       // DOS date-time of the program; 0: the time the controller is made
    bool withProgram = true;         // false: the code memory is erased (no valid program)
    std::string alcText = kSimDefaultAlcText;
    std::string alcFileName = "alc.zip";
    std::vector<SimModuleConfig> modules;
    uint32_t busBitRate = SimDefaultBitRate; // the module bus's speed in bit/s; 0: no limit
    uint32_t backlogBytes = SimDefaultBacklogBytes; // clamped to SimMinBacklogBytes..SimMaxBacklogBytes
    uint32_t seed = 1;
    SimFaults faults;
};

// One datagram the controller wants sent from its own socket.
struct SimDatagram {
    int64_t dueMs = 0; // steady clock, ms
    std::vector<uint8_t> bytes;
    std::string peerIp;
    uint16_t peerPort = 0;
    bool foreign = false; // sent from another controller's socket
};

class TSimController {
public:
    static constexpr uint32_t kCodeMemorySize = 0x1000000; // 24-bit addresses
    static constexpr size_t kDataMemorySize = 0x10000;

    // bus may be null: the controller then has no module bus and answers MBX_Messages with no frames.
    TSimController(const SimControllerConfig& config, std::unique_ptr<ISimModuleBus> bus);
    ~TSimController();
    TSimController(const TSimController&) = delete;
    TSimController& operator=(const TSimController&) = delete;

    uint32_t Nad() const { return fNad; }
    std::string Ip() const { return fIp; }

    // Handles one received datagram; returns what to send (nothing for a request that is not for
    // this controller, lost, or not a request at all). Called on the simulator's thread.
    std::vector<SimDatagram> HandleDatagram(const uint8_t* data, size_t size, const std::string& peerIp,
                                            uint16_t peerPort, int64_t nowMs);

    // Run-time settings.
    void SetFaults(const SimFaults& faults);
    SimFaults Faults() const;
    void SetPassword(const std::string& password);
    void SetPingAnswersHash(bool on);
    // Raw status bytes, so that out-of-range values can be served too.
    void SetStatus(uint8_t sysStatus, uint8_t plcStatus);
    uint8_t SysStatus() const;
    uint8_t PlcStatus() const;

    // A new program arrives: new transfer date, header, directory and alc.zip (optionally from a new
    // ALC text). The code memory is rewritten from scratch.
    void NewProgramTransfer();
    void NewProgramTransfer(const std::string& alcText);
    uint32_t TransferDate() const;             // as the program header in code memory holds it
    std::vector<uint8_t> AlcArchive() const;    // the archive last written to code memory

    // Memories. Addresses past the end are cut off (reads return fewer bytes).
    std::vector<uint8_t> ReadDataMemory(uint32_t address, size_t size) const;
    void WriteDataMemory(uint32_t address, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> ReadCodeMemory(uint32_t address, size_t size) const;
    void WriteCodeMemory(uint32_t address, const std::vector<uint8_t>& bytes);

    // Counters. RequestCount counts requests for this controller that it served (lost requests are
    // counted apart); AnswersSent counts answers handed to the socket (a split answer once, stray
    // duplicates not); RejectedDatagrams counts datagrams that were not a valid request frame.
    uint64_t RequestCount(uint8_t command) const;
    uint64_t TotalRequests() const;
    uint64_t RequestsLost() const;
    uint64_t AnswersSent() const;
    uint64_t AnswersLost() const;
    uint64_t StrayAnswers() const;
    uint64_t RejectedDatagrams() const;
    std::vector<uint8_t> LastRequest() const; // bytes of the last request datagram served
    // How many MBX_Messages requests carried n CAN frames, by n.
    std::map<size_t, uint64_t> MbxFramesPerRequest() const;
    uint64_t LateAnswers() const;
    uint64_t ForeignAnswers() const;
    void ResetCounters();

    ISimModuleBus* ModuleBus() const { return fBus.get(); }

    // The backlog: a ring of the module bus's frames, the oldest dropped when the next does not fit;
    // each MBX_Messages answer hands out the oldest, at most SimMaxMbxAnswerBytes.
    void SetBacklogBytes(uint32_t bytes);   // clamped; a smaller ring drops its oldest frames at once
    uint32_t BacklogCapacity() const;
    size_t BacklogFrames() const;           // frames waiting now (those still with the bus not counted)
    uint32_t BacklogBytes() const;
    uint64_t BacklogDropped() const;        // frames the ring has lost, since the controller was made
    // Fills the backlog as if nobody had polled for the last ms milliseconds: what the bus has now,
    // then the announcements its modules would have sent over that time (deterministic). Returns the
    // count of announcements added before the ring dropped any.
    size_t FillBacklogAsIdle(int64_t ms);

private:
    struct Answer {
        uint8_t code = 1;
        std::vector<uint8_t> data;
    };

    Answer Serve(const SimRequest& request);
    Answer ServeLocked(const SimRequest& request);
    Answer MbxMessages(const std::vector<uint8_t>& args);
    // Under fBacklogLock.
    void PullFromBusLocked();
    void KeepInBacklogLocked(const SimCanFrame& frame);
    Answer ReadCode(const std::vector<uint8_t>& args) const;
    Answer WriteCode(const std::vector<uint8_t>& args);
    Answer ReadData(const std::vector<uint8_t>& args) const;
    Answer WriteData(const std::vector<uint8_t>& args);
    Answer RandomAccess(const std::vector<uint8_t>& args, bool write);
    Answer FlashInit(const std::vector<uint8_t>& args);
    Answer StartPlc();
    std::vector<uint8_t> LoaderHeader() const;
    std::vector<uint8_t> KernelHeader() const;

    std::vector<SimDatagram> Deliver(const Answer& answer, int32_t toNad, const std::string& peerIp,
                                     uint16_t peerPort, int64_t nowMs);
    bool Chance(int percent);
    void InstallProgramLocked(uint32_t transferDate);
    bool ProgramValidLocked() const;
    uint8_t CodeByteLocked(uint32_t address) const;
    void WriteCodeLocked(uint32_t address, const uint8_t* bytes, size_t size);

    const uint32_t fNad;
    const std::string fIp;
    const SimControllerConfig fConfig;
    std::unique_ptr<ISimModuleBus> fBus;

    mutable std::mutex fLock; // everything below
    SimFaults fFaults;
    std::string fPassword;
    bool fPingAnswersHash = false;
    uint8_t fSysStatus = 1;
    uint8_t fPlcStatus = 2;
    std::string fAlcText;
    std::vector<uint8_t> fAlcArchive;
    std::map<uint32_t, std::array<uint8_t, 256>> fCodePages; // sparse; absent pages read as erased (0xFF)
    std::vector<uint8_t> fData;
    uint64_t fRng;

    std::array<uint64_t, 256> fRequestCount{};
    uint64_t fRequestsLost = 0;
    uint64_t fAnswersSent = 0;
    uint64_t fAnswersLost = 0;
    uint64_t fStrayAnswers = 0;
    uint64_t fRejected = 0;
    uint64_t fLateAnswers = 0;
    uint64_t fForeignAnswers = 0;
    std::map<size_t, uint64_t> fMbxFramesPerRequest;
    std::vector<uint8_t> fLastRequest;

    // The backlog has its own lock, taken before the bus's and never together with fLock.
    mutable std::mutex fBacklogLock;
    std::deque<SimCanFrame> fBacklog;
    uint32_t fBacklogCapacity;
    uint32_t fBacklogUsed = 0;
    uint64_t fBacklogDropped = 0;
};

} // namespace sim
