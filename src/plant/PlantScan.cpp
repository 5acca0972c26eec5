// The plant update's module scan of many controllers at once, on one thread: every controller's
// module communicator listens at the same time, then the card information of all controllers'
// modules is asked through one step machine per controller, each on its controller's own step loop.
#include "plant/PlantScan.h"

#include "modulebus/uMBXStepLoop.h"
#include "platform/Platform.h"
#include "plant/PlantSite.h"
#include "operations/Operations.h"
#include "operations/RunSteps.h"
#include "operations/ModuleScan.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>

namespace {

constexpr int QuietMs = 30; // after a failed answer, until its late frames have passed
constexpr int64_t LookForMoreMs = 5; // how often the scan asks for controllers that answered since

// The card information of one module, as TWorkflowSession::ReadCardInfo asks it: up to five
// requests, an answer taken only when it carries the card id the module announced.
class TCardInfoMachine : public IMBXStepMachine {
public:
    TCardInfoMachine(TMBXCommunicator& Comm, TMBXDevice& Device, int TimeoutMs)
        : fComm(Comm), fDevice(Device), fTimeoutMs(TimeoutMs)
    {
    }

    int64_t Step(int64_t Now) override
    {
        switch (fState) {
        case TState::Ask: return Ask(Now);
        case TState::Await:
            if (fEnded)
                return Evaluate(Now);
            return Now > fDeadline ? Failed(Now) : fDeadline + 1;
        case TState::Quiet:
            if (Now < fQuietUntil)
                return fQuietUntil;
            return Ask(Now);
        case TState::Done: break;
        }
        return INT64_MAX;
    }

    bool Offer(const TPCANMsg& Msg, int64_t Now) override
    {
        const uint32_t more = uint32_t(mbx::InfoMore + fDevice.NAD());
        const uint32_t last = uint32_t(mbx::InfoLast + fDevice.NAD());
        if (Msg.ID != more && Msg.ID != last)
            return false;
        if (fState == TState::Quiet)
            return true;
        if (fState != TState::Await || fEnded)
            return false;
        for (int i = 0; i < std::min<int>(Msg.LEN, 8); ++i, ++fTotal)
            if (fTotal < mbx::MaxBlock)
                fBuffer[fTotal] = Msg.DATA[i];
        fEnded = Msg.ID == last;
        fDeadline = Now + fTimeoutMs;
        return true;
    }

    bool Done() const override { return fState == TState::Done; }

private:
    enum class TState : uint8_t { Ask, Await, Quiet, Done };

    int64_t Ask(int64_t Now)
    {
        if (int32_t(fRead) == fDevice.CardID() || fAttempts >= wfdetail::CardInfoAttempts) {
            fState = TState::Done;
            return INT64_MAX;
        }
        ++fAttempts;
        std::memset(fBuffer, 0, sizeof(fBuffer));
        fTotal = 0;
        fEnded = false;
        if (!fComm.SendFrameTo(fDevice.NAD(), mbx::StrendInfo, nullptr, 0))
            return Failed(Now);
        fState = TState::Await;
        fDeadline = platform::TickCount() + fTimeoutMs;
        return fDeadline + 1;
    }

    int64_t Evaluate(int64_t Now)
    {
        if (fTotal != int(MBXCardInfoSize))
            return Failed(Now);
        fRead = GetBE16(fBuffer);
        if (int32_t(fRead) == fDevice.CardID())
            fDevice.LoadFromBytes(std::span<const uint8_t>(fBuffer, MBXCardInfoSize));
        fState = TState::Ask;
        return Now;
    }

    int64_t Failed(int64_t Now)
    {
        if (fDevice.Status() != TMBXStatus::isDuplicate && fDevice.Status() != TMBXStatus::isBootActive)
            fDevice.SetStatus(TMBXStatus::isUnreliable);
        fState = TState::Quiet;
        fQuietUntil = Now + QuietMs;
        return fQuietUntil;
    }

    TMBXCommunicator& fComm;
    TMBXDevice& fDevice;
    int fTimeoutMs; // the card information wait of the controller's session
    TState fState = TState::Ask;
    int fAttempts = 0;
    uint16_t fRead = 0;
    uint8_t fBuffer[mbx::MaxBlock] = {};
    int fTotal = 0;
    bool fEnded = false;
    int64_t fDeadline = 0;
    int64_t fQuietUntil = 0;
};

// One controller's card information, module after module on its own step loop.
struct TSiteCards {
    TWorkflowSession* Session = nullptr;
    std::unique_ptr<TMBXStepLoop> Loop;
    std::deque<TMBXDevice*> Left;
    std::unique_ptr<TCardInfoMachine> Current;
    bool Finished = false;

    // False once every module has been asked.
    bool Turn()
    {
        if (Finished)
            return false;
        if (!Current || Current->Done()) {
            if (Current) {
                Loop->Remove(Current.get());
                Current.reset();
            }
            if (Left.empty()) {
                Loop.reset();
                Session->MBXComm().Disconnect();
                Finished = true;
                return false;
            }
            Current = std::make_unique<TCardInfoMachine>(Session->MBXComm(), *Left.front(),
                                                         Session->CommSettings().TimeoutMBXInfo);
            Left.pop_front();
            Loop->Add(Current.get());
        }
        Loop->Turn(0);
        return true;
    }
};

} // namespace

TPlantScan::TPlantScan(std::vector<TPlantScanSite> Sites, IWorkflowUser& User, const bool& Cancel,
                       TPlantSiteSource More)
    : fSites(std::move(Sites)), fUser(User), fCancel(Cancel), fMore(std::move(More))
{
}

bool TPlantScan::Cancelled(uint32_t Pos, uint32_t Max)
{
    const int64_t now = platform::TickCount();
    if (now - fLastReport >= wfdetail::ProgressEveryMs) {
        fLastReport = now;
        bool cancel = false;
        fUser.Progress(Pos, Max, cancel);
        fUserCancelled = fUserCancelled || cancel;
    }
    return fUserCancelled || fCancel;
}

void TPlantScan::DisconnectAll()
{
    for (TPlantScanSite& s : fSites)
        s.Session->MBXComm().Disconnect();
}

bool TPlantScan::Run()
{
    if (!Connect() || !Listen() || !ReadCards()) {
        DisconnectAll();
        return false;
    }
    for (TPlantScanSite& s : fSites)
        if (s.Answered)
            s.Session->SortModules(mcNAD, true);
    return true;
}

// Each controller is pinged as its module communicator connects; those that answered listen from
// then on.
bool TPlantScan::Connect()
{
    fUser.ProgressShow("Plant update", "Connecting to the controllers...", true, true);
    for (size_t i = 0; i < fSites.size(); ++i) {
        ConnectSite(fSites[i]);
        if (Cancelled(uint32_t(i + 1), uint32_t(fSites.size())))
            return false;
    }
    return true;
}

void TPlantScan::ConnectSite(TPlantScanSite& Site)
{
    TWorkflowSession& session = *Site.Session;
    session.ChooseKorvo(Site.NAD, Site.IP);
    session.Comm().SetKorvoNAD(Site.NAD);
    session.Comm().SetKorvoIP(Site.IP);
    Site.Answered = session.MBXComm().Connect();
    if (Site.Answered)
        Site.IP = session.Comm().KorvoIP();
    else
        session.MBXComm().Disconnect();
}

// The controllers the source has found since it was last asked, connected and listening; false
// once it will find no more.
bool TPlantScan::TakeMore(std::vector<bool>& Listening)
{
    std::vector<TPlantScanSite> found;
    const bool more = fMore(found);
    for (TPlantScanSite& s : found) {
        fSites.push_back(s);
        ConnectSite(fSites.back());
        Listening.push_back(fSites.back().Answered);
    }
    return more;
}

// Every controller that answered listens its session's TimeoutMBXDetection from its own connection on. The
// tunnel's exchanges meanwhile give the exchange time of the estimate: an exchange on an open
// tunnel, as the writes will have, not the connect with its retries and backlog drain.
bool TPlantScan::Listen()
{
    fUser.ProgressShow("Plant update", "Scanning MBX modules...", true, false);
    const auto detectionMs = [](const TPlantScanSite& S) { return S.Session->CommSettings().TimeoutMBXDetection; };
    std::vector<bool> listening(fSites.size());
    for (size_t i = 0; i < fSites.size(); ++i)
        listening[i] = fSites[i].Answered;
    bool more = static_cast<bool>(fMore);
    const int64_t start = platform::TickCount();
    int64_t total = 0; // until the last controller known so far has listened, for the progress
    for (;;) {
        if (more)
            more = TakeMore(listening);
        int64_t next = INT64_MAX;
        for (size_t i = 0; i < fSites.size(); ++i) {
            if (!listening[i])
                continue;
            TMBXCommunicator& comm = fSites[i].Session->MBXComm();
            const int64_t own = std::max<int32_t>(detectionMs(fSites[i]), 0);
            const int64_t elapsed = platform::TickCount() - comm.ConnectionStartTime();
            total = std::max(total, comm.ConnectionStartTime() - start + own);
            if (elapsed < own) {
                next = std::min(next, own - elapsed);
                continue;
            }
            fSites[i].ExchangeMs = comm.OBusMBXTunneller().ExchangeMs();
            comm.Disconnect();
            listening[i] = false;
            TRunContext context = fSites[i].Session->Context();
            TModuleScan::AddHeardModules(context, TMBXScanLimits::For(detectionMs(fSites[i])));
        }
        if (next == INT64_MAX && !more)
            return true;
        const int64_t now = platform::TickCount() - start;
        if (Cancelled(uint32_t(std::min(now, total)), uint32_t(std::max<int64_t>(total, 1))))
            return false;
        // While controllers may still turn up, they are looked for every few milliseconds.
        const int64_t wait = more ? std::min<int64_t>(next, LookForMoreMs) : next;
        platform::ProcessMessagesWaiting(int(std::clamp<int64_t>(wait, 1, wfdetail::ProgressEveryMs)));
    }
}

bool TPlantScan::ReadCards()
{
    fUser.ProgressShow("Plant update", "Reading card info...", true, false);
    std::vector<TSiteCards> cards;
    int count = 0;
    for (TPlantScanSite& s : fSites) {
        if (!s.Answered || s.Session->Modules().Count() == 0) {
            s.ScanComplete = s.Answered;
            continue;
        }
        if (!s.Session->MBXComm().Connect()) {
            s.Session->MBXComm().Disconnect();
            continue;
        }
        TSiteCards c;
        c.Session = s.Session;
        c.Loop = std::make_unique<TMBXStepLoop>(s.Session->MBXComm());
        for (TMBXDevice* d : s.Session->Modules().List())
            if (d->NAD() >= 0 && d->NAD() <= mbx::MaxNAD)
                c.Left.push_back(d);
        count += int(c.Left.size());
        s.ScanComplete = true;
        cards.push_back(std::move(c));
    }
    for (;;) {
        bool any = false;
        int left = 0;
        for (TSiteCards& c : cards) {
            any = c.Turn() || any;
            left += int(c.Left.size()) + (c.Current ? 1 : 0);
        }
        if (!any)
            return true;
        if (Cancelled(uint32_t(count - left), uint32_t(std::max(count, 1))))
            return false;
        platform::SleepMs(1);
    }
}
