// A tunnel payload (the CAN frames an MBX_Messages answer carries) into the module side: unpacked
// into frames as the tunnel does, each packed again and queued through a byte FIFO, and the card
// information of an information stream decoded into a module record as the module protocol does.
#include "FuzzInput.h"
#include "modulebus/LumFifoBuffer.h"
#include "modulebus/OBusMBXTunneller.h"
#include "modulebus/uMBXComm.h"
#include "modules/uMBXDevices.h"

#include <cstring>

namespace {

void CheckRoundTrip(const TPCANMsg& Msg)
{
    FUZZ_CHECK(Msg.LEN <= 8);
    uint8_t record[16];
    const int n = PackCANMsg(Msg, record, sizeof(record));
    FUZZ_CHECK(n == 5 + Msg.LEN);
    const std::vector<TPCANMsg> back = UnpackCANMsgs(record, n);
    FUZZ_CHECK(back.size() == 1);
    FUZZ_CHECK(back[0].ID == (Msg.ID & 0x1FFFFFFF) && back[0].LEN == Msg.LEN);
    FUZZ_CHECK(std::memcmp(back[0].DATA, Msg.DATA, Msg.LEN) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    // An answer holds at most this much; a longer input says nothing new.
    if (Size > size_t(obus::AnswerBufferSize))
        return 0;
    const std::vector<TPCANMsg> frames = UnpackCANMsgs(Data, int(Size));
    // Every frame takes at least five bytes of the payload.
    FUZZ_CHECK(frames.size() * 5 <= Size);

    TLumFifoBuffer fifo(256);
    std::vector<uint8_t> info;
    for (const TPCANMsg& msg : frames) {
        CheckRoundTrip(msg);
        FUZZ_CHECK(!CANMsgText(msg).empty());
        uint8_t record[16];
        const int n = PackCANMsg(msg, record, sizeof(record));
        try {
            fifo.WriteBuffer(record, n);
        } catch (const ELumFifoBufferOverflow&) {
            // A full queue refuses the record whole and keeps what it holds.
            FUZZ_CHECK(fifo.FreeSpace() < n);
            fifo.Clear();
        }
        const int32_t code = static_cast<int32_t>(msg.ID) & mbx::CommandMask;
        if (code == mbx::InfoMore || code == mbx::InfoLast) {
            info.insert(info.end(), msg.DATA, msg.DATA + msg.LEN);
            if (info.size() > size_t(mbx::CardInfoSize))
                info.resize(size_t(mbx::CardInfoSize));
        }
        if (code == mbx::InfoLast) {
            TMBXDevice device(static_cast<int32_t>(msg.ID) & mbx::MaxNAD);
            device.LoadFromBytes(info);
            FUZZ_CHECK(size_t(device.Status()) < std::size(MBXStatusText));
            info.clear();
        }
    }
    uint8_t out[256];
    int total = 0;
    while (fifo.DataLength() > 0) {
        const int got = fifo.ReadBuffer(out, 7);
        FUZZ_CHECK(got > 0 && got <= 7);
        total += got;
    }
    FUZZ_CHECK(total <= 256);
    return 0;
}
