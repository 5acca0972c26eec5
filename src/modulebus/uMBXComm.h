// The PC side of the modules' request/answer protocol on the module bus: command frames, the waits
// for answers and streams, the background collection of announcements into the NAD list, and the
// block transfers to and from a module's memory.
#pragma once

#include "modulebus/OBusMBXTunneller.h"
#include "platform/TMemoryStream.h"
#include "platform/Timer.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Command codes in identifier position (code * 0x200000).
namespace mbx {
inline constexpr int32_t StartBoot = 0x18000000;   // 0xC0
inline constexpr int32_t ExitBoot = 0x18200000;    // 0xC1
inline constexpr int32_t ReadCodeCmd = 0x18800000; // 0xC4
inline constexpr int32_t WriteCodeCmd = 0x18A00000; // 0xC5
inline constexpr int32_t StreamInfo = 0x14000000;  // 0xA0
inline constexpr int32_t StrendInfo = 0x16000000;  // 0xB0
inline constexpr int32_t StreamData = 0x14600000;  // 0xA3
inline constexpr int32_t StrendData = 0x16600000;  // 0xB3
inline constexpr int32_t InfoMore = 0x15000000;    // 0xA8, module to PC
inline constexpr int32_t InfoLast = 0x17000000;    // 0xB8
inline constexpr int32_t DataMore = 0x15600000;    // 0xAB
inline constexpr int32_t DataLast = 0x17600000;    // 0xBB, also the block acknowledgement
inline constexpr int32_t Announce = 0x07800000;    // 0x3C
inline constexpr int32_t MaxNAD = 0x1FFFFF;
inline constexpr int32_t CommandMask = 0x1FE00000;
inline constexpr int CardInfoSize = 24;
inline constexpr int MaxBlock = 128;
inline constexpr uint16_t NADFieldAddress = 0x0060;
// More NADs than this heard at once is a flooded bus, not a real one: the NAD list stops growing.
inline constexpr int MaxNADListEntries = 1024;
} // namespace mbx

// How the last ReadCode ended.
enum class TReadCodeEnd : uint8_t {
    rcDone = 0,
    rcFailed = 1,      // a block could not be read within its attempts
    rcCancelled = 2,
    rcNoZeroByte = 3,  // reading up to the first zero byte reached the end of the address space first
};

class TNADEntry {
public:
    TNADEntry(int32_t ANAD, int64_t ATimeStamp) : fNAD(ANAD), fTimeStamp(ATimeStamp) {}
    int32_t MsgCount() const { return fMsgCount; }
    int32_t NAD() const { return fNAD; }
    int32_t CardID() const { return fCardID; }
    int64_t TimeStamp() const { return fTimeStamp; } // steady milliseconds
    bool BootLoaderActive() const { return fBootLoaderActive; }

private:
    friend class TMBXCommunicator;
    int32_t fMsgCount = 0;
    int32_t fNAD;
    int32_t fCardID = -1;
    int64_t fTimeStamp;
    bool fBootLoaderActive = false;
};

class TNADList {
public:
    int Count() const { return static_cast<int>(fItems.size()); }
    TNADEntry* Add(std::unique_ptr<TNADEntry> Entry);
    void Clear() { fItems.clear(); }
    void Remove(TNADEntry* Entry);
    int IndexOf(const TNADEntry* Entry) const;
    TNADEntry* GetByNAD(int32_t ANAD) const;
    TNADEntry* operator[](int Index) const;

private:
    std::vector<std::unique_ptr<TNADEntry>> fItems;
};

using TMBXProgressEvent = std::function<void(uint32_t Progress, uint32_t ProgressMax, bool& Cancel)>;

std::string CAN_Error_Message(int32_t CAN_Error_ID);

class TMBXCommunicator {
public:
    TMBXCommunicator();
    virtual ~TMBXCommunicator();
    TMBXCommunicator(const TMBXCommunicator&) = delete;
    TMBXCommunicator& operator=(const TMBXCommunicator&) = delete;

    bool Connect();
    bool Disconnect();
    uint32_t My_CAN_Write(const TPCANMsg& MsgBuff);
    uint32_t My_CAN_Read(TPCANMsg& MsgBuff);

    // Throws EKorvoError for a NAD outside 0..0x1FFFFF or a size outside 0..8.
    static void BuildMBXMsg(int32_t Cmd, int32_t NAD, const uint8_t* Data, int Size, TPCANMsg& Msg);

    // One frame of the module protocol to NAD, in its own exchange unless the tunnel is held.
    bool SendFrameTo(int32_t NAD, int32_t Cmd, const uint8_t* Data, int Size);
    bool MBX_StartBoot();
    bool MBX_ExitBoot();
    bool MBX_WriteCode(uint16_t Address);
    bool MBX_ReadCode(uint16_t Address, uint16_t Size);
    bool MBX_StreamInfo(const uint8_t* Data, int Size);
    bool MBX_StrendInfo(const uint8_t* Data, int Size);
    bool MBX_StreamData(const uint8_t* Data, int Size);
    bool MBX_StrendData(const uint8_t* Data, int Size);

    bool WaitForMBXCommand(int32_t MBXCommand, uint8_t* Data, int& Size);
    bool WaitForStream(int32_t MBXCommandData, int32_t MBXCommandEnd, uint8_t* Data, int& Size, bool& StreamEnd,
                       int& aTimeout);
    void Split();

    // Block transfers.
    bool CardInfo(uint8_t* RecData);
    bool SendCodeMax128ByteBlock(uint16_t Address, const uint8_t* Pd, int Size);
    bool ReadCodeMax128ByteBlock(uint16_t Address, uint8_t* RecData, int Size);
    // Cancel (through OnProgress) is asked before the first block, after every block and between
    // failed attempts.
    bool SendCode(const TMemoryStream* Stream, uint16_t Address, bool& Canceled);
    // Size 0 reads up to the first zero byte, never past 0xFFFF: with no zero byte there the result
    // is none and ReadCodeEnd() says rcNoZeroByte. Sized reads wrap at the end of the address space.
    // Every block is read until two reads in a row agree (at most 10 reads).
    std::unique_ptr<TMemoryStream> ReadCode(uint16_t Address, uint32_t Size, bool& Canceled);
    TReadCodeEnd ReadCodeEnd() const { return fReadCodeEnd; }
    static bool CompareBytes(const uint8_t* A, const uint8_t* B, int Count);

    void TimerTick();

    // Lines of the in-memory trace kept while LogToFile is on; older ones are dropped, and the file
    // says how many.
    static constexpr size_t TraceLimit = 100000;

    // Properties.
    // The time-outs and the retry count this communicator waits and retries by: answers and block
    // read-backs wait TimeoutMBXSend, the card information TimeoutMBXInfo, a block is tried again up
    // to MaxRetryMBX times. Setting them also gives the tunnel its connect retries.
    const TCommSettings& CommSettings() const { return fCommSettings; }
    void SetCommSettings(const TCommSettings& Value);
    // Fast block transfer: a block's address frame and its data frames before the last travel in one
    // controller exchange instead of one exchange each. Faster and less exposed to a lossy link, but
    // the module sees the frames back to back: only for boot loaders that take them so. Off by
    // default, which keeps the pacing the modules were built for.
    bool FastBlockTransfer() const { return fFastBlockTransfer; }
    void SetFastBlockTransfer(bool Value) { fFastBlockTransfer = Value; }
    // More than mbx::MaxNADListEntries NADs were heard since Connect; the list holds the first ones.
    bool NADListFlooded() const { return fNADListFlooded; }
    bool LogToFile() const { return fLogToFile; }
    void SetLogToFile(bool Value) { fLogToFile = Value; }
    bool TimerEnabled() const { return fTimerEnabled; }
    void SetTimerEnabled(bool Value);
    int32_t MsgCounter() const { return fMsgCounter; }
    void SetMsgCounter(int32_t Value) { fMsgCounter = Value; }
    int32_t NAD() const { return fNAD; }
    void SetNAD(int32_t Value) { fNAD = Value; }
    bool Connected() const { return fConnected; }
    int32_t CANError() const { return fCANError; }
    TNADList& NADList() { return fNADList; }
    bool BootLoaderActive() const { return fBootLoaderActive; }
    int64_t ConnectionStartTime() const { return fConnectionStartTime; } // steady milliseconds
    TOBusMBXTunneller& OBusMBXTunneller() { return *fOBusMBXTunneller; }
    void SetOnProgress(TMBXProgressEvent Handler) { fOnProgress = std::move(Handler); }
    const std::deque<std::string>& Trace() const { return log; }
    uint64_t TraceLinesDropped() const { return fTraceDropped; }

private:
    friend class TMBXStepLoop;
    // A step loop reads the receive queue itself while it runs; the collection steps aside.
    void LoopStarted();
    void LoopEnded();
    // What the collection makes of a frame that no waiting step took: announcements and boot states.
    void NoteFrame(const TPCANMsg& Msg);
    bool SendFrame(int32_t Cmd, const uint8_t* Data, int Size);
    // The collection timer: a pass within a millisecond, or rest until there is work (below).
    void CollectSoon();
    void RestCollection();
    void CountRead();
    void CheckBootLoaderState(const TPCANMsg& Msg);
    bool WaitFor(int32_t CodeA, int32_t CodeB, int TimeoutMs, uint8_t* Data, int& Size, bool* StreamEnd);
    // Collects one answer stream frame by frame until its last frame; false when a frame is late.
    bool GatherStream(int32_t More, int32_t Last, int TimeoutMs, uint8_t* Dest, int Capacity, int& Total);
    void DoProgress(uint32_t Done, uint32_t Count, bool& Cancel, uint32_t Scale);
    void DrainReceiveQueue();
    // Reads and drops frames until NAD has sent nothing for QuietMs (at most MaxMs): the rest of an
    // answer still on its way must not be taken for the answer to the next request.
    // The background collection is off meanwhile and back as it was afterwards.
    void AwaitQuiet(int QuietMs, int MaxMs);
    void WatchForQuiet(int QuietMs, int MaxMs);
    // Gives the user a chance to cancel between failed attempts, reporting the progress so far.
    bool CancelledMeanwhile(uint32_t Done, uint32_t Count, uint32_t Scale, bool& Canceled);
    bool ReadBlockAttempts(uint16_t Address, uint8_t* Block, int Size, uint32_t Done, uint32_t Count,
                           uint32_t Scale, bool& Canceled);
    std::unique_ptr<TMemoryStream> ReadSized(uint16_t Address, uint32_t Size, bool& Canceled);
    std::unique_ptr<TMemoryStream> ReadUntilZero(uint16_t Address, bool& Canceled);
    void NoteAnnouncement(const TPCANMsg& Msg);
    void TraceFrame(const char* Direction, const TPCANMsg& Msg, uint32_t Status);
    void AddTrace(std::string Line);

    std::deque<std::string> log;
    uint64_t fTraceDropped = 0;
    TCommSettings fCommSettings;
    bool fFastBlockTransfer = false;
    bool fNADListFlooded = false;
    TReadCodeEnd fReadCodeEnd = TReadCodeEnd::rcDone;
    bool fLogToFile = false;
    std::unique_ptr<TTimer> fTimer;
    bool fTimerEnabled = false;
    bool fTimerRunning = false;
    int fLoops = 0; // step loops running
    int32_t fMsgCounter = 0;
    int32_t fNAD = 0;
    bool fConnected = false;
    int32_t fCANError = 0;
    TNADList fNADList;
    bool fBootLoaderActive = false;
    int64_t fConnectionStartTime = 0;
    std::unique_ptr<TOBusMBXTunneller> fOBusMBXTunneller;
    TMBXProgressEvent fOnProgress;
};
