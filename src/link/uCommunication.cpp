#include "link/uCommunication.h"

#include "platform/Platform.h"
#include "platform/UdpSocket.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <stdexcept>

namespace {

constexpr const char* kLimitedBroadcast = "255.255.255.255";
constexpr int kDirectLocalPort = 65535;
constexpr size_t kMaxDatagram = 2048;

// When an exchange on this thread last let the event loop run.
thread_local int64_t tLastPump = 0;
constexpr int64_t PumpEveryMs = 10;

// Whether the exchange waiting has been handed its answer (or given up).
std::function<bool()> AnswerIn(const std::atomic<TCommState>& State)
{
    return [&State] { return State.load(std::memory_order_acquire) == TCommState::csREADY; };
}

} // namespace

TCommunicator::TCommunicator() : fUDPDriver(std::make_unique<TUdpSocketService>())
{
    fEthAdapterList.Refresh();
    fEthAdapter.GetDefault();
    fUDPDriver->SetReceiveTimeout(200);
    fUDPDriver->SetOnRead([this](const uint8_t* data, size_t size, const std::string& peerIp, int peerPort,
                                 const std::string& localIp, int localPort) {
        HandleDatagram(data, size, peerIp, peerPort, localIp, localPort);
    });
    fHostIp = fEthAdapter.IPAddress();
}

TCommunicator::~TCommunicator()
{
    fUDPDriver.reset(); // stops the listener before anything it touches goes away
}

bool TCommunicator::Open(const std::string& EthAdapterID)
{
    try {
        fUDPDriver->Deactivate();
        const bool found = EthAdapterID.empty() ? fEthAdapter.GetDefault() : fEthAdapter.SetByID(EthAdapterID);
        if (!found)
            return false;
        BindEthernetAdapter();
        fUDPDriver->Activate();
        return fUDPDriver->Active();
    } catch (...) {
        fUDPDriver->Deactivate();
        return false;
    }
}

void TCommunicator::Close()
{
    // An answer still owed to a begun poll goes with the socket.
    fBegun = TBegun{};
    fCurrentCommand = -1;
    fUDPDriver->Deactivate();
}

void TCommunicator::BindEthernetAdapter()
{
    try {
        const bool wasActive = fUDPDriver->Active();
        fUDPDriver->Deactivate();
        fUDPDriver->SetBinding(fEthAdapter.IPAddress(), fDirectConnection ? kDirectLocalPort : fPort);
        (void)wasActive; // asking for the binding below leaves the socket bound and listening anyway
        fUDPDriver->Activate();
        std::lock_guard<std::mutex> guard(fLock);
        fHostIp = fUDPDriver->BoundIp();
        fHostPort = fUDPDriver->BoundPort();
    } catch (...) {
    }
}

void TCommunicator::SetDirectConnection(bool Value)
{
    fDirectConnection = Value;
    BindEthernetAdapter();
}

bool TCommunicator::SendCommand(uint8_t Command)
{
    return this->Command(Command, nullptr, 0);
}

bool TCommunicator::Ping()
{
    return SendCommand(16);
}

bool TCommunicator::Connect()
{
    if (!Ping())
        return false;
    std::lock_guard<std::mutex> guard(fLock);
    fKorvoIP = fAnswer.IP;
    return true;
}

bool TCommunicator::Disconnect()
{
    try {
        {
            std::lock_guard<std::mutex> guard(fLock);
            fKorvoIP.clear();
            fLastAnswer.clear();
            fLastIP.clear();
            fLastData.clear();
            fLastPort = 0;
        }
        fCommState.store(TCommState::csREADY, std::memory_order_release);
        // The binding stays: the next request binds the chosen adapter again (and port 65535 in
        // direct mode) instead of every address with any port, which would send from the wrong
        // interface, or from a port a directly connected controller does not answer.
        fUDPDriver->Deactivate();
        return true;
    } catch (...) {
        return false;
    }
}

void TCommunicator::CancelAll()
{
    fCommState.store(TCommState::csREADY, std::memory_order_release);
}

bool TCommunicator::DetectKorvos(std::vector<std::string>* NADList, std::vector<std::string>* IPList, int Timeout)
{
    if (!NADList || !IPList)
        return false;
    int32_t savedNAD;
    std::string savedIP;
    {
        std::lock_guard<std::mutex> guard(fLock);
        savedNAD = fKorvoNAD;
        savedIP = fKorvoIP;
        fKorvoNAD = obus::AllControllersNAD;
        fKorvoIP.clear();
        fNADList.clear();
        fIPList.clear();
    }
    const int savedWait = fWaitTime;
    const int savedRetries = fNoRetries;
    fWaitTime = Timeout;
    fUDPDriver->SetReceiveTimeout(Timeout);
    fNoRetries = 0;
    {
        std::lock_guard<std::mutex> guard(fLock);
        fListKorvosReq = true;
    }
    SendCommand(16);
    {
        std::lock_guard<std::mutex> guard(fLock);
        fListKorvosReq = false;
        fKorvoNAD = savedNAD;
        fKorvoIP = savedIP;
        *NADList = fNADList;
        *IPList = fIPList;
    }
    fNoRetries = savedRetries;
    fWaitTime = savedWait;
    return true;
}

void TCommunicator::KorvosAnswered(std::vector<std::string>* NADList, std::vector<std::string>* IPList) const
{
    std::lock_guard<std::mutex> guard(fLock);
    *NADList = fNADList;
    *IPList = fIPList;
}

bool ControllerNADOf(const std::string& Text, int32_t& NAD)
{
    try {
        size_t used = 0;
        const long long v = std::stoll(Text, &used);
        if (used != Text.size() || v < INT32_MIN || v > INT32_MAX)
            return false;
        NAD = int32_t(v);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TCommunicator::PrepareWait()
{
    std::lock_guard<std::mutex> guard(fLock);
    // From here on the exchange waits, even before its wait loop runs: a frame the listener turns
    // away in between must find it waiting, and an answer code of an earlier exchange must never
    // stand for this one.
    fAwaiting = true;
    fResponseErrorCode = TMessageDirection::md_REQ;
    fAnswer = TOBusAnswer{};
    fCommState.store(TCommState::csWAITING, std::memory_order_release);
    // A partial frame left from before belongs to no answer of this exchange; the receiving side
    // drops it before it parses the next datagram.
    fWaitNumber.fetch_add(1, std::memory_order_acq_rel);
    fLastAnswer.clear();
    fLastData.clear();
    fLastIP.clear();
}

std::string TCommunicator::Destination() const
{
    if (fDirectConnection)
        return kLimitedBroadcast;
    const std::string ip = KorvoIP();
    if (!ip.empty() && ip != "0.0.0.0")
        return ip;
    const std::string& bc = fEthAdapter.BroadcastAddress();
    if (bc.empty() || !IsIPAddress(bc) || bc == "0.0.0.0")
        return kLimitedBroadcast;
    return bc;
}

bool TCommunicator::Exchange(const uint8_t* Frame, int Size)
{
    SettleBegun();
    return Attempts(Frame, Size, 0);
}

bool TCommunicator::Attempts(const uint8_t* Frame, int Size, int From)
{
    bool result = false;
    try {
        for (int attempt = From; attempt <= fNoRetries && !result; ++attempt) {
            SendAttempt(Frame, Size, attempt);
            result = WaitForAnswer(fWaitTime);
        }
    } catch (...) {
        fAwaiting = false;
        return false;
    }
    return result;
}

void TCommunicator::SendAttempt(const uint8_t* Frame, int Size, int Attempt)
{
    // Reading on our own: what came before this request is taken now, as the listener would have
    // taken it on arrival, so that it cannot pass for this request's answer. Where the socket
    // stamps arrivals, the wait tells such a datagram by its stamp instead (HandleDatagram).
    if (DirectReceive() && !fUDPDriver->StampsArrivals())
        fUDPDriver->ReceiveWaiting(0);
    PrepareWait();
    try {
        if (Attempt > 0 && fAutoChangeEthAdapter && fEthAdapterList.Count() > 0) {
            int next = fEthAdapterList.IndexOf(fEthAdapter.ID()) + 1;
            if (next <= 0 || next >= fEthAdapterList.Count())
                next = 0;
            if (fEthAdapter.SetByID(fEthAdapterList.GetItem(next)->ID()))
                BindEthernetAdapter();
        }
        const std::string destination = Destination();
        // The Tx line is written before the datagram leaves, so that the answer's Rx line,
        // written by the listener, can never come before it in the log.
        if (fLogToFile) {
            if (!fUDPDriver->Active())
                fUDPDriver->Activate();
            LogRequest(Frame, Size, destination);
        }
        fUDPDriver->SendTo(destination, fKorvoPort, Frame, static_cast<size_t>(Size));
        if (fOnSend)
            fOnSend();
    } catch (...) {
        // the attempt goes on and times out
    }
}

void TCommunicator::SettleBegun()
{
    if (!fBegun.Active || fBegun.Settled)
        return;
    // Marked first: an exchange started from the event loop during this wait must not wait again.
    fBegun.Settled = true;
    const int64_t left = int64_t(fWaitTime) - (platform::TickCount() - fBegun.SentAt);
    bool ok = false;
    try {
        // Settled a turn later, the answer is mostly in already: it is read at once, and the wait
        // below then neither lets the event loop run nor asks the socket.
        if (DirectReceive())
            fUDPDriver->ReceiveWaiting(0, AnswerIn(fCommState));
        ok = WaitForAnswer(int(std::max<int64_t>(left, 0)));
    } catch (...) {
        fAwaiting = false;
    }
    if (!ok && fNoRetries > 0)
        ok = Attempts(fBegun.Frame, fBegun.Size, 1);
    fCurrentCommand = -1;
    fBegun.Ok = ok;
    fBegun.Data = ok ? fAnswer.Data : std::string();
}

void TCommunicator::SetDirectReceive(bool Value)
{
    fUDPDriver->SetListening(!Value);
}

bool TCommunicator::DirectReceive() const
{
    return !fUDPDriver->Listening();
}

void TCommunicator::LogRequest(const uint8_t* Frame, int Size, const std::string& Destination)
{
    std::string hex = platform::BytesToHexText(Frame, static_cast<size_t>(Size));
    // The password hash sits just before the checksum; never write it in clear.
    if (fPasswordCRC != 0 && Size >= obus::RequestOverhead)
        hex.replace(static_cast<size_t>(Size - 4) * 2, 4, "****");
    char head[160];
    std::snprintf(head, sizeof(head), "Tx (%s:%d->%s:%d): ", fUDPDriver->BoundIp().c_str(), fUDPDriver->BoundPort(),
                  Destination.c_str(), fKorvoPort);
    WriteLog(head + hex);
}

bool TCommunicator::WaitForAnswer(int Timeout)
{
    const int64_t start = platform::TickCount();
    bool cancel = false;
    bool timedOut = false;
    for (int slice = 0; fCommState.load(std::memory_order_acquire) != TCommState::csREADY && !cancel; ++slice) {
        // The first millisecond is the answer's: most come within it, and the event loop can wait
        // that long. A longer wait lets it run once a millisecond, and a run of quick exchanges
        // every PumpEveryMs, so that a window stays alive through a long read.
        const int64_t now = platform::TickCount();
        if (fPumpEvents && (slice > 0 || now - tLastPump >= PumpEveryMs)) {
            tLastPump = now;
            platform::ProcessMessages();
        }
        WaitForHandOver(1);
        const int64_t elapsed = platform::TickCount() - start;
        // An answer handed over in the last slice counts, however late the slice ended.
        timedOut = elapsed > Timeout && fCommState.load(std::memory_order_acquire) != TCommState::csREADY;
        DoProgress(static_cast<uint32_t>(elapsed), static_cast<uint32_t>(Timeout < 0 ? 0 : Timeout),
                   static_cast<uint32_t>(Timeout < 0 ? 0 : Timeout), cancel);
        if (timedOut || cancel)
            fCommState.store(TCommState::csREADY, std::memory_order_release);
    }
    std::lock_guard<std::mutex> guard(fLock);
    fAwaiting = false;
    // The code and the data the commands decode are taken together, from one frame.
    fAnswer.Code = fResponseErrorCode;
    fAnswer.Data = fLastData;
    fAnswer.IP = fLastIP;
    fAnswer.Port = fLastPort;
    return !timedOut && !cancel && fAnswer.Code == TMessageDirection::md_ACK;
}

void TCommunicator::WaitForHandOver(int Ms)
{
    if (DirectReceive()) {
        // Read until the answer is in; what came after it waits for the next read.
        fUDPDriver->ReceiveWaiting(Ms, AnswerIn(fCommState));
        return;
    }
    // The listener changes the state under fLock and wakes us after it: an answer handed over
    // before this wait begins is seen by the predicate, one handed over during it ends it.
    std::unique_lock<std::mutex> lock(fLock);
    fHandedOver.wait_for(lock, std::chrono::milliseconds(Ms),
                         [this] { return fCommState.load(std::memory_order_acquire) == TCommState::csREADY; });
}

void TCommunicator::DoProgress(uint32_t Position, uint32_t Count, uint32_t Max, bool& Cancel)
{
    if (fOnProgress)
        fOnProgress(platform::ScaleRoundHalfEven(Position, Count, Max), Max, Cancel);
}

bool TCommunicator::AcceptsAnswer(int32_t FromNAD, int32_t ToNAD, const std::string& SenderIP) const
{
    // An answer counts only when it is meant for this PC, comes from the controller addressed and,
    // once its address is known, from that address: a stray or forged datagram from elsewhere on
    // the LAN must not complete an exchange.
    if (ToNAD != obus::PCNAD)
        return false;
    if (fKorvoNAD != obus::AllControllersNAD && FromNAD != fKorvoNAD)
        return false;
    if (!fKorvoIP.empty() && fKorvoIP != "0.0.0.0" && SenderIP != fKorvoIP)
        return false;
    return true;
}

void TCommunicator::HandleDatagram(const uint8_t* data, size_t size, const std::string& peerIp, int peerPort,
                                   const std::string& localIp, int localPort)
{
    if (size > kMaxDatagram)
        size = kMaxDatagram;
    TComEvent onRecieve;
    TOBusReadEvent onRead;
    {
        std::lock_guard<std::mutex> guard(fEventLock);
        onRecieve = fOnRecieve;
        onRead = fOnOBusRead;
    }
    int hostPort;
    std::string hostIp;
    {
        std::lock_guard<std::mutex> guard(fLock);
        fHostIp = localIp;
        fHostPort = localPort;
        hostIp = fHostIp;
        hostPort = fHostPort;
    }
    if (onRecieve)
        onRecieve();
    if (fLogToFile)
        LogDatagram(platform::BytesToHexText(data, size), data, size, peerIp, peerPort, hostIp, hostPort);

    // The parse runs before fLock is taken; only complete frames are handed across under it.
    std::unique_lock<std::mutex> parsing(fParseLock);
    const uint64_t wait = fWaitNumber.load(std::memory_order_acquire);
    if (wait != fParsedWait) {
        RecMessage.Clear();
        fParsedWait = wait;
    }
    // Read by the wait itself but in before its request went out: no answer, and no part of one.
    const bool earlier = fUDPDriver->DeliveringEarlier();
    const bool marker = FindFrameMarker(data, size) != std::string::npos;
    std::vector<TReceivedFrame> frames;
    RecMessage.Feed(peerIp + ":" + std::to_string(peerPort), data, size, frames);
    if (earlier)
        RecMessage.Clear();
    const bool partialLeft = !RecMessage.Empty();
    std::vector<TReceivedFrame> events;
    {
        std::lock_guard<std::mutex> guard(fLock);
        // A wait prepared while this datagram was parsed started after it arrived: it is no answer.
        const bool current = wait == fWaitNumber.load(std::memory_order_acquire) && !earlier;
        if (marker)
            fCommState.store(TCommState::csRECEIVING, std::memory_order_release);
        events = TakeFramesLocked(std::move(frames), peerIp, peerPort, current, partialLeft && current);
    }
    parsing.unlock();
    if (fCommState.load(std::memory_order_acquire) == TCommState::csREADY)
        fHandedOver.notify_all();
    if (onRead)
        for (const TReceivedFrame& f : events)
            onRead(peerIp, peerPort, f.FromNAD, f.ToNAD, static_cast<TMessageDirection>(f.Direction),
                   static_cast<TMessageType>(f.MsgType), f.FrameText, f.DataText);
}

void TCommunicator::LogDatagram(const std::string& hex, const uint8_t* data, size_t size, const std::string& peerIp,
                                int peerPort, const std::string& hostIp, int hostPort)
{
    std::string shown = hex;
    // A Ping answer with two data bytes carries the controller's password hash.
    if (fCurrentCommand.load() == 16 && size == 18 && FindFrameMarker(data, size) == 0)
        shown.replace(28, 4, "****");
    char head[160];
    std::snprintf(head, sizeof(head), "Rx (%s:%d->%s:%d): ", peerIp.c_str(), peerPort, hostIp.c_str(), hostPort);
    WriteLog(head + shown);
}

std::vector<TReceivedFrame> TCommunicator::TakeFramesLocked(std::vector<TReceivedFrame> frames,
                                                            const std::string& peerIp, int peerPort, bool Current,
                                                            bool PartialLeft)
{
    std::vector<TReceivedFrame> events;
    // Several frames may stand in one datagram; a frame that is not ours is dropped and the next
    // one looked at, so a foreign frame cannot hide the answer behind it. Only a waiting exchange
    // takes a frame, and only one: once handed over, its answer is not replaced by a later frame
    // (a late duplicate, say) before the exchange has read it.
    for (TReceivedFrame& f : frames) {
        if (f.ToNAD == obus::PCNAD || f.ToNAD == obus::AllControllersNAD)
            events.push_back(f);
        if (!fAwaiting || !Current)
            continue;
        if (fListKorvosReq) {
            StoreAnswerLocked(f, peerIp, peerPort);
            if (f.Direction == uint8_t(TMessageDirection::md_ACK) && f.MsgType == uint8_t(TMessageType::mt_COMMAND) &&
                f.ToNAD == obus::PCNAD) {
                fNADList.push_back(std::to_string(static_cast<uint32_t>(f.FromNAD)));
                fIPList.push_back(peerIp);
                continue; // discovery goes on listening
            }
            HandOverLocked();
            continue;
        }
        if (!AcceptsAnswer(f.FromNAD, f.ToNAD, peerIp))
            continue;
        StoreAnswerLocked(f, peerIp, peerPort);
        HandOverLocked();
    }
    // A datagram that left no partial frame behind and handed nothing over: back to waiting.
    if (fCommState.load(std::memory_order_acquire) == TCommState::csRECEIVING && !PartialLeft)
        fCommState.store(fAwaiting ? TCommState::csWAITING : TCommState::csREADY, std::memory_order_release);
    return events;
}

void TCommunicator::HandOverLocked()
{
    fAwaiting = false;
    fCommState.store(TCommState::csREADY, std::memory_order_release);
}

void TCommunicator::StoreAnswerLocked(const TReceivedFrame& f, const std::string& peerIp, int peerPort)
{
    fResponseErrorCode = static_cast<TMessageDirection>(f.Direction);
    fSenderNAD = f.FromNAD;
    fReceiverNAD = f.ToNAD;
    fLastAnswer = f.FrameText;
    fLastData = f.DataText;
    fLastIP = peerIp;
    fLastPort = peerPort;
}

void TCommunicator::WriteLog(const std::string& Text)
{
    if (!fLogToFile)
        return;
    try {
        platform::AppendLogLine(platform::ExeFile("o-bus.log"), Text);
    } catch (...) {
    }
}

TMessageDirection TCommunicator::ResponseErrorCode() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fResponseErrorCode;
}

int32_t TCommunicator::KorvoNAD() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fKorvoNAD;
}

void TCommunicator::SetKorvoNAD(int32_t Value)
{
    std::lock_guard<std::mutex> guard(fLock);
    if (Value == fKorvoNAD)
        return;
    fKorvoNAD = Value;
    fKorvoIP.clear();
}

void TCommunicator::SetKorvoStaticIP(const std::string& Value)
{
    fKorvoStaticIP = Value;
    std::string host;
    int port = -1;
    if (!SplitHostPort(Value, host, port)) {
        host = Value;
        port = obus::KorvoPort;
    }
    if (port < 0)
        port = obus::KorvoPort;
    SetKorvoIP(host);
    fKorvoPort = port;
}

std::string TCommunicator::KorvoIP() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fKorvoIP;
}

void TCommunicator::SetKorvoIP(const std::string& Value)
{
    std::lock_guard<std::mutex> guard(fLock);
    fKorvoIP = Value;
}

std::string TCommunicator::HostIP() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fHostIp;
}

int TCommunicator::HostPort() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fHostPort;
}

std::string TCommunicator::LastData() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fLastData;
}

std::string TCommunicator::LastAnswer() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fLastAnswer;
}

std::string TCommunicator::LastIP() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fLastIP;
}

int TCommunicator::LastPort() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fLastPort;
}

int32_t TCommunicator::SenderNAD() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fSenderNAD;
}

int32_t TCommunicator::ReceiverNAD() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fReceiverNAD;
}

void TCommunicator::SetOnOBusRead(TOBusReadEvent Handler)
{
    std::lock_guard<std::mutex> guard(fEventLock);
    fOnOBusRead = std::move(Handler);
}

void TCommunicator::SetOnRecieve(TComEvent Handler)
{
    std::lock_guard<std::mutex> guard(fEventLock);
    fOnRecieve = std::move(Handler);
}
