#include "SimModules.h"

#include "link/uOBus.h"

#include <algorithm>
#include <utility>

namespace sim {

namespace {

// Header field offsets within the 64-byte header.
constexpr uint32_t HdrCardId = 0;
constexpr uint32_t HdrCodeSize = 2;
constexpr uint32_t HdrVersion = 4;
constexpr uint32_t HdrSerial = 8;
constexpr uint32_t HdrTransferDate = 12;
constexpr uint32_t HdrNetworkAddress = 16;
constexpr uint32_t HdrMagic = 20;
constexpr uint32_t HdrCrc = 24;
constexpr uint32_t ImageMagic = 0x4D425820; // "MBX "

constexpr uint32_t FreeNADRange = 999;      // split modules choose among 1..999, easy to read

uint16_t GetBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t GetBE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBE16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void PutBE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (24 - 8 * i));
}
void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

SimCanFrame MakeFrame(uint8_t code, uint32_t nad, const uint8_t* data, int len)
{
    SimCanFrame f;
    f.id = SimFrameId(code, nad);
    f.msgType = 2;
    f.len = uint8_t(len);
    std::copy(data, data + len, f.data);
    return f;
}

// A stream: frames of 8 bytes with the more-to-follow code, the last (1..8 bytes, or an empty
// frame for an empty stream) with the last-frame code.
std::vector<SimCanFrame> MakeStream(uint8_t moreCode, uint8_t lastCode, uint32_t nad, const std::vector<uint8_t>& bytes)
{
    std::vector<SimCanFrame> frames;
    size_t pos = 0;
    do {
        int n = int(std::min<size_t>(8, bytes.size() - pos));
        bool last = pos + size_t(n) >= bytes.size();
        frames.push_back(MakeFrame(last ? lastCode : moreCode, nad, bytes.data() + pos, n));
        pos += size_t(n);
    } while (pos < bytes.size());
    return frames;
}

bool IsAnnouncement(const SimCanFrame& f) { return SimFrameCode(f.id) == mbxcode::Announce; }

std::mt19937 SeededRng(uint32_t seed, uint32_t id, uint32_t salt)
{
    std::seed_seq seq{seed, id, salt};
    return std::mt19937(seq);
}

// The image length the header claims: 0 stands for a full 64 KiB image.
uint32_t ClaimedImageSize(const std::vector<uint8_t>& mem)
{
    uint32_t size = GetBE16(&mem[SimHeaderAddress + HdrCodeSize]);
    return size == 0 ? SimCodeMemorySize : size;
}

// The boot loader starts the firmware only when the image holds its whole header and its checksum
// matches; an erased or half-written image keeps the module in its boot loader.
bool ImageValid(const std::vector<uint8_t>& mem)
{
    uint32_t size = ClaimedImageSize(mem);
    if (size < SimHeaderAddress + SimHeaderSize)
        return false;
    return SimImageChecksum(mem.data(), size) == GetBE16(&mem[SimHeaderAddress + HdrCrc]);
}

} // namespace

uint16_t SimImageChecksum(const uint8_t* image, uint32_t size)
{
    constexpr uint32_t headerEnd = SimHeaderAddress + SimHeaderSize;
    uint16_t sum = FrameChecksum(image, int(std::min(size, SimHeaderAddress)), 0);
    // The part after the header continues at position 80, a multiple of 16, so a fresh weight index
    // from 0 is the same as carrying on.
    if (size > headerEnd)
        sum = FrameChecksum(image + headerEnd, int(size - headerEnd), sum);
    return sum;
}

std::vector<uint8_t> SimBuildCodeMemory(const SimModuleConfig& c)
{
    std::vector<uint8_t> mem(SimCodeMemorySize, 0xFF); // erased flash
    // The same firmware for every module of one card type and version.
    uint32_t x = 0x9E3779B9u ^ (uint32_t(c.cardId) << 16) ^ (uint32_t(c.versionMajor) << 8) ^ c.versionMinor;
    for (uint32_t i = 0; i < SimImageSize; ++i) {
        x = x * 1664525u + 1013904223u;
        mem[i] = uint8_t(x >> 24);
    }
    uint8_t* h = &mem[SimHeaderAddress];
    std::fill(h, h + SimHeaderSize, 0);
    PutBE16(h + HdrCardId, c.cardId);
    PutBE16(h + HdrCodeSize, uint16_t(SimImageSize));
    h[HdrVersion] = c.versionMajor;
    h[HdrVersion + 1] = c.versionMinor;
    PutBE32(h + HdrSerial, c.serial);
    PutLE32(h + HdrTransferDate, c.transferDate);
    PutBE32(h + HdrNetworkAddress, (c.nad & SimNADMask) << 3);
    PutBE32(h + HdrMagic, ImageMagic);
    uint16_t crc = SimImageChecksum(mem.data(), SimImageSize);
    PutBE16(h + HdrCrc, c.firmwareValid ? crc : uint16_t(~crc));

    size_t n = std::min<size_t>(c.config.size(), SimMaxConfigSize);
    std::copy(c.config.begin(), c.config.begin() + std::ptrdiff_t(n), mem.begin() + SimConfigAddress);
    mem[SimConfigAddress + n] = 0;
    return mem;
}

struct TSimModuleBus::TModule {
    int id = 0;
    uint32_t nad = 0;
    bool bootLoader = false;
    uint32_t serial = 0;                 // the module's own, whatever an image header says
    uint8_t info[16] = {};               // header bytes 0..15 of the firmware that last started
    std::vector<uint8_t> memory;
    bool writeActive = false;            // a WriteCode address was given, its data stream runs
    TSimBlockLayout block;               // the block being written
    std::vector<uint8_t> blockData;
    std::deque<TSimBlockLayout> layouts;
    SimModuleFaults faults;
    std::vector<SimCanFrame> lastReadAnswer;
    std::vector<SimCanFrame> heldReadAnswer; // a late answer, sent with the next read request
    int dropPercent = 0;
    bool busError = false;
    bool neverStarts = false;
    std::mt19937 announceRng;
    std::mt19937 answerRng;
    Clock::time_point powerOn;
    Clock::time_point nextAnnouncement;
    uint64_t framesReceived = 0;
    uint64_t framesSent = 0;
    uint64_t framesDropped = 0;
    uint64_t announcementsSent = 0;
    uint64_t blocksWritten = 0;
    uint64_t writeRequests = 0;
    uint64_t readRequests = 0;
    uint64_t bootEntries = 0;
    uint64_t layoutErrors = 0;
    uint64_t blocksAbandoned = 0;

    uint16_t CardId() const { return GetBE16(info + HdrCardId); }
    void TakeInfoFromHeader() { std::copy_n(&memory[SimHeaderAddress], 16, info); }
};

TSimModuleBus::TSimModuleBus(const std::vector<SimModuleConfig>& modules, uint32_t seed)
    : fSeed(seed), fNadRng(SeededRng(seed, 0xFFFFFFFFu, 3))
{
    for (const auto& c : modules)
        AddLocked(c, Clock::now());
}

TSimModuleBus::~TSimModuleBus() = default;

std::unique_ptr<ISimModuleBus> MakeSimModuleBus(const std::vector<SimModuleConfig>& modules, uint32_t seed)
{
    return std::make_unique<TSimModuleBus>(modules, seed);
}

// ---- the bus thread ----

std::chrono::nanoseconds SimFrameTime(uint8_t len, uint32_t bitRate)
{
    if (bitRate == 0)
        return std::chrono::nanoseconds(0);
    const uint64_t bits = 67 + 8 * uint64_t(std::min<uint8_t>(len, 8));
    return std::chrono::nanoseconds(bits * 1000000000ull / bitRate);
}

// The bus has no thread of its own: whoever looks at it (the controller polling, a test inspecting
// a module) first has it carry out everything that fell due since, in the order of its times. So it
// costs nothing while nobody looks, and its time line is the one a bus running in real time keeps.
std::unique_lock<std::mutex> TSimModuleBus::CaughtUp(Clock::time_point now) const
{
    std::unique_lock lock(fMutex);
    // Bringing the bus up to date changes no state the caller could have seen before now.
    const_cast<TSimModuleBus*>(this)->AdvanceTo(now);
    return lock;
}

// Every announcement due and every transmission ended by now, earliest first; an announcement
// due at the instant a frame ends goes first, as it was queued by then.
void TSimModuleBus::AdvanceTo(Clock::time_point now)
{
    const auto period = std::chrono::milliseconds(SimAnnouncePeriodMs);
    for (;;) {
        if (!fOnBus)
            StartNext();
        TModule* announcing = nullptr;
        for (auto& m : fModules)
            if (!announcing || m.nextAnnouncement < announcing->nextAnnouncement)
                announcing = &m;
        const auto frameEnd = fOnBus ? fOnBus->end : Clock::time_point::max();
        const auto announceAt = announcing ? announcing->nextAnnouncement : Clock::time_point::max();
        if (std::min(frameEnd, announceAt) > now)
            return;
        if (announceAt <= frameEnd) {
            Announce(*announcing, announceAt);
            announcing->nextAnnouncement += period;
            continue;
        }
        const TWireFrame done = *fOnBus;
        fOnBus.reset();
        Finish(done);
    }
}

// Puts the frame that came first, from either side, on the bus.
bool TSimModuleBus::StartNext()
{
    std::deque<TWireFrame>* queue = nullptr;
    if (!fFromPC.empty() && (fFromModules.empty() || fFromPC.front().seq < fFromModules.front().seq))
        queue = &fFromPC;
    else if (!fFromModules.empty())
        queue = &fFromModules;
    if (!queue)
        return false;
    fOnBus = queue->front();
    queue->pop_front();
    if (fOnBus->moduleId >= 0 && IsAnnouncement(fOnBus->frame))
        --fWaitingAnnouncements;
    fOnBus->start = std::max(fOnBus->queued, fBusFreeAt);
    fOnBus->end = fOnBus->start + SimFrameTime(fOnBus->frame.len, fBitRate);
    return true;
}

void TSimModuleBus::Finish(const TWireFrame& w)
{
    fBusFreeAt = w.end;
    NoteBusy(w);
    if (w.moduleId < 0)
        Dispatch(w);
    else
        Arrive(w);
}

void TSimModuleBus::NoteBusy(const TWireFrame& w)
{
    ++fFramesCarried;
    fFramesFromPC += w.moduleId < 0 ? 1 : 0;
    fBusyTime += w.end - w.start;
    if (w.end > w.start)
        fRecentBusy.emplace_back(w.start, w.end);
    while (!fRecentBusy.empty() && fRecentBusy.front().second < w.end - std::chrono::seconds(1))
        fRecentBusy.pop_front();
}

// A module's frame reaches the controller, which keeps it until the PC collects it.
void TSimModuleBus::Arrive(const TWireFrame& w)
{
    fOutbox.push_back(w.frame);
    fQueuedAnnouncements += IsAnnouncement(w.frame) ? 1 : 0;
    Trace(w.moduleId, TSimWireDirection::ToPC, w);
}

void TSimModuleBus::Trace(int moduleId, TSimWireDirection direction, const TWireFrame& w)
{
    if (!fTraceOn)
        return;
    TSimWireEntry e;
    e.moduleId = moduleId;
    e.direction = direction;
    e.announcement = direction == TSimWireDirection::ToPC && IsAnnouncement(w.frame);
    e.frame = w.frame;
    e.handedOver = w.queued;
    e.finished = w.end;
    fTrace.push_back(e);
    if (fTrace.size() > SimWireTraceCap)
        fTrace.pop_front();
}

void TSimModuleBus::Announce(TModule& m, Clock::time_point at)
{
    bool drop = int(m.announceRng() % 100) < m.dropPercent;
    if (drop) {
        ++m.framesDropped;
        return;
    }
    uint16_t card = m.CardId();
    uint8_t data[4] = {uint8_t((m.bootLoader ? SimFlagBootLoader : 0) | (m.busError ? SimFlagBusError : 0)), 0,
                       uint8_t(card >> 8), uint8_t(card)};
    Emit(MakeFrame(mbxcode::Announce, m.nad, data, 4), m.id, at);
    ++m.framesSent;
    ++m.announcementsSent;
}

// A module queues a frame for the bus.
void TSimModuleBus::Emit(const SimCanFrame& frame, int moduleId, Clock::time_point queued)
{
    fFromModules.push_back({frame, moduleId, fNextSeq++, queued, {}, {}});
    fWaitingAnnouncements += IsAnnouncement(frame) ? 1 : 0;
    if (WaitingForPC() > SimMaxQueuedFrames)
        DropOneForPC();
}

size_t TSimModuleBus::WaitingForPC() const
{
    return fFromModules.size() + fOutbox.size() + (fOnBus && fOnBus->moduleId >= 0 ? 1 : 0);
}

// Nobody collects: lose the oldest announcement, which a later one replaces; only a queue full of
// answers loses its oldest answer frame. Frames that already reached the controller are the older.
void TSimModuleBus::DropOneForPC()
{
    auto isAnnouncement = [](const TWireFrame& w) { return IsAnnouncement(w.frame); };
    if (fQueuedAnnouncements > 0) {
        fOutbox.erase(std::find_if(fOutbox.begin(), fOutbox.end(), IsAnnouncement));
        --fQueuedAnnouncements;
    } else if (fWaitingAnnouncements > 0) {
        fFromModules.erase(std::find_if(fFromModules.begin(), fFromModules.end(), isAnnouncement));
        --fWaitingAnnouncements;
    } else if (!fOutbox.empty()) {
        fOutbox.pop_front();
    } else if (!fFromModules.empty()) {
        fFromModules.pop_front();
    } else {
        return;
    }
    ++fDroppedForPC;
}

// An unreliable module loses a whole answer, never part of a stream.
void TSimModuleBus::EmitAnswer(TModule& m, const std::vector<SimCanFrame>& frames)
{
    bool drop = int(m.answerRng() % 100) < m.dropPercent;
    if (drop) {
        m.framesDropped += frames.size();
        return;
    }
    for (const auto& f : frames)
        Emit(f, m.id, fHeardAt);
    m.framesSent += frames.size();
}

// A PC frame has finished on the bus: every module at its NAD hears it now.
void TSimModuleBus::Dispatch(const TWireFrame& w)
{
    const SimCanFrame& frame = w.frame;
    if (frame.msgType != 2)
        return;
    uint32_t nad = SimFrameNAD(frame.id);
    uint8_t code = SimFrameCode(frame.id);
    // Every module at that NAD hears it; collect them first, since a module may change its NAD.
    std::vector<TModule*> hearers;
    for (auto& m : fModules)
        if (m.nad == nad)
            hearers.push_back(&m);
    fHeardAt = w.end;
    for (TModule* m : hearers) {
        ++m->framesReceived;
        Trace(m->id, TSimWireDirection::FromPC, w);
        Handle(*m, code, frame);
    }
}

// Uses up one event of a fault count; -1 never runs out.
static bool TakeFault(int& count)
{
    if (count == 0)
        return false;
    if (count > 0)
        --count;
    return true;
}

void TSimModuleBus::Handle(TModule& m, uint8_t code, const SimCanFrame& frame)
{
    const bool blockFrame = code == mbxcode::WriteCode || code == mbxcode::StreamData || code == mbxcode::StrendData;
    if (m.writeActive && !blockFrame)
        AbandonBlock(m); // the PC moved on before the block's last frame
    switch (code) {
    case mbxcode::StartBoot:
        ++m.bootEntries;
        m.bootLoader = true;
        break;
    case mbxcode::ExitBoot:
        if (!(m.bootLoader && TakeFault(m.faults.lostExitBoots)))
            ExitBoot(m);
        break;
    case mbxcode::StrendInfo:
        if (frame.len == 0 && !TakeFault(m.faults.silentInfos))
            AnswerCardInfo(m);
        break;
    case mbxcode::ReadCode:
        if (m.bootLoader && frame.len >= 4) {
            ++m.readRequests;
            if (!TakeFault(m.faults.silentReads))
                AnswerReadCode(m, frame);
        }
        break;
    case mbxcode::WriteCode:
        if (m.bootLoader)
            StartBlock(m, frame);
        break;
    case mbxcode::StreamData:
    case mbxcode::StrendData:
        if (m.bootLoader)
            WriteData(m, code, frame);
        break;
    default:
        break; // information stream data from the PC and anything unknown: nothing to do
    }
}

// The NAD field of the header takes effect here. A module told NAD 0 (the split) picks a free NAD
// when its firmware is new enough; an old firmware simply runs at NAD 0.
void TSimModuleBus::ExitBoot(TModule& m)
{
    if (!m.bootLoader || m.neverStarts || !ImageValid(m.memory))
        return;
    m.TakeInfoFromHeader();
    uint32_t nad = (GetBE32(&m.memory[SimNADFieldAddress]) >> 3) & SimNADMask;
    if (nad == 0 && m.info[HdrVersion] >= 3) {
        nad = PickFreeNAD(m);
        PutBE32(&m.memory[SimNADFieldAddress], nad << 3);
    }
    m.nad = nad;
    m.bootLoader = false;
}

uint32_t TSimModuleBus::PickFreeNAD(const TModule& self)
{
    auto used = [&](uint32_t nad) {
        return std::any_of(fModules.begin(), fModules.end(),
                           [&](const TModule& o) { return &o != &self && o.nad == nad; });
    };
    for (uint32_t attempt = 0; attempt < FreeNADRange; ++attempt) {
        uint32_t nad = 1 + fNadRng() % FreeNADRange;
        if (!used(nad))
            return nad;
    }
    for (uint32_t nad = 1; nad <= SimNADMask; ++nad)
        if (!used(nad))
            return nad;
    return 0; // two million modules on one bus: not reachable
}

void TSimModuleBus::AnswerCardInfo(TModule& m)
{
    std::vector<uint8_t> info(24, 0);
    std::copy_n(m.info, 16, info.begin());
    PutBE32(&info[HdrSerial], m.serial);
    PutBE16(&info[18], SimScanFrequency);
    auto secondsOn = std::chrono::duration_cast<std::chrono::seconds>(fHeardAt - m.powerOn).count();
    PutBE32(&info[20], uint32_t(secondsOn));
    EmitAnswer(m, MakeStream(mbxcode::InfoMore, mbxcode::InfoLast, m.nad, info));
}

void TSimModuleBus::AnswerReadCode(TModule& m, const SimCanFrame& frame)
{
    uint32_t address = GetBE16(frame.data);
    uint32_t size = GetBE16(frame.data + 2);
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i)
        bytes[i] = m.memory[(address + i) % SimCodeMemorySize];
    if (!m.lastReadAnswer.empty() && TakeFault(m.faults.staleReads))
        EmitAnswer(m, m.lastReadAnswer);
    std::vector<SimCanFrame> own = MakeStream(mbxcode::DataMore, mbxcode::DataLast, m.nad, bytes);
    // A late module answers each request with the answer it owed the one before.
    const bool late = TakeFault(m.faults.lateReads);
    if (!m.heldReadAnswer.empty())
        EmitAnswer(m, std::exchange(m.heldReadAnswer, {}));
    else if (late && !m.lastReadAnswer.empty())
        EmitAnswer(m, m.lastReadAnswer);
    m.lastReadAnswer = own;
    if (late)
        m.heldReadAnswer = std::move(own);
    else
        EmitAnswer(m, own);
}

// An address frame opens a block; a block still open is abandoned.
void TSimModuleBus::StartBlock(TModule& m, const SimCanFrame& frame)
{
    ++m.writeRequests;
    if (m.writeActive)
        AbandonBlock(m);
    if (frame.len != 2) {
        ++m.layoutErrors;
        return;
    }
    m.writeActive = true;
    m.block = TSimBlockLayout();
    m.block.address = GetBE16(frame.data);
    m.blockData.clear();
}

// The boot loader takes a block only in the exact layout: more-to-follow frames of 8 bytes, then
// one last frame of 1..8 bytes, 128 bytes at most. Anything else refuses the whole block, so that a
// change in how the PC lays out a block shows at once instead of writing shifted bytes.
void TSimModuleBus::WriteData(TModule& m, uint8_t code, const SimCanFrame& frame)
{
    if (!m.writeActive) {
        ++m.layoutErrors; // data without an address frame
        return;
    }
    const bool last = code == mbxcode::StrendData;
    const int len = frame.len;
    m.block.frameLengths.push_back(uint8_t(len));
    const size_t after = m.blockData.size() + size_t(len);
    const bool sizeOk = last ? (len >= 1 && len <= 8 && after <= SimMaxBlock) : (len == 8 && after < SimMaxBlock);
    if (!sizeOk) {
        ++m.layoutErrors;
        EndBlock(m, false);
        return;
    }
    m.blockData.insert(m.blockData.end(), frame.data, frame.data + len);
    if (last)
        StoreBlock(m);
}

void TSimModuleBus::StoreBlock(TModule& m)
{
    if (TakeFault(m.faults.corruptWrites))
        m.blockData[m.blockData.size() / 2] ^= 0x5A;
    uint16_t address = m.block.address;
    for (uint8_t b : m.blockData)
        m.memory[address++] = b; // uint16_t: wraps at the end of the address space
    ++m.blocksWritten;
    EndBlock(m, true);
    if (!TakeFault(m.faults.silentWrites))
        EmitAnswer(m, {MakeFrame(mbxcode::DataLast, m.nad, nullptr, 0)});
}

void TSimModuleBus::EndBlock(TModule& m, bool stored)
{
    m.block.stored = stored;
    m.layouts.push_back(m.block);
    if (m.layouts.size() > SimBlockHistory)
        m.layouts.pop_front();
    m.writeActive = false;
    m.blockData.clear();
}

void TSimModuleBus::AbandonBlock(TModule& m)
{
    ++m.blocksAbandoned;
    EndBlock(m, false);
}

// ---- the controller's side ----

void TSimModuleBus::DeliverFromPC(const std::vector<SimCanFrame>& frames)
{
    const auto now = Clock::now();
    const auto lock = CaughtUp(now);
    for (const auto& f : frames) {
        SimCanFrame copy = f;
        copy.len = std::min<uint8_t>(copy.len, 8);
        fFromPC.push_back({copy, -1, fNextSeq++, now, {}, {}});
        if (fFromPC.size() > SimMaxQueuedFrames)
            fFromPC.pop_front();
    }
}

std::vector<SimCanFrame> TSimModuleBus::TakeForPC(int maxPackedBytes)
{
    const auto lock = CaughtUp();
    std::vector<SimCanFrame> taken;
    int used = 0;
    while (!fOutbox.empty()) {
        int packed = 5 + std::min<int>(fOutbox.front().len, 8);
        if (used + packed > maxPackedBytes)
            break;
        used += packed;
        fQueuedAnnouncements -= IsAnnouncement(fOutbox.front()) ? 1 : 0;
        taken.push_back(fOutbox.front());
        fOutbox.pop_front();
    }
    return taken;
}

std::vector<SimCanFrame> TSimModuleBus::IdleAnnouncements(int64_t ms) const
{
    const auto lock = CaughtUp();
    std::vector<std::pair<int64_t, SimCanFrame>> timed;
    for (const auto& m : fModules) {
        std::mt19937 drops = SeededRng(fSeed, uint32_t(m.id), 6);
        const uint16_t card = m.CardId();
        const uint8_t data[4] = {uint8_t((m.bootLoader ? SimFlagBootLoader : 0) | (m.busError ? SimFlagBusError : 0)),
                                 0, uint8_t(card >> 8), uint8_t(card)};
        const int64_t offset = int64_t(SeededRng(fSeed, uint32_t(m.id), 4)() % 100);
        for (int64_t t = offset; t < ms; t += SimAnnouncePeriodMs)
            if (int(drops() % 100) >= m.dropPercent)
                timed.emplace_back(t, MakeFrame(mbxcode::Announce, m.nad, data, 4));
    }
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SimCanFrame> frames;
    frames.reserve(timed.size());
    for (const auto& [t, f] : timed)
        frames.push_back(f);
    return frames;
}

// ---- inspection ----

int TSimModuleBus::AddLocked(const SimModuleConfig& c, Clock::time_point now)
{
    TModule m;
    m.id = fNextId++;
    m.nad = c.nad & SimNADMask;
    m.serial = c.serial;
    m.memory = SimBuildCodeMemory(c);
    m.TakeInfoFromHeader();
    m.bootLoader = c.startInBootLoader || !c.firmwareValid;
    m.dropPercent = std::clamp(c.dropPercent, 0, 100);
    m.busError = c.busError;
    m.announceRng = SeededRng(fSeed, uint32_t(m.id), 1);
    m.answerRng = SeededRng(fSeed, uint32_t(m.id), 2);
    m.powerOn = now;
    // Modules announce at once, a little apart so they do not all share one instant.
    m.nextAnnouncement = m.powerOn + std::chrono::milliseconds(SeededRng(fSeed, uint32_t(m.id), 4)() % 100);
    fModules.push_back(std::move(m));
    return fModules.back().id;
}

TSimModuleBus::TModule* TSimModuleBus::Find(int id)
{
    auto it = std::find_if(fModules.begin(), fModules.end(), [id](const TModule& m) { return m.id == id; });
    return it == fModules.end() ? nullptr : &*it;
}

const TSimModuleBus::TModule* TSimModuleBus::Find(int id) const
{
    auto it = std::find_if(fModules.begin(), fModules.end(), [id](const TModule& m) { return m.id == id; });
    return it == fModules.end() ? nullptr : &*it;
}

std::vector<int> TSimModuleBus::ModuleIds() const
{
    const auto lock = CaughtUp();
    std::vector<int> ids;
    for (const auto& m : fModules)
        ids.push_back(m.id);
    return ids;
}

std::vector<int> TSimModuleBus::ModulesAtNAD(uint32_t nad) const
{
    const auto lock = CaughtUp();
    std::vector<int> ids;
    for (const auto& m : fModules)
        if (m.nad == nad)
            ids.push_back(m.id);
    return ids;
}

std::optional<TSimModuleState> TSimModuleBus::Module(int id) const
{
    const auto lock = CaughtUp();
    const TModule* m = Find(id);
    if (!m)
        return std::nullopt;
    TSimModuleState s;
    s.id = m->id;
    s.nad = m->nad;
    s.bootLoaderActive = m->bootLoader;
    s.cardId = m->CardId();
    s.serial = m->serial;
    s.versionMajor = m->info[HdrVersion];
    s.versionMinor = m->info[HdrVersion + 1];
    s.dropPercent = m->dropPercent;
    s.busError = m->busError;
    s.neverStarts = m->neverStarts;
    s.framesReceived = m->framesReceived;
    s.framesSent = m->framesSent;
    s.framesDropped = m->framesDropped;
    s.announcementsSent = m->announcementsSent;
    s.blocksWritten = m->blocksWritten;
    s.writeRequests = m->writeRequests;
    s.readRequests = m->readRequests;
    s.bootEntries = m->bootEntries;
    s.layoutErrors = m->layoutErrors;
    s.blocksAbandoned = m->blocksAbandoned;
    return s;
}

int TSimModuleBus::AddModule(const SimModuleConfig& config)
{
    const auto now = Clock::now();
    const auto lock = CaughtUp(now);
    return AddLocked(config, now);
}

bool TSimModuleBus::RemoveModule(int id)
{
    const auto lock = CaughtUp();
    auto it = std::find_if(fModules.begin(), fModules.end(), [id](const TModule& m) { return m.id == id; });
    if (it == fModules.end())
        return false;
    fModules.erase(it);
    return true;
}

std::vector<uint8_t> TSimModuleBus::ReadMemory(int id, uint32_t address, uint32_t size) const
{
    const auto lock = CaughtUp();
    const TModule* m = Find(id);
    if (!m)
        return {};
    size = std::min(size, SimCodeMemorySize);
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i)
        bytes[i] = m->memory[(address + i) % SimCodeMemorySize];
    return bytes;
}

bool TSimModuleBus::WriteMemory(int id, uint32_t address, const std::vector<uint8_t>& bytes)
{
    const auto lock = CaughtUp();
    TModule* m = Find(id);
    if (!m || bytes.size() > SimCodeMemorySize)
        return false;
    for (size_t i = 0; i < bytes.size(); ++i)
        m->memory[(address + i) % SimCodeMemorySize] = bytes[i];
    return true;
}

bool TSimModuleBus::SetNAD(int id, uint32_t nad)
{
    const auto lock = CaughtUp();
    TModule* m = Find(id);
    if (!m)
        return false;
    m->nad = nad & SimNADMask;
    PutBE32(&m->memory[SimNADFieldAddress], m->nad << 3);
    return true;
}

bool TSimModuleBus::SetDropPercent(int id, int percent)
{
    const auto lock = CaughtUp();
    TModule* m = Find(id);
    if (!m)
        return false;
    m->dropPercent = std::clamp(percent, 0, 100);
    return true;
}

bool TSimModuleBus::SetBusError(int id, bool on)
{
    const auto lock = CaughtUp();
    TModule* m = Find(id);
    if (!m)
        return false;
    m->busError = on;
    return true;
}

bool TSimModuleBus::SetNeverStarts(int id, bool on)
{
    const auto lock = CaughtUp();
    TModule* m = Find(id);
    if (!m)
        return false;
    m->neverStarts = on;
    return true;
}

bool TSimModuleBus::SetFirmwareVersion(int id, uint8_t major, uint8_t minor)
{
    const auto lock = CaughtUp();
    TModule* m = Find(id);
    if (!m)
        return false;
    // The header is outside the checksum, so the image stays valid.
    m->memory[SimHeaderAddress + HdrVersion] = major;
    m->memory[SimHeaderAddress + HdrVersion + 1] = minor;
    m->info[HdrVersion] = major;
    m->info[HdrVersion + 1] = minor;
    return true;
}

bool TSimModuleBus::SetBootLoader(int id, bool active)
{
    const auto lock = CaughtUp();
    TModule* m = Find(id);
    if (!m)
        return false;
    m->bootLoader = active;
    m->writeActive = false;
    return true;
}

bool TSimModuleBus::SetModuleFaults(int id, const SimModuleFaults& faults)
{
    const auto lock = CaughtUp();
    TModule* m = Find(id);
    if (!m)
        return false;
    m->faults = faults;
    return true;
}

std::vector<TSimBlockLayout> TSimModuleBus::BlockLayouts(int id) const
{
    const auto lock = CaughtUp();
    const TModule* m = Find(id);
    if (!m)
        return {};
    return {m->layouts.begin(), m->layouts.end()};
}

size_t TSimModuleBus::QueuedForPC() const
{
    const auto lock = CaughtUp();
    return fOutbox.size();
}

uint64_t TSimModuleBus::FramesDroppedForPC() const
{
    const auto lock = CaughtUp();
    return fDroppedForPC;
}

// ---- bus speed, load and wire trace ----

void TSimModuleBus::SetBitRate(uint32_t bitsPerSecond)
{
    const auto lock = CaughtUp();
    fBitRate = bitsPerSecond;
}

uint32_t TSimModuleBus::BitRate() const
{
    const auto lock = CaughtUp();
    return fBitRate;
}

TSimBusLoad TSimModuleBus::BusLoad() const
{
    const auto lock = CaughtUp();
    TSimBusLoad load;
    load.bitRate = fBitRate;
    load.framesCarried = fFramesCarried;
    load.framesFromPC = fFramesFromPC;
    load.busyTime = std::chrono::duration_cast<std::chrono::nanoseconds>(fBusyTime);
    const auto now = Clock::now();
    const auto from = now - std::chrono::seconds(1);
    Clock::duration busy{0};
    auto add = [&](Clock::time_point start, Clock::time_point end) {
        start = std::max(start, from);
        end = std::min(end, now);
        if (end > start)
            busy += end - start;
    };
    for (const auto& [start, end] : fRecentBusy)
        add(start, end);
    if (fOnBus)
        add(fOnBus->start, fOnBus->end); // the part already sent
    load.lastSecond = std::min(1.0, std::chrono::duration<double>(busy).count());
    return load;
}

void TSimModuleBus::SetWireTraceEnabled(bool on)
{
    const auto lock = CaughtUp();
    fTraceOn = on;
}

std::vector<TSimWireEntry> TSimModuleBus::WireTrace(int moduleId) const
{
    const auto lock = CaughtUp();
    std::vector<TSimWireEntry> entries;
    for (const auto& e : fTrace)
        if (e.moduleId == moduleId)
            entries.push_back(e);
    return entries;
}

void TSimModuleBus::ClearWireTrace()
{
    const auto lock = CaughtUp();
    fTrace.clear();
}

} // namespace sim
