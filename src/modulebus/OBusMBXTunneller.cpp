#include "modulebus/OBusMBXTunneller.h"

#include "platform/Platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// Holds a flag up for as long as it lives, also when an exception leaves the scope.
class TFlagUp {
public:
    explicit TFlagUp(bool& Flag) : fFlag(Flag) { fFlag = true; }
    ~TFlagUp() { fFlag = false; }
    TFlagUp(const TFlagUp&) = delete;
    TFlagUp& operator=(const TFlagUp&) = delete;

private:
    bool& fFlag;
};

// A queued record is kept as 14 bytes: ID (4, little-endian), MSGTYPE, LEN, DATA (8).
constexpr int kRecordSize = 14;

void StoreRecord(const TPCANMsg& m, uint8_t* out)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(m.ID >> (8 * i));
    out[4] = m.MSGTYPE;
    out[5] = m.LEN;
    std::memcpy(out + 6, m.DATA, 8);
}

TPCANMsg LoadRecord(const uint8_t* in)
{
    TPCANMsg m;
    m.ID = static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) | (static_cast<uint32_t>(in[2]) << 16) |
           (static_cast<uint32_t>(in[3]) << 24);
    m.MSGTYPE = in[4];
    m.LEN = in[5];
    std::memcpy(m.DATA, in + 6, 8);
    return m;
}

int DataCount(const TPCANMsg& m)
{
    const int n = m.LEN & 0x0F;
    return n > 8 ? 8 : n;
}

} // namespace

int PackCANMsg(const TPCANMsg& Msg, uint8_t* Dest, int DestSize)
{
    if (DestSize > 0)
        std::memset(Dest, 0, static_cast<size_t>(DestSize));
    const int n = DataCount(Msg);
    const uint32_t shifted = Msg.ID << 3;
    Dest[0] = static_cast<uint8_t>(0x80 | n);
    Dest[1] = static_cast<uint8_t>(shifted >> 24);
    Dest[2] = static_cast<uint8_t>(shifted >> 16);
    Dest[3] = static_cast<uint8_t>(shifted >> 8);
    Dest[4] = static_cast<uint8_t>(shifted);
    std::memcpy(Dest + 5, Msg.DATA, static_cast<size_t>(n));
    return 5 + n;
}

std::vector<TPCANMsg> UnpackCANMsgs(const uint8_t* Payload, int Length)
{
    std::vector<TPCANMsg> frames;
    int offset = 0;
    while (Length >= 5 && offset <= Length - 5) {
        const uint8_t* p = Payload + offset;
        const int n = p[0] & 0x0F;
        if (offset + 5 + n > Length)
            break;
        if (n <= 8) {
            TPCANMsg m;
            m.MSGTYPE = static_cast<uint8_t>(p[0] >> 6);
            m.ID = ((static_cast<uint32_t>(p[1]) << 24) | (static_cast<uint32_t>(p[2]) << 16) |
                    (static_cast<uint32_t>(p[3]) << 8) | p[4]) >> 3;
            m.LEN = static_cast<uint8_t>(n);
            std::memcpy(m.DATA, p + 5, static_cast<size_t>(n));
            frames.push_back(m);
        }
        offset += 5 + n;
    }
    return frames;
}

std::string CANMsgText(const TPCANMsg& Msg)
{
    char head[96];
    std::snprintf(head, sizeof(head), "nad=%u id=%08X mbx=%08X type=%02X length=%02X data=", Msg.ID & 0x1FFFFF,
                  Msg.ID, Msg.ID & 0x1FE00000, Msg.MSGTYPE, Msg.LEN);
    std::string text = head;
    const int n = DataCount(Msg);
    for (int i = 0; i < n; ++i) {
        char b[4];
        std::snprintf(b, sizeof(b), "%02X ", Msg.DATA[i]);
        text += b;
    }
    for (int i = n; i < 8; ++i)
        text += "   ";
    return text;
}

TDrainResult DrainControllerBacklog(TCommunicator& Comm, int MaxUnanswered,
                                    const std::function<void(const uint8_t*, int)>& OnDropped)
{
    TDrainResult r;
    const int64_t start = platform::TickCount();
    uint8_t payload[obus::AnswerBufferSize];
    bool lastAnswered = false;
    for (;;) {
        if (r.AnswersDropped >= DrainMaxAnswers || platform::TickCount() - start >= DrainMaxMs) {
            r.End = lastAnswered ? TDrainEnd::deCapped : TDrainEnd::deNoAnswer;
            return r;
        }
        int size = 0;
        lastAnswered = Comm.MBX_Messages(size, payload);
        if (lastAnswered) {
            ++r.AnswersDropped;
            r.FramesDropped += int(UnpackCANMsgs(payload, size).size());
            if (OnDropped)
                OnDropped(payload, size);
            if (!TunnelAnswerFull(size)) {
                r.End = TDrainEnd::deNotFull;
                return r;
            }
            continue;
        }
        const TMessageDirection code = Comm.ResponseErrorCode();
        if (code == TMessageDirection::md_ACK) {
            r.End = TDrainEnd::deEmpty; // answered without frames
            return r;
        }
        ++r.PollsUnanswered;
        // A refusal is not tried again: a controller that refuses the tunnel refuses every poll.
        if (code != TMessageDirection::md_REQ || r.PollsUnanswered > MaxUnanswered) {
            r.End = TDrainEnd::deNoAnswer;
            return r;
        }
    }
}

TOBusMBXTunneller::TOBusMBXTunneller()
    : fComm(std::make_unique<TCommunicator>()),
      fFifoBufferRead(std::make_unique<TLumFifoBuffer>(QueueCapacity)),
      fFifoBufferWrite(std::make_unique<TLumFifoBuffer>(QueueCapacity)),
      fCAN_Timer(std::make_unique<TTimer>(TurnMs, false))
{
    fComm->SetWaitTime(200);
    fComm->SetNoRetires(0);
    fCAN_Timer->OnTimer = [this] { TimerExchange(); };
}

TOBusMBXTunneller::~TOBusMBXTunneller()
{
    fCAN_Timer->SetEnabled(false);
}

uint32_t TOBusMBXTunneller::CAN_Init(uint16_t, uint16_t)
{
    fFifoBufferRead->Clear();
    fFifoBufferWrite->Clear();
    fDiscardFirstMsgAfterConnect = true;
    fHold = false; // a hold left over from an earlier connection must not keep this one mute
    fExchanges = 0;
    fPolls = 0;
    fComm->SetDirectReceive(true);
    // The ping and the drain let the user interface run: no exchange of the timer or of a write may
    // come between them.
    const bool wasRunning = fTimerRunning;
    fTimerRunning = true;
    struct Restore {
        bool& flag;
        bool value;
        ~Restore() { flag = value; }
    } restore{fTimerRunning, wasRunning};
    if (!ConnectWithRetries()) {
        fComm->SetDirectReceive(false);
        return CAN_ERR_NOVXD;
    }
    DrainBacklog();
    fCAN_Timer->SetEnabled(true);
    return CAN_ERR_OK;
}

bool TOBusMBXTunneller::ConnectWithRetries()
{
    const int retries = std::clamp<int>(fConnectRetries, MinRetryMBX, MaxRetryMBXLimit);
    for (int attempt = 0;; ++attempt) {
        if (fComm->Connect())
            return true;
        // Only a ping that went unanswered is tried again; a controller that refused it refuses the next.
        if (attempt >= retries || fComm->ResponseErrorCode() != TMessageDirection::md_REQ)
            return false;
    }
}

// Without the drain, the first answers after the connection would hand out everything the controller
// collected while nobody polled it (up to its memory), and a module scan would count those
// announcements as if they had been heard now. Only when the controller answered none of the polls
// is the first answer with frames still dropped when it comes.
void TOBusMBXTunneller::DrainBacklog()
{
    const int retries = std::clamp<int>(fConnectRetries, MinRetryMBX, MaxRetryMBXLimit);
    fLastDrain = DrainControllerBacklog(*fComm, retries, [this](const uint8_t* Payload, int Size) {
        if (fLogToFile)
            Log("Rx: " + platform::BytesToHexText(Payload, static_cast<size_t>(Size)) + " (dropped)");
    });
    fDiscardFirstMsgAfterConnect = fLastDrain.End == TDrainEnd::deNoAnswer;
    if (fLogToFile) {
        static const char* const kEnds[] = {"empty", "not full", "still full at the limit", "no answer"};
        char line[128];
        std::snprintf(line, sizeof(line), "Backlog drained: %d answers, %d frames dropped, ended %s",
                      fLastDrain.AnswersDropped, fLastDrain.FramesDropped,
                      kEnds[static_cast<int>(fLastDrain.End)]);
        Log(line);
    }
}

double TOBusMBXTunneller::ExchangeMs() const
{
    std::array<double, std::tuple_size_v<decltype(fExchangeMs)>> latest = fExchangeMs;
    const auto end = latest.begin() + std::ptrdiff_t(std::min(fExchanges, latest.size()));
    if (end == latest.begin())
        return 0;
    const auto middle = latest.begin() + (end - latest.begin()) / 2;
    std::nth_element(latest.begin(), middle, end);
    return *middle;
}

uint32_t TOBusMBXTunneller::CAN_Close()
{
    fCAN_Timer->SetEnabled(false);
    // A poll still out is answered first: its frames came while the link was open. They stay in
    // the read queue for the caller to take (the next CAN_Init empties it).
    if (!fTimerRunning && fComm->MBX_MessagesBegun())
        TakeBegunPoll();
    fComm->SetOnRecieve(nullptr);
    fComm->Close();
    fComm->SetDirectReceive(false);
    fFifoBufferWrite->Clear();
    fHold = false;
    return CAN_ERR_OK;
}

uint32_t TOBusMBXTunneller::CAN_Status()
{
    return CAN_ERR_NOVXD;
}

uint32_t TOBusMBXTunneller::CAN_VersionInfo(char16_t*)
{
    return CAN_ERR_NOVXD;
}

uint32_t TOBusMBXTunneller::CAN_Write(const TPCANMsg& MsgBuff)
{
    fQuietFrom = platform::TickCount() + QuietAfterMs;
    uint8_t record[kRecordSize];
    StoreRecord(MsgBuff, record);
    try {
        fFifoBufferWrite->WriteBuffer(record, kRecordSize);
    } catch (const ELumFifoBufferOverflow&) {
        return CAN_ERR_NOVXD;
    }
    try {
        Exchange();
    } catch (...) {
        // a full receive queue ends that exchange; the write itself went through
    }
    return CAN_ERR_OK;
}

void TOBusMBXTunneller::SetHold(bool Value)
{
    const bool released = fHold && !Value;
    fHold = Value;
    if (released)
        TimerExchange();
}

bool TOBusMBXTunneller::FrameWaiting() const
{
    return fFifoBufferRead->DataLength() >= kRecordSize;
}

uint32_t TOBusMBXTunneller::CAN_Read(TPCANMsg& MsgBuff)
{
    MsgBuff = TPCANMsg();
    if (fFifoBufferRead->DataLength() < kRecordSize)
        return CAN_ERR_QRCVEMPTY;
    uint8_t record[kRecordSize];
    fFifoBufferRead->ReadBuffer(record, kRecordSize);
    MsgBuff = LoadRecord(record);
    return CAN_ERR_OK;
}

void TOBusMBXTunneller::TimerExchange()
{
    try {
        if (fComm->DirectReceive() && fFifoBufferWrite->DataLength() < kRecordSize)
            Poll();
        else
            Exchange();
        // A copy: the call may end the wait that set it, and with it OnTurn.
        if (OnTurn) {
            const std::function<void()> turn = OnTurn;
            turn();
        }
    } catch (...) {
        // the toolkit's event loop must never see an exception
    }
}

// Only a quiet tunnel leaves its poll's answer for the next turn: for QuietAfterMs after a frame
// went out (a transfer, a read-back, card information) and while answers bring frames, every poll
// waits for its answer, which adds no latency to them. Some quiet polls wait too, which keeps
// ExchangeMs() measured on a tunnel that only listens: every 16th until the latest times are all
// measured, then every 256th (a wake-up every 2.5 s keeps them fresh).
void TOBusMBXTunneller::Poll()
{
    if (fTimerRunning || fHold)
        return;
    {
        const TFlagUp running(fTimerRunning);
        if (fComm->MBX_MessagesBegun())
            TakeBegunPoll();
        const bool quiet = platform::TickCount() >= fQuietFrom;
        const uint64_t sampleEvery = fExchanges < fExchangeMs.size() ? 16 : 256;
        if (quiet && fFifoBufferWrite->DataLength() < kRecordSize && fPolls++ % sampleEvery != 0) {
            LogTx(nullptr, 0);
            fComm->BeginMBX_Messages(0, nullptr);
            return;
        }
    }
    Exchange();
}

void TOBusMBXTunneller::TakeBegunPoll()
{
    uint8_t payload[obus::AnswerBufferSize] = {};
    int blockSize = 0;
    if (fComm->FinishMBX_Messages(blockSize, payload))
        TakeAnswer(payload, blockSize);
}

void TOBusMBXTunneller::Exchange()
{
    if (fTimerRunning || fHold)
        return;
    const TFlagUp running(fTimerRunning);
    // The answer to a poll still out comes first: the requests go one at a time.
    if (fComm->MBX_MessagesBegun())
        TakeBegunPoll();
    uint8_t payload[obus::AnswerBufferSize] = {};
    int size = 0;
    uint8_t record[kRecordSize];
    while (fFifoBufferWrite->DataLength() >= kRecordSize) {
        fFifoBufferWrite->PeekBuffer(record, kRecordSize);
        const TPCANMsg m = LoadRecord(record);
        if (size + 5 + DataCount(m) > MaxTunnelPayload)
            break;
        size += PackCANMsg(m, payload + size, 5 + DataCount(m));
        fFifoBufferWrite->DataUsed(kRecordSize);
    }
    LogTx(payload, size);
    int blockSize = size;
    const auto sent = std::chrono::steady_clock::now();
    const bool frames = fComm->MBX_Messages(blockSize, payload);
    // An answer without frames is an answer too: a quiet tunnel's polls get nothing else.
    if (frames || fComm->ResponseErrorCode() == TMessageDirection::md_ACK)
        fExchangeMs[fExchanges++ % fExchangeMs.size()] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    if (frames)
        TakeAnswer(payload, blockSize);
}

void TOBusMBXTunneller::LogTx(const uint8_t* Payload, int Length)
{
    if (!fLogToFile)
        return;
    Log("Tx: " + platform::BytesToHexText(Payload, static_cast<size_t>(Length)));
    LogFrames(Payload, Length);
}

namespace {
constexpr int64_t QuietAfterFramesMs = 4 * TOBusMBXTunneller::TurnMs;
}

void TOBusMBXTunneller::TakeAnswer(const uint8_t* Payload, int Length)
{
    if (fLogToFile)
        Log("Rx: " + platform::BytesToHexText(Payload, static_cast<size_t>(Length)));
    if (fDiscardFirstMsgAfterConnect) {
        // What the controller collected before this connection is not for us.
        fDiscardFirstMsgAfterConnect = false;
        return;
    }
    const std::vector<TPCANMsg> frames = UnpackCANMsgs(Payload, Length);
    // Frames that come while the polls wait keep them waiting for a few turns more: a module that
    // streams after a request of ours (an answer in several frames, a trickle after a failed read)
    // is heard every turn, not a turn late. Frames that come to a quiet tunnel (announcements) are
    // nobody's answer: they are taken at the next turn and leave it quiet.
    const int64_t now = platform::TickCount();
    if (!frames.empty() && now < fQuietFrom)
        fQuietFrom = std::max(fQuietFrom, now + QuietAfterFramesMs);
    if (!frames.empty() && OnFramesReceived)
        OnFramesReceived();
    uint8_t record[kRecordSize];
    for (const TPCANMsg& m : frames) {
        StoreRecord(m, record);
        fFifoBufferRead->WriteBuffer(record, kRecordSize);
        if (fLogToFile)
            Log("--> " + CANMsgText(m));
    }
}

void TOBusMBXTunneller::LogFrames(const uint8_t* Payload, int Length)
{
    for (const TPCANMsg& m : UnpackCANMsgs(Payload, Length))
        Log("--> " + CANMsgText(m));
}

void TOBusMBXTunneller::Log(const std::string& Text)
{
    platform::AppendLogLine(platform::ExeFile("can.log"), Text);
}
