#include "modulebus/uMBXComm.h"

#include "modulebus/uMBXBlockWriter.h"
#include "modulebus/uMBXStepLoop.h"

#include "platform/Exceptions.h"
#include "platform/Platform.h"
#include "platform/Utf8Path.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <cstring>

namespace {
constexpr int kCollectionBudgetMs = 300;
constexpr int kNADEntryLifetimeMs = 10000;
constexpr int kBootPauseMs = 500;
// Three polls of the tunnel without a frame from the module: what it was still sending has arrived.
constexpr int kQuietBeforeRetryMs = 30;
} // namespace

TNADEntry* TNADList::Add(std::unique_ptr<TNADEntry> Entry)
{
    fItems.push_back(std::move(Entry));
    return fItems.back().get();
}

void TNADList::Remove(TNADEntry* Entry)
{
    auto it = std::find_if(fItems.begin(), fItems.end(), [&](const auto& e) { return e.get() == Entry; });
    if (it != fItems.end())
        fItems.erase(it);
}

int TNADList::IndexOf(const TNADEntry* Entry) const
{
    for (int i = 0; i < Count(); ++i)
        if (fItems[static_cast<size_t>(i)].get() == Entry)
            return i;
    return -1;
}

TNADEntry* TNADList::GetByNAD(int32_t ANAD) const
{
    for (const auto& e : fItems)
        if (e->NAD() == ANAD)
            return e.get();
    return nullptr;
}

TNADEntry* TNADList::operator[](int Index) const
{
    return (Index >= 0 && Index < Count()) ? fItems[static_cast<size_t>(Index)].get() : nullptr;
}

std::string CAN_Error_Message(int32_t CAN_Error_ID)
{
    switch (CAN_Error_ID) {
    case 0: return "can_ok";
    case 0x1: return "xmtfull";
    case 0x2: return "overrun";
    case 0x4: return "buslight";
    case 0x8: return "busheavy";
    case 0x10: return "busoff";
    case 0x20: return "qrcvempty";
    case 0x40: return "qoverrun";
    case 0x80: return "qxmtfull";
    case 0x100: return "regtest";
    case 0x200: return "novxd";
    case 0x400: return "hwinuse";
    case 0x800: return "netinuse";
    case 0x1400: return "illhw";
    case 0x1800: return "illnet";
    case 0x1C00: return "illclient";
    case 0x2000: return "resource";
    case 0x4000: return "parmtyp";
    case 0x8000: return "parmval";
    default: return "";
    }
}

TMBXCommunicator::TMBXCommunicator()
    : fTimer(std::make_unique<TTimer>(1, false)), fOBusMBXTunneller(std::make_unique<TOBusMBXTunneller>())
{
    fTimer->OnTimer = [this] {
        if (fTimerEnabled) {
            try {
                TimerTick();
            } catch (...) {
                // never let an exception into the toolkit's event loop
            }
        }
        RestCollection();
    };
    fOBusMBXTunneller->OnFramesReceived = [this] {
        if (fTimerEnabled && fLoops == 0)
            CollectSoon();
    };
}

void TMBXCommunicator::SetCommSettings(const TCommSettings& Value)
{
    fCommSettings = Value;
    fOBusMBXTunneller->SetConnectRetries(Value.MaxRetryMBX);
}

void TMBXCommunicator::SetTimerEnabled(bool Value)
{
    fTimerEnabled = Value;
    if (Value && fLoops == 0)
        CollectSoon();
}

void TMBXCommunicator::LoopStarted()
{
    ++fLoops;
    fTimer->SetEnabled(false);
}

void TMBXCommunicator::LoopEnded()
{
    if (--fLoops == 0 && fTimerEnabled)
        CollectSoon();
}

void TMBXCommunicator::NoteFrame(const TPCANMsg& Msg)
{
    CountRead();
    CheckBootLoaderState(Msg);
    if (Msg.MSGTYPE == MSGTYPE_EXTENDED && ((Msg.ID >> 21) & 0xFF) == 0x3C)
        NoteAnnouncement(Msg);
}

// At the event loop's next pass: frames that a tunnel turn brought are collected in the same
// wake-up, not a millisecond later in one of their own.
void TMBXCommunicator::CollectSoon()
{
    if (!fTimer->Enabled() || fTimer->Interval() != 0) {
        fTimer->SetInterval(0);
        fTimer->SetEnabled(true);
    }
}

// The collection has work only when the tunnel has brought frames, and the NAD list's entries age
// at known times. Between those the timer rests instead of waking the program a thousand times a
// second: the tunnel wakes it when frames arrive, and it wakes itself when the oldest entry is due
// to go.
void TMBXCommunicator::RestCollection()
{
    if (!fTimerEnabled || fLoops > 0) {
        fTimer->SetEnabled(false);
        return;
    }
    // Frames are collected only while connected: without it they would be asked for on every pass.
    if (fConnected && fOBusMBXTunneller->FrameWaiting()) {
        CollectSoon();
        return;
    }
    int64_t oldest = INT64_MAX;
    for (int i = 0; i < fNADList.Count(); ++i)
        oldest = std::min(oldest, fNADList[i]->TimeStamp());
    if (oldest == INT64_MAX) {
        fTimer->SetEnabled(false);
        return;
    }
    const int64_t due = oldest + kNADEntryLifetimeMs + 1 - platform::TickCount();
    const int interval = int(std::clamp<int64_t>(due, 1, kNADEntryLifetimeMs + 1));
    if (fTimer->Interval() != interval)
        fTimer->SetInterval(interval);
    fTimer->SetEnabled(true);
}

TMBXCommunicator::~TMBXCommunicator()
{
    fOBusMBXTunneller->OnFramesReceived = nullptr;
    fTimer.reset();
    const std::string path = platform::ExeFile("mbx.log");
    platform::RemoveUtf8File(path);
    if (fLogToFile) {
        std::ofstream out(platform::PathFromUtf8(path), std::ios::binary | std::ios::trunc);
        if (out && fTraceDropped > 0)
            out << "... " << fTraceDropped << " earlier lines dropped (only the latest " << TraceLimit << " are kept)\n";
        for (const std::string& line : log) {
            if (!out)
                break;
            out << line << '\n';
        }
    }
}

bool TMBXCommunicator::Connect()
{
    fMsgCounter = 0;
    fNADList.Clear();
    fNADListFlooded = false;
    const bool ok = fOBusMBXTunneller->CAN_Init(0x432F, 1) == CAN_ERR_OK;
    if (ok) {
        SetTimerEnabled(true);
        fConnectionStartTime = platform::TickCount();
    }
    fConnected = ok;
    return ok;
}

bool TMBXCommunicator::Disconnect()
{
    const bool ok = fOBusMBXTunneller->CAN_Close() == CAN_ERR_OK;
    // What the link brought before it closed counts as if the collection had come first: the
    // announcements of a scan's last turn belong to its count.
    if (ok && fConnected)
        TimerTick();
    if (ok)
        SetTimerEnabled(false);
    fConnected = !ok;
    return ok;
}

void TMBXCommunicator::TraceFrame(const char* Direction, const TPCANMsg& Msg, uint32_t Status)
{
    std::string line = std::string("[") + Direction + " " + platform::TraceTimeStamp() + "] ";
    char buf[64];
    if (Msg.ID != 0) {
        std::snprintf(buf, sizeof(buf), "%08X", Msg.ID);
        line += buf;
    }
    line += " ";
    const int n = std::min<int>(Msg.LEN, 8);
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof(buf), "%02X ", Msg.DATA[i]);
        line += buf;
    }
    for (int i = n; i < 8; ++i)
        line += "   ";
    std::snprintf(buf, sizeof(buf), "(%04X: ", Status);
    line += buf + CAN_Error_Message(static_cast<int32_t>(Status)) + ")";
    line += " nad=" + std::to_string(Msg.ID & 0x1FFFFF);
    AddTrace(std::move(line));
}

void TMBXCommunicator::AddTrace(std::string Line)
{
    log.push_back(std::move(Line));
    if (log.size() > TraceLimit) {
        log.pop_front();
        ++fTraceDropped;
    }
}

uint32_t TMBXCommunicator::My_CAN_Write(const TPCANMsg& MsgBuff)
{
    const uint32_t status = fOBusMBXTunneller->CAN_Write(MsgBuff);
    if (fLogToFile)
        TraceFrame("Tx", MsgBuff, status);
    return status;
}

uint32_t TMBXCommunicator::My_CAN_Read(TPCANMsg& MsgBuff)
{
    const uint32_t status = fOBusMBXTunneller->CAN_Read(MsgBuff);
    if (fLogToFile)
        TraceFrame("Rx", MsgBuff, status);
    return status;
}

void TMBXCommunicator::BuildMBXMsg(int32_t Cmd, int32_t NAD, const uint8_t* Data, int Size, TPCANMsg& Msg)
{
    if (NAD > mbx::MaxNAD || NAD < 0)
        throw EKorvoError("MBX network address (NAD) out of range (0..1F FFFFh)!");
    if (Size > 8 || Size < 0)
        throw EKorvoError("MBX data size out of range (0..8 bytes)!");
    Msg = TPCANMsg();
    Msg.ID = static_cast<uint32_t>(Cmd + NAD);
    Msg.MSGTYPE = MSGTYPE_EXTENDED;
    Msg.LEN = static_cast<uint8_t>(Size);
    if (Size > 0)
        std::memcpy(Msg.DATA, Data, static_cast<size_t>(Size));
}

bool TMBXCommunicator::SendFrameTo(int32_t NAD, int32_t Cmd, const uint8_t* Data, int Size)
{
    TPCANMsg msg;
    BuildMBXMsg(Cmd, NAD, Data, Size, msg);
    fCANError = static_cast<int32_t>(My_CAN_Write(msg));
    return fCANError == 0;
}

bool TMBXCommunicator::SendFrame(int32_t Cmd, const uint8_t* Data, int Size)
{
    return SendFrameTo(fNAD, Cmd, Data, Size);
}

bool TMBXCommunicator::MBX_StartBoot()
{
    const bool ok = SendFrame(mbx::StartBoot, nullptr, 0);
    if (ok)
        platform::SleepMs(kBootPauseMs); // the module needs this long to enter its boot loader
    return ok;
}

bool TMBXCommunicator::MBX_ExitBoot()
{
    return SendFrame(mbx::ExitBoot, nullptr, 0);
}

bool TMBXCommunicator::MBX_WriteCode(uint16_t Address)
{
    const uint8_t data[2] = {static_cast<uint8_t>(Address >> 8), static_cast<uint8_t>(Address)};
    return SendFrame(mbx::WriteCodeCmd, data, 2);
}

bool TMBXCommunicator::MBX_ReadCode(uint16_t Address, uint16_t Size)
{
    const uint8_t data[4] = {static_cast<uint8_t>(Address >> 8), static_cast<uint8_t>(Address),
                             static_cast<uint8_t>(Size >> 8), static_cast<uint8_t>(Size)};
    return SendFrame(mbx::ReadCodeCmd, data, 4);
}

bool TMBXCommunicator::MBX_StreamInfo(const uint8_t* Data, int Size)
{
    return Size >= 0 && Size <= 8 && SendFrame(mbx::StreamInfo, Data, Size);
}

bool TMBXCommunicator::MBX_StrendInfo(const uint8_t* Data, int Size)
{
    return Size >= 0 && Size <= 8 && SendFrame(mbx::StrendInfo, Data, Size);
}

bool TMBXCommunicator::MBX_StreamData(const uint8_t* Data, int Size)
{
    return Size >= 1 && Size <= 8 && SendFrame(mbx::StreamData, Data, Size);
}

bool TMBXCommunicator::MBX_StrendData(const uint8_t* Data, int Size)
{
    if (Size < 1 || Size > 8 || !SendFrame(mbx::StrendData, Data, Size))
        return false;
    platform::SleepMs(kBootPauseMs); // the module writes the block before it can answer
    return true;
}

void TMBXCommunicator::CountRead()
{
    if (fMsgCounter == INT32_MAX)
        fMsgCounter = 0;
    ++fMsgCounter;
}

void TMBXCommunicator::CheckBootLoaderState(const TPCANMsg& Msg)
{
    if (Msg.ID != static_cast<uint32_t>(mbx::Announce + fNAD))
        return;
    const bool boot = (Msg.DATA[0] & 4) != 0;
    fBootLoaderActive = boot;
    if (TNADEntry* e = fNADList.GetByNAD(fNAD))
        e->fBootLoaderActive = boot;
}

bool TMBXCommunicator::WaitFor(int32_t CodeA, int32_t CodeB, int TimeoutMs, uint8_t* Data, int& Size, bool* StreamEnd)
{
    SetTimerEnabled(false);
    const int64_t start = platform::TickCount();
    bool found = false;
    for (;;) {
        TPCANMsg msg;
        for (;;) {
            const uint32_t status = My_CAN_Read(msg);
            fCANError = static_cast<int32_t>(status);
            CountRead();
            if (status != CAN_ERR_OK)
                break;
            CheckBootLoaderState(msg);
            const uint32_t a = static_cast<uint32_t>(CodeA + fNAD), b = static_cast<uint32_t>(CodeB + fNAD);
            if (msg.MSGTYPE == MSGTYPE_EXTENDED && (msg.ID == a || msg.ID == b)) {
                std::memcpy(Data, msg.DATA, std::min<size_t>(msg.LEN, 8));
                Size = std::min<int>(msg.LEN, 8);
                if (StreamEnd)
                    *StreamEnd = msg.ID != a;
                found = true;
                break;
            }
        }
        if (found)
            break;
        platform::ProcessMessages();
        if (platform::TickCount() - start > TimeoutMs)
            break;
        // Frames reach the receive queue only from the tunnel's exchanges, which run inside the
        // pump just done: when they brought something, read it now instead of a millisecond later.
        if (!fOBusMBXTunneller->FrameWaiting())
            platform::SleepMs(1);
    }
    SetTimerEnabled(true);
    return found;
}

bool TMBXCommunicator::WaitForMBXCommand(int32_t MBXCommand, uint8_t* Data, int& Size)
{
    return WaitFor(MBXCommand, MBXCommand, fCommSettings.TimeoutMBXSend, Data, Size, nullptr);
}

bool TMBXCommunicator::WaitForStream(int32_t MBXCommandData, int32_t MBXCommandEnd, uint8_t* Data, int& Size,
                                     bool& StreamEnd, int& aTimeout)
{
    return WaitFor(MBXCommandData, MBXCommandEnd, aTimeout, Data, Size, &StreamEnd);
}

void TMBXCommunicator::Split()
{
    const uint8_t zeros[4] = {0, 0, 0, 0};
    MBX_WriteCode(mbx::NADFieldAddress);
    MBX_StrendData(zeros, 4);
}

void TMBXCommunicator::TimerTick()
{
    if (!fTimerEnabled || fTimerRunning || fLoops > 0)
        return;
    fTimerRunning = true;
    struct Guard {
        bool& flag;
        ~Guard() { flag = false; }
    } guard{fTimerRunning};
    const int64_t start = platform::TickCount();
    for (;;) {
        TPCANMsg msg;
        const uint32_t status = My_CAN_Read(msg);
        if ((status & CAN_ERR_QRCVEMPTY) || !fTimerEnabled || !fConnected)
            break;
        CountRead();
        if (msg.MSGTYPE == MSGTYPE_EXTENDED) {
            if (((msg.ID >> 21) & 0xFF) == 0x3C)
                NoteAnnouncement(msg);
            CheckBootLoaderState(msg);
        }
        if (platform::TickCount() - start > kCollectionBudgetMs) {
            AddTrace("Too many messages to process in " + std::to_string(kCollectionBudgetMs) + "ms, exiting...");
            break;
        }
    }
    const int64_t now = platform::TickCount();
    for (int i = fNADList.Count() - 1; i >= 0; --i)
        if (now - fNADList[i]->TimeStamp() > kNADEntryLifetimeMs)
            fNADList.Remove(fNADList[i]);
}

void TMBXCommunicator::NoteAnnouncement(const TPCANMsg& Msg)
{
    int32_t cardId = -1;
    bool boot = false;
    if (Msg.LEN == 4) {
        cardId = Msg.DATA[2] * 256 + Msg.DATA[3];
        boot = (Msg.DATA[0] & 4) != 0;
    }
    const int32_t nad = static_cast<int32_t>(Msg.ID & 0x1FFFFF);
    const int64_t now = platform::TickCount();
    if (TNADEntry* e = fNADList.GetByNAD(nad)) {
        e->fTimeStamp = now;
        ++e->fMsgCount;
        e->fBootLoaderActive = boot;
        return;
    }
    // Announcements from thousands of NADs are a fault on the bus (or someone flooding it); the
    // list, and the module table built from it, stay at a size a person can work with.
    if (fNADList.Count() >= mbx::MaxNADListEntries) {
        fNADListFlooded = true;
        return;
    }
    TNADEntry* added = fNADList.Add(std::make_unique<TNADEntry>(nad, now));
    added->fMsgCount = 1;
    added->fBootLoaderActive = boot;
    added->fCardID = cardId;
}

void TMBXCommunicator::DoProgress(uint32_t Done, uint32_t Count, bool& Cancel, uint32_t Scale)
{
    if (fOnProgress)
        fOnProgress(platform::ScaleRoundHalfEven(Done, Count, Scale), Scale, Cancel);
}

bool TMBXCommunicator::CompareBytes(const uint8_t* A, const uint8_t* B, int Count)
{
    return Count > 0 && std::memcmp(A, B, static_cast<size_t>(Count)) == 0;
}

bool TMBXCommunicator::GatherStream(int32_t More, int32_t Last, int TimeoutMs, uint8_t* Dest, int Capacity,
                                    int& Total)
{
    bool end = false;
    while (!end) {
        uint8_t frame[8];
        int size = 0;
        int timeout = TimeoutMs;
        if (!WaitForStream(More, Last, frame, size, end, timeout))
            return false;
        for (int i = 0; i < size; ++i, ++Total)
            if (Total < Capacity)
                Dest[Total] = frame[i];
        // More than the caller has room for can only fail; a module that keeps sending "more to
        // follow" must not keep us here for ever.
        if (Total > Capacity)
            return false;
    }
    return true;
}

bool TMBXCommunicator::CardInfo(uint8_t* RecData)
{
    std::memset(RecData, 0, mbx::CardInfoSize);
    uint8_t gathered[mbx::MaxBlock] = {};
    if (!MBX_StrendInfo(nullptr, 0))
        return false;
    int total = 0;
    if (!GatherStream(mbx::InfoMore, mbx::InfoLast, fCommSettings.TimeoutMBXInfo, gathered, mbx::MaxBlock, total))
        return false;
    if (total != mbx::CardInfoSize)
        return false;
    std::memcpy(RecData, gathered, mbx::CardInfoSize);
    return true;
}

// One block without read-back and without retries: the frames, the pause, the acknowledgement.
bool TMBXCommunicator::SendCodeMax128ByteBlock(uint16_t Address, const uint8_t* Pd, int Size)
{
    if (Size > mbx::MaxBlock || Size < 1)
        return false;
    TMBXBlockWriter::TOptions options = TMBXBlockWriter::Standard(*this);
    options.Verify = false;
    options.Retries = 0;
    TMBXBlockWriter writer(*this, fNAD, std::vector<uint8_t>(Pd, Pd + Size), Address, options);
    TMBXStepLoop loop(*this);
    loop.Add(&writer);
    loop.RunUntilDone(writer);
    return writer.Ok();
}

bool TMBXCommunicator::ReadCodeMax128ByteBlock(uint16_t Address, uint8_t* RecData, int Size)
{
    if (Size > mbx::MaxBlock || Size < 1)
        return false;
    std::memset(RecData, 0, static_cast<size_t>(Size));
    DrainReceiveQueue();
    if (!MBX_ReadCode(Address, static_cast<uint16_t>(Size)))
        return false;
    int total = 0;
    const int timeout = fCommSettings.TimeoutMBXSend;
    return GatherStream(mbx::DataMore, mbx::DataLast, timeout, RecData, Size, total) && total == Size;
}

// Frames still queued from earlier exchanges (the rest of a stream given up, a late or repeated
// answer) are no answer to the request about to go out: left there, they would be taken for it.
void TMBXCommunicator::DrainReceiveQueue()
{
    TPCANMsg msg;
    while (My_CAN_Read(msg) == CAN_ERR_OK) {
        CountRead();
        CheckBootLoaderState(msg);
    }
}

void TMBXCommunicator::AwaitQuiet(int QuietMs, int MaxMs)
{
    // The collection would take the very frames this wait listens for, and the wait would end early.
    const bool collecting = fTimerEnabled;
    SetTimerEnabled(false);
    WatchForQuiet(QuietMs, MaxMs);
    SetTimerEnabled(collecting);
}

void TMBXCommunicator::WatchForQuiet(int QuietMs, int MaxMs)
{
    const int64_t start = platform::TickCount();
    int64_t lastHeard = start;
    for (;;) {
        TPCANMsg msg;
        while (My_CAN_Read(msg) == CAN_ERR_OK) {
            CountRead();
            CheckBootLoaderState(msg);
            if ((msg.ID & mbx::MaxNAD) == uint32_t(fNAD) && (msg.ID & mbx::CommandMask) != uint32_t(mbx::Announce))
                lastHeard = platform::TickCount();
        }
        const int64_t now = platform::TickCount();
        if (now - lastHeard >= QuietMs || now - start >= MaxMs)
            return;
        platform::ProcessMessages();
        if (!fOBusMBXTunneller->FrameWaiting())
            platform::SleepMs(1);
    }
}

bool TMBXCommunicator::CancelledMeanwhile(uint32_t Done, uint32_t Count, uint32_t Scale, bool& Canceled)
{
    DoProgress(Done, Count, Canceled, Scale);
    return Canceled;
}

// Block after block, each read back and compared: at most R + 1 verify passes per block, each with
// at most R + 1 attempts to send and R + 1 to read back.
bool TMBXCommunicator::SendCode(const TMemoryStream* Stream, uint16_t Address, bool& Canceled)
{
    Canceled = false;
    if (!Stream || Stream->Size() == 0)
        return false;
    const uint8_t* bytes = Stream->Memory();
    TMBXBlockWriter writer(*this, fNAD, std::vector<uint8_t>(bytes, bytes + Stream->Size()), Address,
                           TMBXBlockWriter::Standard(*this),
                           [this](uint32_t Position, uint32_t Max) {
                               bool cancel = false;
                               if (fOnProgress)
                                   fOnProgress(Position, Max, cancel);
                               return cancel;
                           });
    TMBXStepLoop loop(*this);
    loop.Add(&writer);
    loop.RunUntilDone(writer);
    Canceled = writer.Canceled();
    return writer.Ok();
}

// Up to 10 attempts (a fixed number, not the block retry count); the user may cancel between them. Nothing
// checks a read-back against what it should be, and the link can hand over an answer late or twice,
// which then passes for the answer to the next request: a block counts only when two reads in a
// row agree.
bool TMBXCommunicator::ReadBlockAttempts(uint16_t Address, uint8_t* Block, int Size, uint32_t Done, uint32_t Count,
                                         uint32_t Scale, bool& Canceled)
{
    uint8_t previous[mbx::MaxBlock];
    bool havePrevious = false;
    bool lastFailed = false;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt > 0 && CancelledMeanwhile(Done, Count, Scale, Canceled))
            return false;
        // After a read that failed, the rest of its answer may still be on its way.
        if (lastFailed)
            AwaitQuiet(kQuietBeforeRetryMs, fCommSettings.TimeoutMBXSend);
        std::memset(Block, 0, mbx::MaxBlock);
        lastFailed = !ReadCodeMax128ByteBlock(Address, Block, Size);
        if (lastFailed)
            continue;
        if (havePrevious && std::memcmp(previous, Block, static_cast<size_t>(Size)) == 0)
            return true;
        std::memcpy(previous, Block, static_cast<size_t>(Size));
        havePrevious = true;
    }
    return false;
}

std::unique_ptr<TMemoryStream> TMBXCommunicator::ReadCode(uint16_t Address, uint32_t Size, bool& Canceled)
{
    Canceled = false;
    fReadCodeEnd = TReadCodeEnd::rcFailed;
    std::unique_ptr<TMemoryStream> stream = Size == 0 ? ReadUntilZero(Address, Canceled) : ReadSized(Address, Size, Canceled);
    if (Canceled) {
        fReadCodeEnd = TReadCodeEnd::rcCancelled;
        return nullptr;
    }
    if (stream)
        fReadCodeEnd = TReadCodeEnd::rcDone;
    return stream;
}

std::unique_ptr<TMemoryStream> TMBXCommunicator::ReadSized(uint16_t Address, uint32_t Size, bool& Canceled)
{
    uint32_t count = Size / mbx::MaxBlock;
    uint32_t lastSize = Size % mbx::MaxBlock;
    if (lastSize != 0)
        ++count;
    else
        lastSize = mbx::MaxBlock;
    auto stream = std::make_unique<TMemoryStream>();
    for (uint32_t i = 0; i < count; ++i) {
        const int s = static_cast<int>(i == count - 1 ? lastSize : mbx::MaxBlock);
        const uint16_t address = static_cast<uint16_t>(Address + mbx::MaxBlock * i);
        uint8_t block[mbx::MaxBlock];
        if (!ReadBlockAttempts(address, block, s, i, count, uint32_t(stream->Size()), Canceled))
            return nullptr;
        stream->Write(block, static_cast<size_t>(s));
        DoProgress(i + 1, count, Canceled, static_cast<uint32_t>(stream->Size()));
        if (Canceled)
            return nullptr;
    }
    return stream;
}

// The configuration is a text at the top of the address space: reading on past 0xFFFF would wrap
// into the firmware and hand that over as the text, so the read ends there, without a result.
std::unique_ptr<TMemoryStream> TMBXCommunicator::ReadUntilZero(uint16_t Address, bool& Canceled)
{
    auto stream = std::make_unique<TMemoryStream>();
    constexpr uint32_t kEnd = 0x10000;
    uint32_t i = 0;
    for (uint32_t address = Address; address < kEnd; address += mbx::MaxBlock, ++i) {
        const int s = static_cast<int>(std::min<uint32_t>(mbx::MaxBlock, kEnd - address));
        uint8_t block[mbx::MaxBlock];
        if (!ReadBlockAttempts(uint16_t(address), block, s, i, 0, uint32_t(stream->Size()), Canceled))
            return nullptr;
        const auto* zero = static_cast<const uint8_t*>(std::memchr(block, 0, static_cast<size_t>(s)));
        stream->Write(block, static_cast<size_t>(zero ? zero - block : s));
        DoProgress(i + 1, 0, Canceled, static_cast<uint32_t>(stream->Size()));
        if (Canceled)
            return nullptr;
        if (zero)
            return stream;
        if (address + uint32_t(s) >= kEnd)
            break;
    }
    fReadCodeEnd = TReadCodeEnd::rcNoZeroByte;
    return nullptr;
}
