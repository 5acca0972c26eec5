/*
 * Measures bus quality by polling modules through the controller. Start builds one row per module,
 * empties the controller's backlog and enables a 20 ms timer. On each tick, Tick packs information
 * requests, exchanges them in one command and counts the answer frames into each row's current
 * ring slot. Every sixth tick UpdateQuality closes the cycle: ring sums become per-module and
 * average percentages, and the cycle's answered and attempted exchange counters become Ethernet
 * quality and speed. fOKToSend keeps a tick from exchanging while an earlier exchange is still
 * running, and fSendBuffer carries both the request out and the answer back.
 */
#include "operations/BusQualityMeter.h"

#include "modulebus/uMBXComm.h"
#include "modules/uMBXHelper.h"
#include "platform/Platform.h"
#include "session/ControllerClaims.h"
#include "session/WorkflowSession.h"
#include "link/uCommSettings.h"
#include "modules/uMBXDevices.h"

#include <algorithm>
#include <cstring>

namespace {
// Module answers to an information request (0xA8 data, 0xB8 end) and the module's announcement.
constexpr uint32_t kInfoMore = 0x15000000;
constexpr uint32_t kInfoLast = 0x17000000;
constexpr uint32_t kAnnounce = 0x07800000;
constexpr uint8_t kBusErrorBit = 0x08;
constexpr int kPackedHeader = 5;
} // namespace

TBusQualityMeter::TBusQualityMeter(TCommunicator& OBUSComm)
    : fOBUSComm(OBUSComm), fTimer(std::make_unique<TTimer>(TickMs, false))
{
    fTimer->OnTimer = [this] {
        try {
            Tick();
        } catch (...) {
            // never into the event loop
        }
    };
}

TBusQualityMeter::~TBusQualityMeter()
{
    // The timer goes first: fTimer is declared before the rows, buffers and claim, so without this
    // reset it would be destroyed after them.
    fTimer.reset();
}

void TBusQualityMeter::Start(const std::vector<const TMBXDevice*>& Modules)
{
    fRows.clear();
    for (const TMBXDevice* d : Modules) {
        // Null entries are skipped, so there can be fewer rows than modules; every later count
        // uses fRows.size().
        if (!d)
            continue;
        TBusTestNodeData row;
        row.NAD = d->NAD();
        row.CardID = d->CardID();
        fRows.push_back(row);
    }
    fOKToSend = true;
    fMessagesLeftToSend = int32_t(fRows.size());
    // A cycle counts down from CycleStart: the first Tick brings it to 4 and the sixth to -1,
    // where UpdateQuality ends the cycle.
    fSendCounter = CycleStart;
    fOBusRxCounter = 0;
    fOBusTxCounter = 0;
    fBusQuality = 0;
    fEthQuality = 0;
    fEthSpeed = 0;
    // The backlog is emptied before the time stamp is taken, so the drain's duration does not
    // enter the first cycle's speed interval.
    DrainBacklog();
    fLastUpdateTimeStamp = platform::TickCount();
    fTimer->SetEnabled(true);
}

// What the bus carried while nobody polled the controller would count as the first cycle's answers.
// The window starts measuring while it is being shown, so the drain waits without running events.
void TBusQualityMeter::DrainBacklog()
{
    // Restores the communicator's event pumping on every exit from the drain, an exception
    // included.
    struct TRestore {
        TCommunicator& Comm;
        bool Pump;
        ~TRestore() { Comm.SetPumpEvents(Pump); }
    } restore{fOBUSComm, fOBUSComm.PumpEvents()};
    fOBUSComm.SetPumpEvents(false);
    fLastDrain = DrainControllerBacklog(fOBUSComm, DrainUnansweredPolls, nullptr);
}

void TBusQualityMeter::Stop()
{
    fTimer->SetEnabled(false);
    fOKToSend = false;
}

bool TBusQualityMeter::Running() const
{
    return fTimer->Enabled();
}

void TBusQualityMeter::HoldClaim(std::unique_ptr<TControllerClaim> Claim)
{
    fClaim = std::move(Claim);
}

int TBusQualityMeter::FindRow(int32_t NAD) const
{
    for (size_t i = 0; i < fRows.size(); ++i)
        if (fRows[i].NAD == NAD)
            return int(i);
    return -1;
}

void TBusQualityMeter::Tick()
{
    // Counted down on every tick, a skipped one included, so a cycle lasts six ticks of time
    // however long its exchanges take.
    --fSendCounter;
    if (!fOKToSend)
        return; // an exchange of an earlier tick still waits for its answer
    // Cleared during the exchange, so a tick arriving before it returns only counts down.
    fOKToSend = false;
    // Every tick prepares; once all of the cycle's requests are packed, fMessagesLeftToSend is 0
    // and later ticks send an empty request.
    PrepareMBXMessages();
    ++fOBusTxCounter;
    if (fSendCounter == CycleStart - 1 && OnFlash)
        OnFlash(TBusIndicator::biEthTx);
    int size = fBytesToSend;
    // The answer is decoded into fSendBuffer itself, and size becomes its byte count.
    const bool withFrames = fOBUSComm.MBX_Messages(size, fSendBuffer.data());
    // The command reports an answer without frames as a failure, yet the controller did answer: on a
    // quiet bus most polls end so, and counting them as lost would show a sound link as a bad one.
    const bool answered = withFrames || (fOBUSComm.ResponseErrorCode() == TMessageDirection::md_ACK &&
                                         !fOBUSComm.LastAnswer().empty());
    if (answered) {
        // Rx flashes while the counter is 4 down to 1, not on the cycle's last two ticks.
        if (fSendCounter > 0 && OnFlash)
            OnFlash(TBusIndicator::biEthRx);
        ++fOBusRxCounter;
    }
    if (withFrames) {
        // Clamped so that a reported size below zero or beyond the buffer never lets CountAnswers
        // read outside it.
        fBytesToSend = std::clamp(size, 0, int(fSendBuffer.size()));
        CountAnswers(fSendBuffer.data(), fBytesToSend);
    }
    if (fSendCounter < 0)
        UpdateQuality();
    fOKToSend = true;
}

void TBusQualityMeter::PrepareMBXMessages()
{
    fSendBuffer.fill(0);
    fBytesToSend = 0;
    // The controller takes at most this much in one request.
    const int limit = std::min(PackLimit, obus::MaxRequestArgs - 2);
    const int count = int(fRows.size());
    // Rows are requested in order; index is the first row not yet requested this cycle, e.g. 10
    // rows with 3 left start at row 7.
    int index = count - fMessagesLeftToSend;
    while (index >= 0 && index < count && fBytesToSend < limit) {
        const int32_t nad = fRows[size_t(index)].NAD;
        // A row whose NAD is outside 0..MaxNAD gets no request but still counts as sent.
        if (nad >= 0 && nad <= mbx::MaxNAD) {
            TPCANMsg msg;
            TMBXCommunicator::BuildMBXMsg(mbx::StrendInfo, nad, nullptr, 0, msg);
            uint8_t packed[kPackedHeader + 8];
            const int size = PackCANMsg(msg, packed, int(sizeof(packed)));
            // A request that would pass the limit waits for the next tick: index and
            // fMessagesLeftToSend stay on it.
            if (fBytesToSend + size > limit)
                break;
            std::memcpy(fSendBuffer.data() + fBytesToSend, packed, size_t(size));
            const int row = FindRow(nad);
            // The row's current slot is reset as its request goes out, so the slot holds only this
            // cycle's answers.
            if (row >= 0)
                fRows[size_t(row)].Answers[size_t(fRows[size_t(row)].Slot)] = 0;
            fBytesToSend += size;
        }
        ++index;
        --fMessagesLeftToSend;
    }
}

void TBusQualityMeter::CountAnswers(const uint8_t* Data, int Size)
{
    if (!Data)
        return;
    int pos = 0;
    // Each packed frame is a 5-byte header followed by its data bytes; the loop needs at least one
    // full header left.
    while (pos <= Size - kPackedHeader) {
        const int length = Data[pos] & 0x0F;
        // The low nibble of the first byte is the data length; the next four bytes, read big
        // endian and shifted right by 3, give an identifier whose low 21 bits are the NAD and bits
        // 21 to 28 the type.
        const uint32_t id = GetBE32(Data + pos + 1) >> 3;
        const int32_t nad = int32_t(id & 0x1FFFFF);
        const uint32_t type = id & 0x1FE00000;
        const bool whole = pos + kPackedHeader + length <= Size;
        // Information answers count whether whole or cut off; every row with this NAD gets the
        // count.
        if (type == kInfoMore || type == kInfoLast) {
            if (OnFlash)
                OnFlash(TBusIndicator::biCANRx);
            for (TBusTestNodeData& row : fRows)
                if (row.NAD == nad)
                    ++row.Answers[size_t(row.Slot)];
        } else if (type == kAnnounce && whole && length >= 1) {
            // A cut-off announcement carries no flags: the last known bus-error state stays.
            for (TBusTestNodeData& row : fRows)
                if (row.NAD == nad)
                    row.BusError = (Data[pos + kPackedHeader] & kBusErrorBit) != 0;
        }
        // A length running past Size simply ends the loop at the next check.
        pos += kPackedHeader + length;
    }
}

TEthFigures EthFigures(int32_t Answered, int32_t Attempted, int64_t IntervalMs)
{
    TEthFigures f;
    // Example: 6 answered of 6 attempted over 120 ms gives Speed 6000/120 = 50 per second and
    // Quality 100.
    f.Speed = IntervalMs > 0 ? int32_t(RoundHalfEven(int64_t(Answered) * 1000, IntervalMs)) : 0;
    f.Quality = Attempted > 0 ? int32_t(RoundHalfEven(int64_t(Answered) * 100, Attempted)) : 0;
    return f;
}

void TBusQualityMeter::UpdateQuality()
{
    // The next cycle starts with a fresh countdown and every row due again.
    fSendCounter = CycleStart;
    fMessagesLeftToSend = int32_t(fRows.size());
    double total = 0;
    for (TBusTestNodeData& row : fRows) {
        // The slot moves on before summing, yet the sum still covers the last 50 cycles: the new
        // slot keeps the oldest cycle's count until its next request clears it.
        row.Slot = (row.Slot + 1) % TBusTestNodeData::SlotCount;
        int sum = 0;
        for (uint8_t a : row.Answers)
            sum += a;
        // Capped so that more than three frames per cycle on average still reads 100 %; e.g. 75
        // frames give 50 %.
        sum = std::min(sum, FullAnswers);
        row.Quality = sum * 100.0 / FullAnswers;
        total += row.Quality;
    }
    // With no rows, the previous bus quality stays.
    if (!fRows.empty())
        fBusQuality = total / double(fRows.size());
    const int64_t now = platform::TickCount();
    const int64_t interval = now - fLastUpdateTimeStamp;
    fLastUpdateTimeStamp = now;
    const TEthFigures eth = EthFigures(fOBusRxCounter, fOBusTxCounter, interval);
    fEthSpeed = eth.Speed;
    fEthQuality = eth.Quality;
    fOBusRxCounter = 0;
    fOBusTxCounter = 0;
    if (OnUpdate)
        OnUpdate();
}
