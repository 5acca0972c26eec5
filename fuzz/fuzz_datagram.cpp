// Datagrams into the controller communicator's receive path while one of its exchanges waits for
// the answer (a command, or a discovery). Input: a flags byte, then records of sender (1 byte),
// length (1 byte) and bytes. Records before the first sender byte 0xFF arrive after the request
// left and before the wait begins, the others at the wait's first poll. The request itself never
// leaves: the controller port is invalid, so the socket refuses to send it.
#include "FuzzInput.h"
#include "link/uCommunication.h"

#include <string>
#include <vector>

namespace {

struct TDatagram {
    std::string Ip;
    int Port = 0;
    std::vector<uint8_t> Bytes;
};

const char* const kSenderIps[] = {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
const int kSenderPorts[] = {8442, 50000, 8442, 8442};

TCommunicator& Comm()
{
    static TCommunicator* comm = [] {
        auto* c = new TCommunicator();
        c->SetKorvoPort(-1);
        c->SetWaitTime(0);
        c->SetNoRetires(0);
        return c;
    }();
    return *comm;
}

void Deliver(const std::vector<TDatagram>& datagrams)
{
    for (const TDatagram& d : datagrams)
        Comm().HandleDatagram(d.Bytes.data(), d.Bytes.size(), d.Ip, d.Port, "127.0.0.1", 40000);
}

// Every frame handed on is a whole valid frame, and its data is the frame's own payload.
void CheckHandedFrame(const std::string& FrameText, const std::string& Data)
{
    size_t chars = 0;
    FUZZ_CHECK(CheckFrame(FrameText, chars) == TFrameCheck::fcFrame && chars == FrameText.size());
    FUZZ_CHECK(chars >= 32 && Data == FrameText.substr(28, chars - 32));
}

bool RunExchange(int Kind)
{
    TCommunicator& comm = Comm();
    switch (Kind) {
    case 0:
        return comm.Ping();
    case 1: {
        TSysStatus sys;
        TPLCStatus plc;
        return comm.ReadStatus(sys, plc);
    }
    case 2: {
        uint8_t buffer[obus::AnswerBufferSize] = {};
        int size = 0;
        const bool ok = comm.MBX_Messages(size, buffer);
        FUZZ_CHECK(!ok || (size >= 0 && size <= obus::MaxAnswerData - 2));
        return ok;
    }
    default: {
        std::vector<std::string> nads, ips;
        comm.DetectKorvos(&nads, &ips, 0);
        FUZZ_CHECK(nads.size() == ips.size());
        return false;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    TFuzzInput in(Data, Size);
    const uint8_t flags = in.Byte();
    std::vector<TDatagram> beforeWait, duringWait;
    bool during = false;
    while (!in.Empty()) {
        const uint8_t sender = in.Byte();
        if (sender == 0xFF && !during) {
            during = true;
            continue;
        }
        TDatagram d;
        d.Ip = kSenderIps[sender & 3];
        d.Port = kSenderPorts[sender & 3];
        d.Bytes = in.Bytes(in.Byte() | ((sender & 4) ? 0x100u : 0u));
        (during ? duringWait : beforeWait).push_back(std::move(d));
    }

    TCommunicator& comm = Comm();
    comm.SetKorvoNAD((flags & 1) ? 5 : 0);
    comm.SetKorvoIP((flags & 2) ? "127.0.0.2" : "");
    comm.SetKorvoPort(-1);
    comm.SetOnOBusRead([](const std::string&, int, int32_t, int32_t ToNAD, TMessageDirection, TMessageType,
                          const std::string& Frame, const std::string& FrameData) {
        FUZZ_CHECK(ToNAD == obus::PCNAD || ToNAD == obus::AllControllersNAD);
        CheckHandedFrame(Frame, FrameData);
    });
    comm.SetOnSend([&] { Deliver(beforeWait); });
    bool polled = false;
    comm.SetOnProgress([&](uint32_t, uint32_t, bool&) {
        if (!polled)
            Deliver(duringWait);
        polled = true;
    });

    if (RunExchange((flags >> 2) & 3)) {
        // Success needs an acknowledgement that is a whole frame of its own.
        FUZZ_CHECK(comm.ResponseErrorCode() == TMessageDirection::md_ACK);
        CheckHandedFrame(comm.LastAnswer(), comm.LastData());
    }
    comm.SetOnSend(nullptr);
    comm.SetOnProgress(nullptr);
    comm.SetOnOBusRead(nullptr);
    return 0;
}
