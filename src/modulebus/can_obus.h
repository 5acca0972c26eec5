// The CAN tunnel: an interface shaped like a CAN adapter driver, carried over the controller's
// MBX_Messages command. Frames queue in two byte FIFOs; an exchange runs on every write and every
// 10 ms, so frames from the modules are collected even when the PC has nothing to send.
#pragma once

#include "link/uCommunication.h"
#include "modulebus/LumFifoBuffer.h"
#include "platform/Timer.h"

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

// The most one MBX_Messages request carries.
inline constexpr int MaxTunnelPayload = 1021;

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
    bool TimerActive() const { return fCAN_Timer->Enabled(); }
    // While held, CAN_Write only queues; releasing runs one exchange for everything queued, so a
    // run of frames travels in one datagram instead of one datagram per frame. CAN_Init and
    // CAN_Close release it. Prefer TTunnelHold, which cannot leave the tunnel mute.
    void SetHold(bool Value);
    bool Held() const { return fHold; }
    bool ExchangeInProgress() const { return fTimerRunning; }
    // The receive queue holds a whole frame for CAN_Read.
    bool FrameWaiting() const;
    // Called on the exchange's thread when an answer brings frames, before they are queued.
    std::function<void()> OnFramesReceived;

private:
    void Exchange();
    void TimerExchange();
    void Log(const std::string& Text);
    void LogFrames(const uint8_t* Payload, int Length);

    std::unique_ptr<TCommunicator> fComm;
    std::unique_ptr<TLumFifoBuffer> fFifoBufferRead;
    std::unique_ptr<TLumFifoBuffer> fFifoBufferWrite;
    std::unique_ptr<TTimer> fCAN_Timer;
    bool fTimerRunning = false;
    bool fLogToFile = false;
    bool fDiscardFirstMsgAfterConnect = false;
    bool fHold = false;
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
