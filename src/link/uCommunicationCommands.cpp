// The controller command set: single commands, block transfers and the allocation file lookup.
#include "link/uCommunication.h"

#include "platform/Platform.h"

#include <algorithm>
#include <cstring>

namespace {

// Little-endian readers: the low byte comes first, so the bytes 0x34 0x12 read as 0x1234, and the
// signed forms reinterpret the same bits, so 0xFF 0xFF gives -1 from I16.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
int16_t I16(const uint8_t* p) { return static_cast<int16_t>(U16(p)); }
uint32_t U32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
int32_t I32(const uint8_t* p) { return static_cast<int32_t>(U32(p)); }

// Appends v low byte first, the order the readers above expect, so 0x1234 becomes 0x34 0x12.
void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

} // namespace

// Reads 16 bytes at fixed offsets; ReadLoaderHeader checks the answer against TLoaderHeader::Size
// before calling.
TLoaderHeader TLoaderHeader::Decode(const uint8_t* p)
{
    TLoaderHeader h;
    h.version_major = U16(p);
    h.version_minor = U16(p + 2);
    h.vcp_model = U16(p + 4);
    h.dummy1 = U16(p + 6);
    h.build_date = I32(p + 8);
    h.serial = I32(p + 12);
    return h;
}

// Fields sit packed at their byte offsets, and the 32-bit NAD_Alias starts at 26, not on a 4-byte
// boundary. Each field is therefore read on its own rather than by copying a struct, and 46 bytes
// are read in all.
TKernelHeader TKernelHeader::Decode(const uint8_t* p)
{
    TKernelHeader h;
    h.version_major = U16(p);
    h.version_minor = U16(p + 2);
    h.magic = U16(p + 4);
    h.crc = U16(p + 6);
    h.build_date = I32(p + 8);
    h.transfer_date = I32(p + 12);
    h.model = U16(p + 16);
    h.kernel_size = U16(p + 18);
    h.release_num = U16(p + 20);
    h.MBX_speed = I16(p + 22);
    h.dummy = U16(p + 24);
    h.NAD_Alias = U32(p + 26);
    h.ip_address = U32(p + 30);
    h.subnet_mask = U32(p + 34);
    h.gateway = U32(p + 38);
    h.dns_server = U32(p + 42);
    return h;
}

// Reads the first 16 bytes of a code header; TCodeHeader::Decode reuses it for its own first part.
TCodeHeaderShort TCodeHeaderShort::Decode(const uint8_t* p)
{
    TCodeHeaderShort h;
    h.empty = U16(p);
    h.magic = U16(p + 2);
    h.crc = U16(p + 4);
    h.code_crc = U16(p + 6);
    h.alloc_crc = U16(p + 8);
    h.retentive_crc = U16(p + 10);
    h.transfer_date = I32(p + 12);
    return h;
}

// Reads 114 bytes: the short header's 16, then the rest at their packed offsets, with dummy_2
// taken as 8 raw bytes.
TCodeHeader TCodeHeader::Decode(const uint8_t* p)
{
    TCodeHeader h;
    const TCodeHeaderShort s = TCodeHeaderShort::Decode(p); // the long form starts with the short one
    h.empty = s.empty;
    h.magic = s.magic;
    h.crc = s.crc;
    h.code_crc = s.code_crc;
    h.alloc_crc = s.alloc_crc;
    h.retentive_crc = s.retentive_crc;
    h.transfer_date = s.transfer_date;
    h.total_size = U16(p + 16);
    h.tasks_count = I16(p + 18);
    h.slot_count = I16(p + 20);
    h.socket_count = I16(p + 22);
    h.dummy_0 = I16(p + 24);
    h.dummy_1 = I16(p + 26);
    h.eth_sock_start = I16(p + 28);
    h.eth_sock_count = I16(p + 30);
    std::memcpy(h.dummy_2, p + 32, 8);
    h.preset_varlist = U16(p + 40);
    h.preset_data = U16(p + 42);
    h.retset_varlist = U16(p + 44);
    h.retset_data = U16(p + 46);
    h.perset_varlist = U16(p + 48);
    h.perset_data = U16(p + 50);
    h.mask_addr = I16(p + 52);
    h.mask_count = I16(p + 54);
    h.scan_overrun = I16(p + 56);
    h.dac_refresh = I16(p + 58);
    h.com2_mode = I16(p + 60);
    h.hsc_mode = I16(p + 62);
    h.file_adr = I32(p + 64);
    h.file_count = U16(p + 68);
    h.com1_mode = U16(p + 70);
    h.com1_baudrate = U16(p + 72);
    h.com1_data = U16(p + 74);
    h.com2_baudrate = U16(p + 76);
    h.com2_data = U16(p + 78);
    h.mb_device = U16(p + 80);
    h.mb_delay = U16(p + 82);
    h.mb_registers = U16(p + 84);
    h.mb_model = U16(p + 86);
    h.plc_coil_adr = U16(p + 88);
    h.plc_reg_adr = U16(p + 90);
    h.mb_coil_adr = U16(p + 92);
    h.mb_reg_adr = U16(p + 94);
    h.eth_modbus = U16(p + 96);
    h.push_event = U16(p + 98);
    h.push_server_ip = I32(p + 100);
    h.push_server_port = U16(p + 104);
    h.push_domain_adr = U16(p + 106);
    h.push_domain_size = U16(p + 108);
    h.password_level = U16(p + 110);
    h.password_hash = U16(p + 112);
    return h;
}

// Reads a 46-byte directory entry; name is 32 raw bytes copied as they are, and its length is kept
// separately in name_length.
TFileDirEntry TFileDirEntry::Decode(const uint8_t* p)
{
    TFileDirEntry e;
    std::memcpy(e.name, p, 32);
    e.name_length = U16(p + 32);
    e.address = U32(p + 34);
    e.size = I32(p + 38);
    e.unused = U32(p + 42);
    return e;
}

// Copies the arguments to the start of Frame, then BuildFrame wraps them in place as a command
// request from the PC's NAD to the controller's, carrying fPasswordCRC. len starts as the argument
// count, and Size is taken from it afterwards. Returns false for a negative count, a count above
// obus::MaxRequestArgs, or when BuildFrame fails.
bool TCommunicator::BuildRequest(uint8_t Code, const uint8_t* Args, int ArgCount, uint8_t* Frame, int& Size)
{
    if (ArgCount < 0 || ArgCount > obus::MaxRequestArgs)
        return false;
    if (ArgCount > 0)
        std::memcpy(Frame, Args, static_cast<size_t>(ArgCount));
    uint16_t len = static_cast<uint16_t>(ArgCount);
    if (!BuildFrame(obus::PCNAD, KorvoNAD(), Code, TMessageDirection::md_REQ, TMessageType::mt_COMMAND, Frame, len,
                    fPasswordCRC))
        return false;
    Size = len;
    return true;
}

// Sends one command and waits for its answer through Exchange; Answer may be null when only
// success matters.
bool TCommunicator::Command(uint8_t Code, const uint8_t* Args, int ArgCount, uint8_t* Answer, int* AnswerCount,
                            int AnswerCapacity)
{
    uint8_t frame[obus::MaxRequestFrame];
    int len = 0;
    // A begun poll is finished before this request is built: it may change what the request says.
    SettleBegun();
    if (!BuildRequest(Code, Args, ArgCount, frame, len))
        return false;
    // fCurrentCommand holds the code only while Exchange runs and is -1 otherwise, including after
    // a failed exchange.
    fCurrentCommand = Code;
    const bool ok = Exchange(frame, len);
    fCurrentCommand = -1;
    if (!ok)
        return false;
    if (Answer) {
        int count = 0;
        // The answer arrives as hex text in fAnswer.Data; HexToBytes turns it into at most
        // AnswerCapacity - 1 bytes, and count receives how many were written.
        HexToBytes(fAnswer.Data, Answer, AnswerCapacity - 1, count);
        if (AnswerCount)
            *AnswerCount = count;
    }
    return true;
}

// Commands with no arguments, sent by code through SendCommand.
bool TCommunicator::StartLoader() { return SendCommand(0); }
bool TCommunicator::StartKernel() { return SendCommand(1); }
bool TCommunicator::DataInit() { return SendCommand(48); }
bool TCommunicator::StartPLC() { return SendCommand(64); }
bool TCommunicator::StopPLC() { return SendCommand(65); }

bool TCommunicator::FlashInit(uint8_t sector_flags, uint8_t clear_plc_var)
{
    const uint8_t args[2] = {sector_flags, clear_plc_var};
    // The wait time is raised to 10000 for this one command and restored afterwards, whether or
    // not the command succeeded, so later commands keep the usual wait.
    const int saved = fWaitTime;
    fWaitTime = 10000; // erasing flash takes the controller a while
    const bool ok = Command(32, args, 2);
    fWaitTime = saved;
    return ok;
}

// Command 17 answers with two bytes, and each is taken only when it fits its enum: at most 2 for
// the system, at most 5 for the PLC. An out-of-range byte leaves that output unchanged and makes
// the result false, while the other output may still be set. Example: an answer of 1, 7 sets
// sys_status and returns false.
bool TCommunicator::ReadStatus(TSysStatus& sys_status, TPLCStatus& plc_status)
{
    uint8_t answer[obus::AnswerBufferSize];
    int count = 0;
    if (!Command(17, nullptr, 0, answer, &count) || count < 2)
        return false;
    bool ok = true;
    if (answer[0] <= 2)
        sys_status = static_cast<TSysStatus>(answer[0]);
    else
        ok = false;
    if (answer[1] <= 5)
        plc_status = static_cast<TPLCStatus>(answer[1]);
    else
        ok = false;
    return ok;
}

// Fails when command 18 answers with fewer than TLoaderHeader::Size bytes; extra bytes are
// ignored.
bool TCommunicator::ReadLoaderHeader(TLoaderHeader& loaderHeader)
{
    uint8_t answer[obus::AnswerBufferSize];
    int count = 0;
    if (!Command(18, nullptr, 0, answer, &count) || count < TLoaderHeader::Size)
        return false;
    loaderHeader = TLoaderHeader::Decode(answer);
    return true;
}

bool TCommunicator::ReadKernelHeader(TKernelHeader& kernelHeader)
{
    uint8_t answer[obus::AnswerBufferSize];
    int count = 0;
    if (!Command(19, nullptr, 0, answer, &count) || count < TKernelHeader::Size)
        return false;
    kernelHeader = TKernelHeader::Decode(answer);
    return true;
}

// The arguments are the segment number and the block size as little-endian words, 4 bytes in all.
// The decoded answer is written straight into data, and success also needs at least Block_size
// bytes back.
bool TCommunicator::ReadCode(uint16_t Seg_num, uint16_t Block_size, uint8_t* data)
{
    std::vector<uint8_t> args;
    Put16(args, Seg_num);
    Put16(args, Block_size);
    int count = 0;
    return Command(33, args.data(), 4, data, &count) && count >= Block_size;
}

// The request is the same 4-byte segment and size header followed by Block_size bytes of data;
// nothing is read back.
bool TCommunicator::WriteCode(uint16_t Seg_num, uint16_t Block_size, const uint8_t* data)
{
    std::vector<uint8_t> args;
    Put16(args, Seg_num);
    Put16(args, Block_size);
    args.insert(args.end(), data, data + Block_size);
    return Command(34, args.data(), static_cast<int>(args.size()));
}

// Same shape as ReadCode but with command 49, and the first word is a data address instead of a
// segment number.
bool TCommunicator::ReadData(uint16_t Block_addr, uint16_t Block_size, uint8_t* data)
{
    std::vector<uint8_t> args;
    Put16(args, Block_addr);
    Put16(args, Block_size);
    int count = 0;
    return Command(49, args.data(), 4, data, &count) && count >= Block_size;
}

// Data counterpart of WriteCode, using command 50.
bool TCommunicator::WriteData(uint16_t Block_addr, uint16_t Block_size, const uint8_t* data)
{
    std::vector<uint8_t> args;
    Put16(args, Block_addr);
    Put16(args, Block_size);
    args.insert(args.end(), data, data + Block_size);
    return Command(50, args.data(), static_cast<int>(args.size()));
}

namespace {
// Builds the header shared by the random-access commands: the counts of 1-, 2- and 4-byte
// variables, then c1 + c2 + c4 addresses, all as little-endian words. Addresses past that total
// are ignored. Example: c1 = 2, c2 = 1, c4 = 0 with three addresses gives 6 + 6 = 12 bytes, and
// the values take 2 + 2 = 4 bytes. Fails on a negative count, on too few addresses, or on a total
// above 0xFFFF.
bool RandomArgs(int c1, int c2, int c4, const std::vector<uint16_t>& addresses, std::vector<uint8_t>& args)
{
    if (c1 < 0 || c2 < 0 || c4 < 0 || c1 + c2 + c4 > static_cast<int>(addresses.size()) || c1 + c2 + c4 > 0xFFFF)
        return false;
    Put16(args, static_cast<uint16_t>(c1));
    Put16(args, static_cast<uint16_t>(c2));
    Put16(args, static_cast<uint16_t>(c4));
    for (int i = 0; i < c1 + c2 + c4; ++i)
        Put16(args, addresses[static_cast<size_t>(i)]);
    return true;
}
} // namespace

// The answer must carry at least one byte per 1-byte variable, two per 2-byte and four per 4-byte
// variable; these bytes land in data.
bool TCommunicator::ReadRandom(int VarCount1, int VarCount2, int VarCount4, const std::vector<uint16_t>& Addresses,
                               uint8_t* data)
{
    std::vector<uint8_t> args;
    // The size limit is checked only after RandomArgs has built the request, so an address list
    // that is too long fails here before anything is sent.
    if (!RandomArgs(VarCount1, VarCount2, VarCount4, Addresses, args) || args.size() > obus::MaxRequestArgs)
        return false;
    int count = 0;
    return Command(51, args.data(), static_cast<int>(args.size()), data, &count) &&
           count >= VarCount1 + 2 * VarCount2 + 4 * VarCount4;
}

bool TCommunicator::WriteRandom(int VarCount1, int VarCount2, int VarCount4, const std::vector<uint16_t>& Addresses,
                                const uint8_t* data)
{
    std::vector<uint8_t> args;
    if (!RandomArgs(VarCount1, VarCount2, VarCount4, Addresses, args))
        return false;
    // The values follow the addresses, taken from data in the same order and with the same sizes,
    // and the limit is checked only once they are appended.
    const int valueBytes = VarCount1 + 2 * VarCount2 + 4 * VarCount4;
    args.insert(args.end(), data, data + valueBytes);
    if (args.size() > obus::MaxRequestArgs)
        return false;
    return Command(52, args.data(), static_cast<int>(args.size()));
}

namespace {

// Command code shared by the blocking MBX_Messages and the Begin/Finish pair.
constexpr uint8_t kMBXMessages = 128;

// Request payload: the length as a little-endian word, then that many bytes of data.
std::vector<uint8_t> MBXArgs(int Block_size, const uint8_t* data)
{
    std::vector<uint8_t> args;
    Put16(args, static_cast<uint16_t>(Block_size));
    args.insert(args.end(), data, data + Block_size);
    return args;
}

// The answer's payload (a length, then that many bytes) into data.
bool TakeMBXAnswer(const uint8_t* answer, int count, int& Block_size, uint8_t* data)
{
    // A length word on its own (count 2) also counts as failure. Block_size is set from the
    // answer's length before the size check, so it changes even when false is returned. Example:
    // count 10 with a length of 8 copies 8 bytes.
    if (count <= 2)
        return false;
    const int s = U16(answer);
    Block_size = s;
    if (count < s + 2)
        return false;
    std::memcpy(data, answer + 2, static_cast<size_t>(s));
    return true;
}

} // namespace

// Block_size and data serve both ways: they carry the outgoing message and then receive the
// answer's length and bytes, so data also receives the reply. The limit keeps the 2-byte length
// plus the payload within obus::MaxRequestArgs.
bool TCommunicator::MBX_Messages(int& Block_size, uint8_t* data)
{
    if (Block_size < 0 || Block_size > obus::MaxRequestArgs - 2)
        return false;
    const std::vector<uint8_t> args = MBXArgs(Block_size, data);
    uint8_t answer[obus::AnswerBufferSize];
    int count = 0;
    return Command(kMBXMessages, args.data(), static_cast<int>(args.size()), answer, &count) &&
           TakeMBXAnswer(answer, count, Block_size, data);
}

// Starts the same exchange without waiting for the answer. Any earlier begun poll is settled
// first, and the frame is kept in fBegun with the tick it was sent at. SendAttempt sends it once,
// with 0 as its last argument, and FinishMBX_Messages later collects the answer. If the frame
// cannot be built, fBegun stays reset and inactive.
bool TCommunicator::BeginMBX_Messages(int Block_size, const uint8_t* data)
{
    if (Block_size < 0 || Block_size > obus::MaxRequestArgs - 2)
        return false;
    SettleBegun();
    fBegun = TBegun{};
    const std::vector<uint8_t> args = MBXArgs(Block_size, data);
    if (!BuildRequest(kMBXMessages, args.data(), static_cast<int>(args.size()), fBegun.Frame, fBegun.Size))
        return false;
    fCurrentCommand = kMBXMessages;
    fBegun.Active = true;
    fBegun.SentAt = platform::TickCount();
    SendAttempt(fBegun.Frame, fBegun.Size, 0);
    return true;
}

bool TCommunicator::FinishMBX_Messages(int& Block_size, uint8_t* data)
{
    if (!fBegun.Active)
        return false;
    SettleBegun();
    fBegun.Active = false;
    if (!fBegun.Ok)
        return false;
    uint8_t answer[obus::AnswerBufferSize];
    int count = 0;
    HexToBytes(fBegun.Data, answer, obus::AnswerBufferSize - 1, count);
    return TakeMBXAnswer(answer, count, Block_size, data);
}

// Command 16 answers either with a 2-byte CRC or with nothing, which is reported as a CRC of 0;
// any other length fails.
bool TCommunicator::GetKorvoPasswordCRC(uint16_t& CRC)
{
    uint8_t answer[obus::AnswerBufferSize];
    int count = 0;
    if (!Command(16, nullptr, 0, answer, &count))
        return false;
    if (count == 2) {
        CRC = U16(answer);
        return true;
    }
    if (count == 0) {
        CRC = 0;
        return true;
    }
    return false;
}

// Tries ReadStatus up to fNoRetries + 1 times; the first read that succeeds decides, and only
// kernel mode with the PLC running gives true.
bool TCommunicator::CheckIfKorvoIsRunning()
{
    TSysStatus sys = TSysStatus::ssNone;
    TPLCStatus plc = TPLCStatus::psNone;
    for (int i = 0; i <= fNoRetries; ++i)
        if (ReadStatus(sys, plc))
            return sys == TSysStatus::ssKernel && plc == TPLCStatus::psRun;
    return false;
}

// Reads any byte range of code memory through 256-byte segments, starting at segment Address / 256
// and skipping the bytes before Address in the first segment. Example: Address 300, size 600 gives
// first 1, last 3, count 3, skip 44. Segment 1 yields 256 - 44 = 212 bytes, segment 2 yields 256,
// and the last reads 900 - 768 = 132, making 600. The stream is cleared first, so a failure leaves
// it empty or partly filled.
bool TCommunicator::ReadCodeToStream(int Address, int size, TMemoryStream* DataStream)
{
    if (!DataStream)
        return false;
    DataStream->Clear();
    if (Address < 0 || size < 0 || size > MaxReadSize || static_cast<int64_t>(Address) + size > 0xFFFFFFFFLL)
        return false;
    const int64_t first = Address / 256;
    const int64_t last = (static_cast<int64_t>(Address) + size) / 256;
    const int64_t count = last - first + 1;
    const int skip = Address % 256;
    bool ok = true, cancel = false;
    uint8_t buffer[obus::AnswerBufferSize];
    for (int64_t i = 0; ok && i < count && !cancel; ++i) {
        // A range that ends exactly on a segment boundary makes the last block 0 bytes. Address 0,
        // size 256 gives count 2 and a final blockSize of 0, which is passed over without a
        // request. With a single block, that block also covers the skipped bytes: Address 10, size
        // 20 reads 30 bytes and keeps the last 20.
        const int64_t blockSize = i < count - 1 ? 256 : static_cast<int64_t>(Address) + size - 256 * last;
        std::memset(buffer, 0, sizeof(buffer));
        if (blockSize > 0)
            ok = ReadCode(static_cast<uint16_t>(first + i), static_cast<uint16_t>(blockSize), buffer);
        else
            ok = blockSize == 0;
        if (!ok)
            break;
        if (i == 0)
            DataStream->Write(buffer + skip, static_cast<size_t>(std::max<int64_t>(0, blockSize - skip)));
        else
            DataStream->Write(buffer, static_cast<size_t>(blockSize));
        // Progress counts the blocks done out of count; the callback can set cancel, which stops
        // the loop and makes the result false.
        DoProgress(static_cast<uint32_t>(i + 1), static_cast<uint32_t>(count), static_cast<uint32_t>(size), cancel);
    }
    // The stream is rewound only on success, so callers read it from the start.
    if (ok && !cancel)
        DataStream->Rewind();
    return ok && !cancel;
}

// The low byte of Address is dropped, so writing always begins at the start of segment Address /
// 256. The stream goes out in 256-byte blocks with a shorter last one, so 600 bytes are sent as
// 256, 256 and 88. An empty stream sends nothing and returns true.
bool TCommunicator::SendCodeStream(uint32_t Address, TMemoryStream* DataStream)
{
    if (!DataStream)
        return false;
    const uint32_t first = Address >> 8;
    const size_t total = DataStream->Size();
    const uint32_t count = static_cast<uint32_t>((total + 255) / 256);
    bool ok = true, cancel = false;
    for (uint32_t i = 0; ok && i < count && !cancel; ++i) {
        const size_t offset = static_cast<size_t>(i) * 256;
        const uint16_t blockSize = static_cast<uint16_t>(std::min<size_t>(256, total - offset));
        ok = WriteCode(static_cast<uint16_t>(first + i), blockSize, DataStream->Memory() + offset);
        // After a failed block, progress reports only the blocks that got through.
        DoProgress(ok ? i + 1 : i, count, static_cast<uint32_t>(total), cancel);
    }
    return ok && !cancel;
}

// Data memory is read in 100-byte requests at Address, Address + 100 and so on, with a shorter
// last one: size 250 reads 100, 100 and 50. Size 0 sends nothing and returns true with an empty
// stream.
bool TCommunicator::ReadDataToStream(int Address, int size, TMemoryStream* DataStream)
{
    if (!DataStream)
        return false;
    DataStream->Clear();
    if (size < 0 || size > MaxReadSize)
        return false;
    const int count = (size + 99) / 100;
    bool ok = true, cancel = false;
    uint8_t buffer[obus::AnswerBufferSize];
    for (int i = 0; ok && i < count && !cancel; ++i) {
        const int blockSize = i < count - 1 ? 100 : size - 100 * (count - 1);
        std::memset(buffer, 0, sizeof(buffer));
        ok = ReadData(static_cast<uint16_t>(Address + 100 * i), static_cast<uint16_t>(blockSize), buffer);
        if (!ok)
            break;
        DataStream->Write(buffer, static_cast<size_t>(blockSize));
        DoProgress(static_cast<uint32_t>(i + 1), static_cast<uint32_t>(count), static_cast<uint32_t>(size), cancel);
    }
    if (ok && !cancel)
        DataStream->Rewind();
    return ok && !cancel;
}

// Unlike ReadDataToStream, writes go out in 256-byte blocks at Address + 256 * i.
bool TCommunicator::SendDataStream(uint32_t Address, TMemoryStream* DataStream)
{
    if (!DataStream)
        return false;
    const size_t total = DataStream->Size();
    const uint32_t count = static_cast<uint32_t>((total + 255) / 256);
    bool ok = true, cancel = false;
    for (uint32_t i = 0; ok && i < count && !cancel; ++i) {
        const size_t offset = static_cast<size_t>(i) * 256;
        const uint16_t blockSize = static_cast<uint16_t>(std::min<size_t>(256, total - offset));
        ok = WriteData(static_cast<uint16_t>(Address + 256 * i), blockSize, DataStream->Memory() + offset);
        DoProgress(ok ? i + 1 : i, count, static_cast<uint32_t>(total), cancel);
    }
    return ok && !cancel;
}

// The code header is read from code address 0x20000 through ReadCodeToStream and must come back
// whole before it is decoded.
bool TCommunicator::ReadCodeHeader(TCodeHeader& CodeHead)
{
    TMemoryStream stream;
    if (!ReadCodeToStream(0x20000, TCodeHeader::Size, &stream) || stream.Size() < TCodeHeader::Size)
        return false;
    CodeHead = TCodeHeader::Decode(stream.Memory());
    return true;
}

bool TCommunicator::ReadCodeHeaderShort(TCodeHeaderShort& CodeHead)
{
    TMemoryStream stream;
    if (!ReadCodeToStream(0x20000, TCodeHeaderShort::Size, &stream) || stream.Size() < TCodeHeaderShort::Size)
        return false;
    CodeHead = TCodeHeaderShort::Decode(stream.Memory());
    return true;
}

namespace {
// Value the magic field must hold, together with empty == 0, for the header checks below to pass.
constexpr uint16_t kProgramMagic = 31415;
}

// Makes up to five attempts to read the short header; the first one that succeeds decides.
bool TCommunicator::CheckCode()
{
    TCodeHeaderShort head;
    for (int i = 0; i < 5; ++i)
        if (ReadCodeHeaderShort(head))
            return head.empty == 0 && head.magic == kProgramMagic;
    return false;
}

// The first successful read compares the header's transfer date with fTransferDate and then stores
// the new date. So after a change, one call returns false and the next returns true. A header
// without a valid program returns false and leaves fTransferDate as it was.
bool TCommunicator::CheckDateNotChanged()
{
    TCodeHeaderShort head;
    for (int i = 0; i < 5; ++i) {
        if (!ReadCodeHeaderShort(head))
            continue;
        if (head.empty != 0 || head.magic != kProgramMagic)
            return false;
        const bool same = head.transfer_date == fTransferDate;
        fTransferDate = head.transfer_date;
        return same;
    }
    return false;
}

// Reads the bytes of the first valid directory entry named "alc.zip" into a new stream. AlcStream
// is reset first and is created only when a matching entry is found, so it stays null when there
// is none. Later entries are not tried once a match is found.
bool TCommunicator::ReadAlc(std::unique_ptr<TMemoryStream>& AlcStream)
{
    AlcStream.reset();
    TCodeHeader head;
    if (!ReadCodeHeader(head))
        return false;
    if (head.empty != 0 || head.magic != kProgramMagic || head.file_count == 0)
        return false;
    fTransferDate = head.transfer_date;
    TMemoryStream dir;
    // The directory holds file_count packed entries of TFileDirEntry::Size bytes at file_adr, and
    // it must come back in full.
    if (!ReadCodeToStream(head.file_adr, head.file_count * TFileDirEntry::Size, &dir) ||
        dir.Size() < static_cast<size_t>(head.file_count) * TFileDirEntry::Size)
        return false;
    for (int i = 0; i < head.file_count; ++i) {
        const TFileDirEntry entry = TFileDirEntry::Decode(dir.Memory() + i * TFileDirEntry::Size);
        if (!entry.Valid() || entry.Name() != "alc.zip")
            continue;
        AlcStream = std::make_unique<TMemoryStream>();
        // The address must fit in int for ReadCodeToStream, which checks entry.size against
        // negative values and MaxReadSize.
        if (entry.address > 0x7FFFFFFFu)
            return false;
        return ReadCodeToStream(static_cast<int>(entry.address), entry.size, AlcStream.get());
    }
    return false;
}
