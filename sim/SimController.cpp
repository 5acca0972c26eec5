/*
 * Plays one controller answering O-bus requests. HandleDatagram decodes a datagram and applies the
 * request-side faults. Serve checks arguments and the password and dispatches the command. Deliver
 * encodes the answer, applies the answer-side faults and returns datagrams with due times for the
 * caller to send. State is a byte data memory, a sparse code flash of 256-byte pages that reads
 * 0xFF where unwritten, status bytes and counters, all under fLock. Mailbox requests pass CAN
 * frames to the module bus and answer from a byte-bounded backlog under fBacklogLock, and the bus
 * is never called under fLock.
 */
#include "sim/SimController.h"

#include "link/uEthernetUtils.h"

#include <algorithm>

namespace sim {

namespace {

enum Command : uint8_t {
    cmdStartLoader = 0,
    cmdStartKernel = 1,
    cmdPing = 16,
    cmdReadStatus = 17,
    cmdReadLoaderHeader = 18,
    cmdReadKernelHeader = 19,
    cmdFlashInit = 32,
    cmdReadCode = 33,
    cmdWriteCode = 34,
    cmdDataInit = 48,
    cmdReadData = 49,
    cmdWriteData = 50,
    cmdReadRandom = 51,
    cmdWriteRandom = 52,
    cmdStartPLC = 64,
    cmdStopPLC = 65,
    cmdMBXMessages = 128,
};

constexpr uint8_t ssLoader = 0, ssKernel = 1;
constexpr uint8_t psStop = 0, psRun = 2, psNoValidProgram = 3;

constexpr size_t kMaxArgs = 1023;      // the most a request frame carries
constexpr size_t kMaxAnswerData = 1022; // the most an answer frame carries

const char* const kAlcEntryName = "program.alc";

// The SplitMix64 step: it advances the state by a fixed odd increment and mixes the result, so
// each call yields the next value of a sequence fixed by the seed.
uint64_t SplitMix(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

TSimController::TSimController(const SimControllerConfig& config, std::unique_ptr<ISimModuleBus> bus)
    : fNad(config.nad), fIp(config.ip), fConfig(config), fBus(std::move(bus)),
      fFaults(config.faults), fPassword(config.password), fPingAnswersHash(config.pingAnswersHash),
      fSysStatus(config.sysStatus), fPlcStatus(config.plcStatus), fAlcText(config.alcText),
      fData(kDataMemorySize, 0), fRng(0x4B6F72766Full ^ (uint64_t(config.seed) << 32) ^ config.nad),
      fBacklogCapacity(std::clamp(config.backlogBytes, SimMinBacklogBytes, SimMaxBacklogBytes))
{
    // InstallProgramLocked expects fLock to be held, even though no other thread can see the
    // object yet.
    std::lock_guard<std::mutex> guard(fLock);
    if (config.withProgram) {
        // A transferDate of zero stamps the program with the current time.
        const uint32_t date = config.transferDate ? config.transferDate : DosDateTime(std::time(nullptr));
        InstallProgramLocked(date);
    } else {
        fPlcStatus = psNoValidProgram;
    }
}

TSimController::~TSimController() = default;

// ---- requests ----------------------------------------------------------------------------------

std::vector<SimDatagram> TSimController::HandleDatagram(const uint8_t* data, size_t size,
                                                        const std::string& peerIp, uint16_t peerPort,
                                                        int64_t nowMs)
{
    SimRequest request;
    // Anything that is not a well-formed request frame, including answers and non-zero message
    // types, is counted as rejected and gets no reply.
    if (!DecodeRequest(data, size, request) || request.direction != 0 || request.msgType != 0) {
        std::lock_guard<std::mutex> guard(fLock);
        ++fRejected;
        return {};
    }
    // NAD 0 is served by every controller. A request for another NAD is dropped without touching
    // any counter.
    if (request.toNad != 0 && static_cast<uint32_t>(request.toNad) != fNad)
        return {}; // addressed to another controller
    int fixedError = 0;
    {
        std::lock_guard<std::mutex> guard(fLock);
        // The lost-request fault is decided before counting, so fRequestCount and fLastRequest
        // reflect only requests that reached the controller.
        if (Chance(fFaults.lostRequestPercent)) {
            ++fRequestsLost;
            return {};
        }
        ++fRequestCount[request.command];
        fLastRequest.assign(data, data + size);
        fixedError = fFaults.fixedError;
    }
    // A controller stuck in an error state answers with the code and does nothing.
    const Answer answer = fixedError ? Answer{static_cast<uint8_t>(fixedError), {}} : Serve(request);
    return Deliver(answer, request.fromNad, peerIp, peerPort, nowMs);
}

TSimController::Answer TSimController::Serve(const SimRequest& request)
{
    // Over-long argument lists are refused before the password check, so they answer BadPara even
    // with a wrong password.
    if (request.args.size() > kMaxArgs)
        return {static_cast<uint8_t>(SimCode::BadPara), {}};
    {
        std::lock_guard<std::mutex> guard(fLock);
        // An empty password turns the check off. Otherwise the request's trailing hash must equal
        // the hash of the stored text.
        if (!fPassword.empty() && request.passwordHash != SimPasswordHash(fPassword))
            return {static_cast<uint8_t>(SimCode::BadPass), {}};
        if (request.command != cmdMBXMessages)
            return ServeLocked(request);
    }
    // The module bus has its own lock; it is not called under ours.
    return MbxMessages(request.args);
}

// Runs with fLock held. Most commands first check their argument count, and a mismatch answers
// BadPara without changing anything.
TSimController::Answer TSimController::ServeLocked(const SimRequest& request)
{
    const auto& args = request.args;
    const Answer bad{static_cast<uint8_t>(SimCode::BadPara), {}};
    const Answer ack{static_cast<uint8_t>(SimCode::Ack), {}};
    switch (request.command) {
    case cmdStartLoader:
        if (!args.empty())
            return bad;
        fSysStatus = ssLoader;
        // Entering the loader stops the program: Stop when a valid program is in flash,
        // NoValidProgram otherwise.
        fPlcStatus = ProgramValidLocked() ? psStop : psNoValidProgram;
        return ack;
    case cmdStartKernel:
        if (!args.empty())
            return bad;
        fSysStatus = ssKernel;
        // Entering the kernel keeps the program state, except that a missing program is reported
        // as such.
        if (!ProgramValidLocked())
            fPlcStatus = psNoValidProgram;
        return ack;
    case cmdPing: {
        if (!args.empty())
            return bad;
        Answer a = ack;
        // With hash answering on, ping returns the password hash little-endian, or zero when no
        // password is set.
        if (fPingAnswersHash) {
            const uint16_t hash = fPassword.empty() ? 0 : SimPasswordHash(fPassword);
            a.data = {static_cast<uint8_t>(hash), static_cast<uint8_t>(hash >> 8)};
        }
        return a;
    }
    case cmdReadStatus:
        if (!args.empty())
            return bad;
        return {static_cast<uint8_t>(SimCode::Ack), {fSysStatus, fPlcStatus}};
    case cmdReadLoaderHeader:
        return args.empty() ? Answer{static_cast<uint8_t>(SimCode::Ack), LoaderHeader()} : bad;
    case cmdReadKernelHeader:
        return args.empty() ? Answer{static_cast<uint8_t>(SimCode::Ack), KernelHeader()} : bad;
    case cmdFlashInit:
        return FlashInit(args);
    case cmdReadCode:
        return ReadCode(args);
    case cmdWriteCode:
        return WriteCode(args);
    case cmdDataInit:
        if (!args.empty())
            return bad;
        std::fill(fData.begin(), fData.end(), 0);
        return ack;
    case cmdReadData:
        return ReadData(args);
    case cmdWriteData:
        return WriteData(args);
    case cmdReadRandom:
        return RandomAccess(args, false);
    case cmdWriteRandom:
        return RandomAccess(args, true);
    case cmdStartPLC:
        return args.empty() ? StartPlc() : bad;
    case cmdStopPLC:
        if (!args.empty())
            return bad;
        // Stop never hides a missing program.
        if (fPlcStatus != psNoValidProgram)
            fPlcStatus = psStop;
        return ack;
    default:
        return {static_cast<uint8_t>(SimCode::BadCmd), {}};
    }
}

TSimController::Answer TSimController::MbxMessages(const std::vector<uint8_t>& args)
{
    // Arguments are a little-endian byte count followed by exactly that many packed frame bytes.
    // For example, one 8-byte frame gives 13 packed bytes and 15 argument bytes.
    if (args.size() < 2)
        return {static_cast<uint8_t>(SimCode::BadPara), {}};
    const size_t size = GetLE16(args.data());
    if (args.size() != size + 2)
        return {static_cast<uint8_t>(SimCode::BadPara), {}};
    // The answer begins with two length bytes that are filled in at the end. Without a bus it
    // stays an acknowledgement with length 0.
    Answer answer{static_cast<uint8_t>(SimCode::Ack), {0, 0}};
    if (!fBus)
        return answer;
    const std::vector<SimCanFrame> frames = UnpackCanFrames(args.data() + 2, size);
    {
        std::lock_guard<std::mutex> guard(fLock);
        // Histogram keyed by frames per request; empty polls are counted under 0.
        ++fMbxFramesPerRequest[frames.size()];
    }
    if (!frames.empty())
        fBus->DeliverFromPC(frames);
    std::lock_guard<std::mutex> guard(fBacklogLock);
    // Frames the bus queued since the last poll join the backlog before packing, so the answer
    // carries the oldest frames first.
    PullFromBusLocked();
    while (!fBacklog.empty()) {
        const size_t packed = 5 + std::min<size_t>(fBacklog.front().len, 8);
        // Stops before the packed bytes, not counting the length prefix, would pass
        // SimMaxMbxAnswerBytes. Frames left over stay for the next poll.
        if (answer.data.size() - 2 + packed > SimMaxMbxAnswerBytes)
            break;
        PackCanFrame(fBacklog.front(), answer.data);
        // This must subtract the same amount as PackedSize, or fBacklogUsed drifts away from the
        // frames actually held.
        fBacklogUsed -= uint32_t(packed);
        fBacklog.pop_front();
    }
    PutLE16(answer.data, 0, static_cast<uint16_t>(answer.data.size() - 2));
    return answer;
}

// ---- backlog ------------------------------------------------------------------------------------

namespace {
uint32_t PackedSize(const SimCanFrame& f)
{
    return 5 + std::min<uint32_t>(f.len, 8);
}
} // namespace

void TSimController::PullFromBusLocked()
{
    if (!fBus)
        return;
    // Everything the bus queues for the controller fits in this (SimMaxQueuedFrames frames of 13
    // bytes); a bus that never runs dry hands out no more than this per poll.
    constexpr int kPullLimit = 2 * int(SimMaxBacklogBytes);
    for (const SimCanFrame& f : fBus->TakeForPC(kPullLimit))
        KeepInBacklogLocked(f);
}

// Drops the oldest frames until the new one fits, counting each drop. Example: at capacity 26 with
// two 13-byte frames held, a third 13-byte frame evicts the first. An empty backlog takes the
// frame whatever its size.
void TSimController::KeepInBacklogLocked(const SimCanFrame& frame)
{
    const uint32_t size = PackedSize(frame);
    while (!fBacklog.empty() && fBacklogUsed + size > fBacklogCapacity) {
        fBacklogUsed -= PackedSize(fBacklog.front());
        fBacklog.pop_front();
        ++fBacklogDropped;
    }
    fBacklog.push_back(frame);
    fBacklogUsed += size;
}

// Shrinking evicts the oldest frames the same way. The loop relies on fBacklogUsed reaching 0
// exactly when the backlog is empty.
void TSimController::SetBacklogBytes(uint32_t bytes)
{
    std::lock_guard<std::mutex> guard(fBacklogLock);
    fBacklogCapacity = std::clamp(bytes, SimMinBacklogBytes, SimMaxBacklogBytes);
    while (fBacklogUsed > fBacklogCapacity) {
        fBacklogUsed -= PackedSize(fBacklog.front());
        fBacklog.pop_front();
        ++fBacklogDropped;
    }
}

uint32_t TSimController::BacklogCapacity() const
{
    std::lock_guard<std::mutex> guard(fBacklogLock);
    return fBacklogCapacity;
}

size_t TSimController::BacklogFrames() const
{
    std::lock_guard<std::mutex> guard(fBacklogLock);
    return fBacklog.size();
}

uint32_t TSimController::BacklogBytes() const
{
    std::lock_guard<std::mutex> guard(fBacklogLock);
    return fBacklogUsed;
}

uint64_t TSimController::BacklogDropped() const
{
    std::lock_guard<std::mutex> guard(fBacklogLock);
    return fBacklogDropped;
}

// Asks the bus for idle frames before taking the backlog lock. Queued bus frames are pulled first
// so they precede the idle frames. The count returned covers only the idle frames.
size_t TSimController::FillBacklogAsIdle(int64_t ms)
{
    if (!fBus)
        return 0;
    const std::vector<SimCanFrame> idle = fBus->IdleAnnouncements(ms);
    std::lock_guard<std::mutex> guard(fBacklogLock);
    PullFromBusLocked();
    for (const SimCanFrame& f : idle)
        KeepInBacklogLocked(f);
    return idle.size();
}

TSimController::Answer TSimController::ReadCode(const std::vector<uint8_t>& args) const
{
    if (args.size() != 4)
        return {static_cast<uint8_t>(SimCode::BadPara), {}};
    // The first argument is a 256-byte page number: page 2 with size 16 reads code bytes 512..527.
    // Unwritten bytes read 0xFF.
    const uint32_t address = uint32_t(GetLE16(args.data())) * 256;
    const size_t size = GetLE16(args.data() + 2);
    if (size > kMaxAnswerData || address + size > kCodeMemorySize)
        return {static_cast<uint8_t>(SimCode::BadPara), {}};
    Answer a{static_cast<uint8_t>(SimCode::Ack), std::vector<uint8_t>(size)};
    for (size_t i = 0; i < size; ++i)
        a.data[i] = CodeByteLocked(address + static_cast<uint32_t>(i));
    return a;
}

TSimController::Answer TSimController::WriteCode(const std::vector<uint8_t>& args)
{
    if (args.size() < 4)
        return {static_cast<uint8_t>(SimCode::BadPara), {}};
    const uint32_t address = uint32_t(GetLE16(args.data())) * 256;
    // Size has no kMaxAnswerData cap here; Serve's 1023-byte argument limit already bounds it to
    // 1019.
    const size_t size = GetLE16(args.data() + 2);
    if (args.size() != 4 + size || address + size > kCodeMemorySize)
        return {static_cast<uint8_t>(SimCode::BadPara), {}};
    WriteCodeLocked(address, args.data() + 4, size);
    // The program state follows what now stands in the header.
    const bool valid = ProgramValidLocked();
    // A valid header turns NoValidProgram into Stop and leaves Stop or Run alone. An invalid
    // header marks the program missing even while it runs.
    if (valid && fPlcStatus == psNoValidProgram)
        fPlcStatus = psStop;
    else if (!valid)
        fPlcStatus = psNoValidProgram;
    return {static_cast<uint8_t>(SimCode::Ack), {}};
}

TSimController::Answer TSimController::ReadData(const std::vector<uint8_t>& args) const
{
    if (args.size() != 4)
        return {static_cast<uint8_t>(SimCode::BadPara), {}};
    // Data addresses are plain 16-bit byte addresses, unlike the page numbers used by the code
    // commands.
    const size_t address = GetLE16(args.data());
    const size_t size = GetLE16(args.data() + 2);
    if (size > kMaxAnswerData || address + size > kDataMemorySize)
        return {static_cast<uint8_t>(SimCode::BadPara), {}};
    return {static_cast<uint8_t>(SimCode::Ack),
            std::vector<uint8_t>(fData.begin() + long(address), fData.begin() + long(address + size))};
}

TSimController::Answer TSimController::WriteData(const std::vector<uint8_t>& args)
{
    if (args.size() < 4)
        return {static_cast<uint8_t>(SimCode::BadPara), {}};
    const size_t address = GetLE16(args.data());
    const size_t size = GetLE16(args.data() + 2);
    // The request must carry exactly size bytes after its four-byte address and size.
    if (args.size() != 4 + size || address + size > kDataMemorySize)
        return {static_cast<uint8_t>(SimCode::BadPara), {}};
    std::copy(args.begin() + 4, args.end(), fData.begin() + long(address));
    return {static_cast<uint8_t>(SimCode::Ack), {}};
}

// Arguments are three little-endian counts for 1-, 2- and 4-byte variables, then one 2-byte
// address per variable grouped by width, then, for writes, the values in the same order. Example:
// counts 1,1,0 with addresses 0x12 and 0x10 need 10 bytes to read. They answer 3 bytes: the byte
// at 0x12, then bytes 0x10 and 0x11 as stored. The matching write is 13 bytes.
TSimController::Answer TSimController::RandomAccess(const std::vector<uint8_t>& args, bool write)
{
    const Answer bad{static_cast<uint8_t>(SimCode::BadPara), {}};
    if (args.size() < 6)
        return bad;
    const size_t counts[3] = {GetLE16(args.data()), GetLE16(args.data() + 2), GetLE16(args.data() + 4)};
    const size_t widths[3] = {1, 2, 4};
    const size_t variables = counts[0] + counts[1] + counts[2];
    const size_t valueBytes = counts[0] + 2 * counts[1] + 4 * counts[2];
    const size_t expected = 6 + 2 * variables + (write ? valueBytes : 0);
    // Only reads are bounded by kMaxAnswerData; writes are bounded by Serve's argument limit.
    if (args.size() != expected || (!write && valueBytes > kMaxAnswerData))
        return bad;
    // Check every address before touching memory: a refused request changes nothing.
    std::vector<std::pair<size_t, size_t>> places; // address, width
    size_t at = 6;
    for (int group = 0; group < 3; ++group) {
        for (size_t i = 0; i < counts[group]; ++i, at += 2) {
            const size_t address = GetLE16(args.data() + at);
            if (address + widths[group] > kDataMemorySize)
                return bad;
            places.emplace_back(address, widths[group]);
        }
    }
    Answer a{static_cast<uint8_t>(SimCode::Ack), {}};
    for (const auto& [address, width] : places) {
        for (size_t k = 0; k < width; ++k) {
            if (write)
                fData[address + k] = args[at++];
            else
                a.data.push_back(fData[address + k]);
        }
    }
    return a;
}

TSimController::Answer TSimController::FlashInit(const std::vector<uint8_t>& args)
{
    // Two flag bytes: the first erases the program's flash and the second zeroes data memory. With
    // both zero the command acknowledges without any change.
    if (args.size() != 2)
        return {static_cast<uint8_t>(SimCode::BadPara), {}};
    if (args[0] != 0) { // sector flags: the program's flash is erased
        // Dropping every page makes each code byte read 0xFF, so the program header no longer
        // validates.
        fCodePages.clear();
        fPlcStatus = psNoValidProgram;
    }
    if (args[1] != 0) // clear the program's variables
        std::fill(fData.begin(), fData.end(), 0);
    return {static_cast<uint8_t>(SimCode::Ack), {}};
}

TSimController::Answer TSimController::StartPlc()
{
    // NoKern is checked before NoPrg, so a controller in the loader without a program answers
    // NoKern.
    if (fSysStatus != ssKernel)
        return {static_cast<uint8_t>(SimCode::NoKern), {}};
    if (!ProgramValidLocked())
        return {static_cast<uint8_t>(SimCode::NoPrg), {}};
    fPlcStatus = psRun;
    return {static_cast<uint8_t>(SimCode::Ack), {}};
}

std::vector<uint8_t> TSimController::LoaderHeader() const
{
    // 16 little-endian bytes: loader version major and minor, model, two zero bytes, build date
    // and serial.
    std::vector<uint8_t> h(16, 0);
    PutLE16(h, 0, fConfig.loaderVersionMajor);
    PutLE16(h, 2, fConfig.loaderVersionMinor);
    PutLE16(h, 4, fConfig.model);
    PutLE32(h, 8, fConfig.buildDate);
    PutLE32(h, 12, fConfig.serial);
    return h;
}

std::vector<uint8_t> TSimController::KernelHeader() const
{
    // 46 bytes; any field not written below stays zero.
    std::vector<uint8_t> h(46, 0);
    PutLE16(h, 0, fConfig.kernelVersionMajor);
    PutLE16(h, 2, fConfig.kernelVersionMinor);
    PutLE16(h, 4, kProgramMagic);
    PutLE32(h, 8, fConfig.buildDate);
    // The transfer date is read back from flash, so with the flash erased the header reports
    // 0xFFFFFFFF.
    uint8_t header[16];
    for (uint32_t i = 0; i < 16; ++i)
        header[i] = CodeByteLocked(kProgramHeaderAddress + i);
    PutLE32(h, 12, GetLE32(header + 12)); // transfer_date of the program in flash
    PutLE16(h, 16, fConfig.model);
    PutLE16(h, 18, 0xC000);               // kernel_size
    PutLE16(h, 20, 7);                    // release_num
    PutLE16(h, 22, 100);                  // MBX_speed, kbit/s
    PutLE32(h, 26, fNad);                 // NAD_Alias
    // Addresses as they travel on an IP network: the first byte of the dotted text first.
    const uint32_t ip = IPToCardinal(fIp);
    for (int i = 0; i < 4; ++i)
        h[30 + size_t(i)] = uint8_t(ip >> (24 - 8 * i));
    // The netmask is fixed at 255.0.0.0.
    const uint8_t mask[4] = {255, 0, 0, 0};
    std::copy(mask, mask + 4, h.begin() + 34);
    return h;
}

// ---- sending, faults ---------------------------------------------------------------------------

std::vector<SimDatagram> TSimController::Deliver(const Answer& answer, int32_t toNad, const std::string& peerIp,
                                                 uint16_t peerPort, int64_t nowMs)
{
    // The answer is encoded before fLock is taken. The fault draws come in a fixed order: foreign,
    // lost, corrupt, late, split, stray. A given seed, fault set and request sequence therefore
    // yields the same outcomes, and reordering the draws changes which answers each seed affects.
    std::vector<uint8_t> frame = EncodeAnswer(static_cast<int32_t>(fNad), toNad, answer.code, answer.data);
    std::lock_guard<std::mutex> guard(fLock);
    std::vector<SimDatagram> out;
    if (Chance(fFaults.foreignPercent)) {
        // Another controller on the LAN answering the same PC: it must never complete our exchange.
        ++fForeignAnswers;
        // Sent at once with the sender NAD offset by 1000, even when the real answer is lost just
        // after.
        SimDatagram d{nowMs, EncodeAnswer(static_cast<int32_t>(fNad + 1000), toNad, answer.code, answer.data),
                      peerIp, peerPort};
        d.foreign = true;
        out.push_back(std::move(d));
    }
    if (Chance(fFaults.lostAnswerPercent)) {
        ++fAnswersLost;
        return out;
    }
    if (Chance(fFaults.corruptPercent)) {
        // The flipped bit is one of the 16 checksum bits at the end of the frame, so the receiver
        // sees a checksum mismatch rather than changed data.
        const uint64_t bit = SplitMix(fRng) % 16;
        frame[frame.size() - 2 + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    // Negative delays count as zero.
    int64_t due = nowMs + std::max(0, fFaults.answerDelayMs);
    if (Chance(fFaults.latePercent)) {
        ++fLateAnswers;
        due += std::max(0, fFaults.lateMs);
    }
    if (Chance(fFaults.splitPercent)) {
        // Both halves carry the same due time. An odd-length frame puts the extra byte in the
        // second half.
        const size_t half = frame.size() / 2;
        out.push_back({due, std::vector<uint8_t>(frame.begin(), frame.begin() + long(half)), peerIp, peerPort});
        out.push_back({due, std::vector<uint8_t>(frame.begin() + long(half), frame.end()), peerIp, peerPort});
    } else {
        out.push_back({due, frame, peerIp, peerPort});
    }
    ++fAnswersSent;
    if (Chance(fFaults.strayPercent)) {
        ++fStrayAnswers;
        // The stray copy is the whole frame, corrupted or not, even when the original was split.
        out.push_back({due + std::max(0, fFaults.strayDelayMs), frame, peerIp, peerPort});
    }
    return out;
}

bool TSimController::Chance(int percent)
{
    // Zero or less and 100 or more decide without drawing, so those settings do not advance fRng.
    // Values in between draw once.
    if (percent <= 0)
        return false;
    if (percent >= 100)
        return true;
    return SplitMix(fRng) % 100 < static_cast<uint64_t>(percent);
}

// ---- memories and program ----------------------------------------------------------------------

void TSimController::InstallProgramLocked(uint32_t transferDate)
{
    // The ALC text is zipped under a fixed entry name and kept in fAlcArchive, which AlcArchive
    // returns.
    fAlcArchive = MakeZip(kAlcEntryName, fAlcText);
    // The image carries hash 0 when no password is set, the same value ping reports.
    const uint16_t hash = fPassword.empty() ? 0 : SimPasswordHash(fPassword);
    const SimProgramImage image =
        BuildProgramImage(transferDate, hash, {{fConfig.alcFileName, fAlcArchive}});
    // All pages are cleared first so that no byte of an earlier, longer program survives beyond
    // the new image.
    fCodePages.clear();
    WriteCodeLocked(kProgramHeaderAddress, image.header.data(), image.header.size());
    WriteCodeLocked(kFileDirectoryAddress, image.directory.data(), image.directory.size());
    for (const auto& [address, contents] : image.files)
        WriteCodeLocked(address, contents.data(), contents.size());
    // A fresh image clears a missing-program state but leaves Run or Stop as it was.
    if (fPlcStatus == psNoValidProgram)
        fPlcStatus = psStop;
}

bool TSimController::ProgramValidLocked() const
{
    const uint32_t a = kProgramHeaderAddress;
    // The first word must be 0 and the second kProgramMagic. Erased flash reads 0xFFFF in the
    // first word and fails.
    const uint16_t empty = uint16_t(CodeByteLocked(a) | (CodeByteLocked(a + 1) << 8));
    const uint16_t magic = uint16_t(CodeByteLocked(a + 2) | (CodeByteLocked(a + 3) << 8));
    return empty == 0 && magic == kProgramMagic;
}

uint8_t TSimController::CodeByteLocked(uint32_t address) const
{
    // Pages are keyed by address >> 8; for example, address 0x1234 is byte 0x34 of page 0x12.
    auto it = fCodePages.find(address >> 8);
    return it == fCodePages.end() ? 0xFF : it->second[address & 0xFF];
}

void TSimController::WriteCodeLocked(uint32_t address, const uint8_t* bytes, size_t size)
{
    // Bytes beyond kCodeMemorySize are dropped.
    for (size_t i = 0; i < size && address + i < kCodeMemorySize; ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        auto [it, inserted] = fCodePages.try_emplace(a >> 8);
        // A new page starts erased, so its unwritten bytes still read 0xFF as before.
        if (inserted)
            it->second.fill(0xFF);
        it->second[a & 0xFF] = bytes[i];
    }
}

// ---- run-time settings and inspection ----------------------------------------------------------

void TSimController::SetFaults(const SimFaults& faults)
{
    std::lock_guard<std::mutex> guard(fLock);
    fFaults = faults;
}

SimFaults TSimController::Faults() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fFaults;
}

void TSimController::SetPassword(const std::string& password)
{
    std::lock_guard<std::mutex> guard(fLock);
    fPassword = password;
}

void TSimController::SetPingAnswersHash(bool on)
{
    std::lock_guard<std::mutex> guard(fLock);
    fPingAnswersHash = on;
}

void TSimController::SetStatus(uint8_t sysStatus, uint8_t plcStatus)
{
    std::lock_guard<std::mutex> guard(fLock);
    fSysStatus = sysStatus;
    fPlcStatus = plcStatus;
}

uint8_t TSimController::SysStatus() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fSysStatus;
}

uint8_t TSimController::PlcStatus() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fPlcStatus;
}

void TSimController::NewProgramTransfer()
{
    std::lock_guard<std::mutex> guard(fLock);
    uint8_t header[16];
    for (uint32_t i = 0; i < 16; ++i)
        header[i] = CodeByteLocked(kProgramHeaderAddress + i);
    const uint32_t old = GetLE32(header + 12);
    uint32_t date = DosDateTime(std::time(nullptr));
    if (date == old) // DOS time counts in 2-second steps: a second transfer within them still differs
        date = DosDateTime(FromDosDateTime(old) + 2);
    InstallProgramLocked(date);
}

void TSimController::NewProgramTransfer(const std::string& alcText)
{
    {
        // The lock is released before the call below, which takes the same non-recursive mutex
        // again.
        std::lock_guard<std::mutex> guard(fLock);
        fAlcText = alcText;
    }
    NewProgramTransfer();
}

uint32_t TSimController::TransferDate() const
{
    std::lock_guard<std::mutex> guard(fLock);
    uint8_t b[4];
    for (uint32_t i = 0; i < 4; ++i)
        b[i] = CodeByteLocked(kProgramHeaderAddress + 12 + i);
    return GetLE32(b);
}

std::vector<uint8_t> TSimController::AlcArchive() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fAlcArchive;
}

std::vector<uint8_t> TSimController::ReadDataMemory(uint32_t address, size_t size) const
{
    std::lock_guard<std::mutex> guard(fLock);
    // Reads past the end are clipped, and a start beyond it gives no bytes.
    if (address >= kDataMemorySize)
        return {};
    const size_t end = std::min<size_t>(kDataMemorySize, address + size);
    return std::vector<uint8_t>(fData.begin() + long(address), fData.begin() + long(end));
}

void TSimController::WriteDataMemory(uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> guard(fLock);
    // Bytes past the end of data memory are ignored.
    for (size_t i = 0; i < bytes.size() && address + i < kDataMemorySize; ++i)
        fData[address + i] = bytes[i];
}

std::vector<uint8_t> TSimController::ReadCodeMemory(uint32_t address, size_t size) const
{
    std::lock_guard<std::mutex> guard(fLock);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < size && address + i < kCodeMemorySize; ++i)
        out.push_back(CodeByteLocked(address + static_cast<uint32_t>(i)));
    return out;
}

void TSimController::WriteCodeMemory(uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> guard(fLock);
    WriteCodeLocked(address, bytes.data(), bytes.size());
}

uint64_t TSimController::RequestCount(uint8_t command) const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fRequestCount[command];
}

uint64_t TSimController::TotalRequests() const
{
    std::lock_guard<std::mutex> guard(fLock);
    uint64_t total = 0;
    // Sums the per-command counts, so it covers only requests that passed decoding, addressing and
    // the lost-request fault.
    for (uint64_t n : fRequestCount)
        total += n;
    return total;
}

uint64_t TSimController::RequestsLost() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fRequestsLost;
}

uint64_t TSimController::AnswersSent() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fAnswersSent;
}

uint64_t TSimController::AnswersLost() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fAnswersLost;
}

uint64_t TSimController::StrayAnswers() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fStrayAnswers;
}

uint64_t TSimController::RejectedDatagrams() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fRejected;
}

std::vector<uint8_t> TSimController::LastRequest() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fLastRequest;
}

std::map<size_t, uint64_t> TSimController::MbxFramesPerRequest() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fMbxFramesPerRequest;
}

uint64_t TSimController::LateAnswers() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fLateAnswers;
}

uint64_t TSimController::ForeignAnswers() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fForeignAnswers;
}

void TSimController::ResetCounters()
{
    // The backlog counters live under fBacklogLock and are not reset here.
    std::lock_guard<std::mutex> guard(fLock);
    fRequestCount.fill(0);
    fMbxFramesPerRequest.clear();
    fRequestsLost = fAnswersSent = fAnswersLost = fStrayAnswers = fRejected = fLateAnswers = fForeignAnswers = 0;
    fLastRequest.clear();
}

} // namespace sim
