// The CAN tunnel: an interface shaped like a CAN adapter driver, carried over the controller's
// MBX_Messages command. Frames queue in two byte FIFOs; an exchange runs on every write and every
// 10 ms, so frames from the modules are collected even when the PC has nothing to send. While the
// tunnel is open the communicator reads its answers on this thread, and once no frame has gone out
// or come in for a while, a poll takes its answer at the next turn instead of waiting for it: an
// idle tunnel wakes the program once per poll.
#pragma once

#include "link/uCommSettings.h"
#include "link/uCommunication.h"
#include "modulebus/LumFifoBuffer.h"
#include "platform/Timer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct TPCANMsg {
    uint32_t ID = 0;
    uint8_t MSGTYPE = 0;
    uint8_t LEN = 0;
    uint8_t DATA[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

inline constexpr uint32_t CAN_ERR_OK = 0;
inline constexpr uint32_t CAN_ERR_QRCVEMPTY = 0x20;
inline constexpr uint32_t CAN_ERR_NOVXD = 0x200;
inline constexpr uint8_t MSGTYPE_EXTENDED = 2;

// The most one MBX_Messages request carries, and the most one answer brings back.
inline constexpr int MaxTunnelPayload = 1021;
inline constexpr int MaxTunnelAnswer = 1020;
// A packed frame with 8 data bytes.
inline constexpr int MaxPackedFrame = 13;

// An answer this long may have stopped short of a frame that did not fit: the controller may hold
// more than it could hand out at once.
constexpr bool TunnelAnswerFull(int Length) { return Length > MaxTunnelAnswer - MaxPackedFrame; }

// How a drain of the controller's backlog ended.
enum class TDrainEnd : uint8_t {
    deEmpty,    // an answer without frames: nothing (more) was waiting
    deNotFull,  // an answer with room to spare: it held the last of what had been collected
    deCapped,   // the answers still came back full at the answer or time limit (a flooding bus)
    deNoAnswer, // more polls went unanswered (or were refused) than allowed
};

struct TDrainResult {
    TDrainEnd End = TDrainEnd::deEmpty;
    int AnswersDropped = 0; // answers with frames, dropped whole
    int FramesDropped = 0;
    int PollsUnanswered = 0;
};

// A controller keeps what its module bus carried while nobody polled it and hands it out one answer's
// worth at a time, oldest first. The drain polls with empty requests and drops the answers while they
// come back full, then the first one that is not; once it ends, every later answer holds only frames
// the bus carried after that poll. It gives up after DrainMaxAnswers answers or DrainMaxMs (the bus
// then fills answers as fast as they are fetched, and what follows is taken as it comes), or after
// MaxUnanswered polls without an answer. OnDropped sees each dropped answer's payload.
inline constexpr int DrainMaxAnswers = 1024;
inline constexpr int DrainMaxMs = 3000;
TDrainResult DrainControllerBacklog(TCommunicator& Comm, int MaxUnanswered,
                                    const std::function<void(const uint8_t*, int)>& OnDropped = {});

// Packs one record at Dest (5 + LEN bytes) and returns the packed length. DestSize bytes of the
// target are cleared first.
int PackCANMsg(const TPCANMsg& Msg, uint8_t* Dest, int DestSize);
// The complete frames of a tunnel payload, in order. A frame whose length code is above 8 is
// skipped (it still occupies 5 + code bytes); an incomplete last frame is dropped.
std::vector<TPCANMsg> UnpackCANMsgs(const uint8_t* Payload, int Length);
// "nad=… id=… mbx=… type=… length=… data=…" as written to "can.log".
std::string CANMsgText(const TPCANMsg& Msg);

class TOBusMBXTunneller {
public:
    static constexpr int QueueCapacity = 0x418000;
    // The tunnel's poll period while it is open.
    static constexpr int TurnMs = 10;
    // How long after the last frame written the tunnel counts as quiet.
    static constexpr int64_t QuietAfterMs = 100;

    TOBusMBXTunneller();
    virtual ~TOBusMBXTunneller();
    TOBusMBXTunneller(const TOBusMBXTunneller&) = delete;
    TOBusMBXTunneller& operator=(const TOBusMBXTunneller&) = delete;

    uint32_t CAN_Init(uint16_t wBTR0BTR1, uint16_t CANMsgType);
    uint32_t CAN_Close();
    uint32_t CAN_Status();
    uint32_t CAN_VersionInfo(char16_t* lpszTextBuff);
    uint32_t CAN_Write(const TPCANMsg& MsgBuff);
    uint32_t CAN_Read(TPCANMsg& MsgBuff);

    TCommunicator& Comm() { return *fComm; }
    bool LogToFile() const { return fLogToFile; }
    void SetLogToFile(bool Value) { fLogToFile = Value; }
    // How often CAN_Init's ping is tried again after a time-out, and how many polls without an answer
    // its backlog drain takes before it gives up: the block retry count (MaxRetryMBX), clamped to
    // MinRetryMBX..MaxRetryMBXLimit where it is used.
    int ConnectRetries() const { return fConnectRetries; }
    void SetConnectRetries(int Value) { fConnectRetries = Value; }
    bool TimerActive() const { return fCAN_Timer->Enabled(); }
    // While held, CAN_Write only queues; releasing runs one exchange for everything queued, so a
    // run of frames travels in one datagram instead of one datagram per frame. CAN_Init and
    // CAN_Close release it. Prefer TTunnelHold, which cannot leave the tunnel mute.
    void SetHold(bool Value);
    bool Held() const { return fHold; }
    bool ExchangeInProgress() const { return fTimerRunning; }
    // How long an answered exchange took on the open tunnel, in ms: the median of the latest ones
    // since CAN_Init, 0 before the first. The connect, with its retries and drain, is none of them.
    double ExchangeMs() const;
    // The receive queue holds a whole frame for CAN_Read.
    bool FrameWaiting() const;
    // Called on the exchange's thread when an answer brings frames, before they are queued.
    std::function<void()> OnFramesReceived;
    // Called on the timer's thread after each of its turns (every TurnMs while the tunnel is open):
    // a wait that shows progress can ride on the turns instead of waking the program on a timer
    // of its own.
    std::function<void()> OnTurn;
    // How the drain of the last successful CAN_Init ended.
    const TDrainResult& LastDrain() const { return fLastDrain; }

private:
    // The communicator's Connect (one ping), tried again on a time-out up to ConnectRetries() times.
    bool ConnectWithRetries();
    void DrainBacklog();
    void Exchange();
    void TimerExchange();
    // The timer's turn with nothing to send: takes the answer to the last poll, sends the next and
    // returns without waiting for it.
    void Poll();
    void TakeBegunPoll();
    void TakeAnswer(const uint8_t* Payload, int Length);
    void LogTx(const uint8_t* Payload, int Length);
    void Log(const std::string& Text);
    void LogFrames(const uint8_t* Payload, int Length);

    std::unique_ptr<TCommunicator> fComm;
    std::unique_ptr<TLumFifoBuffer> fFifoBufferRead;
    std::unique_ptr<TLumFifoBuffer> fFifoBufferWrite;
    std::unique_ptr<TTimer> fCAN_Timer;
    bool fTimerRunning = false;
    bool fLogToFile = false;
    int fConnectRetries = DefaultMaxRetryMBX;
    bool fDiscardFirstMsgAfterConnect = false;
    bool fHold = false;
    TDrainResult fLastDrain;
    uint64_t fPolls = 0;
    int64_t fQuietFrom = 0; // the tick from which the tunnel counts as quiet
    std::array<double, 31> fExchangeMs{}; // the latest exchange times, oldest overwritten
    size_t fExchanges = 0;
};

// Holds the tunnel's exchanges while it lives (when Active); however the scope is left, also by an
// exception, the hold ends and what was queued goes out in one exchange.
class TTunnelHold {
public:
    TTunnelHold(TOBusMBXTunneller& Tunnel, bool Active) : fTunnel(Active ? &Tunnel : nullptr)
    {
        if (fTunnel)
            fTunnel->SetHold(true);
    }
    ~TTunnelHold()
    {
        if (fTunnel)
            fTunnel->SetHold(false);
    }
    TTunnelHold(const TTunnelHold&) = delete;
    TTunnelHold& operator=(const TTunnelHold&) = delete;

private:
    TOBusMBXTunneller* fTunnel;
};
