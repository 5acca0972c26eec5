// The command set on the wire: request bytes, answer decoding, block transfers, cancel and the
// allocation file lookup, against a scripted peer that serves a code and a data memory.
#include "FakePeer.h"
#include "TestSupport.h"
#include "link/uCommunication.h"

#include <map>
#include <mutex>

using namespace testsupport;

namespace {

// A peer with memories, answering the block commands; a handler can override any answer.
// The peer's state is shared by its listener thread (the handler) and the test: every access
// holds the peer's lock (the handler runs under it; the test goes through With or PutCode).
struct MemoryPeer {
    // Guards code, data, overrideAnswer and answersLeft. The listener's handler holds it while it
    // answers, and the test takes it through With or PutCode, so neither thread sees the other's
    // half-done change.
    std::mutex lock;
    // Sparse code memory keyed by byte address: a byte never written reads back as 0 (see the read
    // case), so tests store only the bytes they check.
    std::map<uint32_t, uint8_t> code;
    // Data memory of 64 KiB; every access masks the address with 0xFFFF, so a block running past
    // 0xFFFF continues at 0.
    std::vector<uint8_t> data = std::vector<uint8_t>(65536, 0);
    // When set and returning a payload, that payload is the answer to any request, in place of the
    // memories'; returning nullopt falls through to them.
    std::function<std::optional<std::vector<uint8_t>>(const PeerRequest&)> overrideAnswer;
    int answersLeft = -1; // after this many answers the peer goes silent (-1: never)
    // Last, so that it goes first: its listener stops before the state it serves from goes away.
    FakePeer peer{"127.0.0.2", 8442, 5};

    // The handler is installed before the listener starts, so the first request already finds it.
    bool Start()
    {
        // Returns the datagrams to send back; an empty list leaves the request unanswered.
        peer.OnRequest = [this](const PeerRequest& r) -> std::vector<std::vector<uint8_t>> {
            std::lock_guard<std::mutex> guard(lock);
            // The countdown also covers overridden answers. With answersLeft = 3, requests one to
            // three are answered and every later one meets silence.
            if (answersLeft == 0)
                return {};
            if (answersLeft > 0)
                --answersLeft;
            if (overrideAnswer)
                if (auto a = overrideAnswer(r))
                    return {AnswerFrame(5, 1, 1, *a)};
            // Reads a little-endian 16-bit argument. For args 00 02 72 00, u16(0) = 0x0200 and
            // u16(2) = 0x0072 = 114.
            auto u16 = [&](int at) { return uint16_t(r.args[at] | r.args[at + 1] << 8); };
            std::vector<uint8_t> out;
            switch (r.command) {
            // Code read: u16(0) counts 256-byte segments, so segment 0x0200 starts at byte
            // 0x20000, and u16(2) bytes are returned from there.
            case 33:
                for (uint32_t i = 0; i < u16(2); ++i)
                    out.push_back(code.count(u16(0) * 256u + i) ? code[u16(0) * 256u + i] : 0);
                break;
            // Code write: the payload follows the two 16-bit arguments, from args[4] on.
            case 34:
                for (uint32_t i = 0; i < u16(2); ++i)
                    code[u16(0) * 256u + i] = r.args[4 + i];
                break;
            // Data read: here u16(0) is a byte address, not a segment.
            case 49:
                for (uint32_t i = 0; i < u16(2); ++i)
                    out.push_back(data[(u16(0) + i) & 0xFFFF]);
                break;
            case 50:
                for (uint32_t i = 0; i < u16(2); ++i)
                    data[(u16(0) + i) & 0xFFFF] = r.args[4 + i];
                break;
            // Any other command is acknowledged with an empty payload.
            default:
                break;
            }
            return {AnswerFrame(5, 1, 1, out)};
        };
        return peer.Start();
    }
    // Runs f under the peer's lock and returns its result, so the test can read or change the
    // memories while the listener serves.
    template <typename F>
    auto With(F f)
    {
        std::lock_guard<std::mutex> guard(lock);
        return f();
    }
    void PutCode(uint32_t at, const std::vector<uint8_t>& bytes)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = 0; i < bytes.size(); ++i)
            code[at + uint32_t(i)] = bytes[i];
    }
};

// Returns nullptr when Open fails. NAD and IP match MemoryPeer's FakePeer, and zero retries makes
// each exchange send exactly one request, so the tests can count requests.
std::unique_ptr<TCommunicator> OpenComm()
{
    auto comm = std::make_unique<TCommunicator>();
    if (!comm->Open(""))
        return nullptr;
    comm->SetKorvoNAD(5);
    comm->SetKorvoIP("127.0.0.2");
    comm->SetWaitTime(1000); // generous: sanitizer builds run several times slower
    comm->SetNoRetires(0);
    return comm;
}

std::string ArgsHex(const PeerRequest& r) { return Hex(r.args); }


} // namespace

class TestCommands : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { REQUIRE_PRIVATE_NETWORK(); }

    // A read aligned to a segment takes one request: 114 bytes at 0x20000 send 00027200, which is
    // segment 0x0200 and count 114.
    void codeReadsBySegment()
    {
        MemoryPeer mp;
        QVERIFY(mp.Start());
        auto comm = OpenComm();
        QVERIFY(comm);
        TMemoryStream s;
        QVERIFY(comm->ReadCodeToStream(0x20000, 114, &s));
        auto reqs = mp.peer.Requests();
        QCOMPARE(int(reqs.size()), 1);
        QCOMPARE(int(reqs[0].command), 33);
        QCOMPARE(ArgsHex(reqs[0]), std::string("00027200"));
        QCOMPARE(int(s.Size()), 114);

        mp.peer.ClearRequests();
        mp.With([&] {
            for (int i = 0; i < 0x300; ++i)
                mp.code[uint32_t(i)] = uint8_t(i * 7);
        });
        // 0x1F0..0x20F crosses a segment border, so it needs two requests. The first asks for
        // segment 1 (0x100) with count 256, through 0x1FF; the second asks for segment 2 with
        // count 16. The stream held 114 bytes before, but ends with exactly these 32 bytes and
        // position 0.
        QVERIFY(comm->ReadCodeToStream(0x1F0, 0x20, &s));
        reqs = mp.peer.Requests();
        QCOMPARE(int(reqs.size()), 2);
        QCOMPARE(ArgsHex(reqs[0]), std::string("01000001"));
        QCOMPARE(ArgsHex(reqs[1]), std::string("02001000"));
        QCOMPARE(int(s.Size()), 32);
        QCOMPARE(int(s.Position()), 0);
        for (int i = 0; i < 32; ++i)
            QCOMPARE(s.Memory()[i], uint8_t((0x1F0 + i) * 7));
    }

    // Data reads go out in blocks of 100. For 250 bytes at 0x1000: 0x1000 count 100, 0x1064 count
    // 100, 0x10C8 count 50. For size 0 no request is sent.
    void dataReadsInBlocksOf100_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QStringList>("args");
        QTest::newRow("100") << 100 << QStringList{"00106400"};
        QTest::newRow("250") << 250 << QStringList{"00106400", "64106400", "C8103200"};
        QTest::newRow("0") << 0 << QStringList{};
    }
    void dataReadsInBlocksOf100()
    {
        QFETCH(int, size);
        QFETCH(QStringList, args);
        MemoryPeer mp;
        QVERIFY(mp.Start());
        auto comm = OpenComm();
        QVERIFY(comm);
        TMemoryStream s;
        QVERIFY(comm->ReadDataToStream(0x1000, size, &s));
        QStringList sent;
        for (const auto& r : mp.peer.Requests())
            sent << QString::fromStdString(ArgsHex(r));
        QCOMPARE(sent, args);
        QCOMPARE(int(s.Size()), size);
    }

    void blockWrites()
    {
        MemoryPeer mp;
        QVERIFY(mp.Start());
        auto comm = OpenComm();
        QVERIFY(comm);
        std::vector<uint8_t> bytes(600);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i ^ 0x5C);
        TMemoryStream s(bytes);
        s.SetPosition(300); // the transfer takes the whole stream, whatever its position
        // 600 bytes go as 256 + 256 + 88 (0x58) in segments 0x12, 0x13 and 0x14, so the peer
        // stores them from 0x1200 on, as the byte checks below show.
        QVERIFY(comm->SendCodeStream(0x1234, &s));
        auto reqs = mp.peer.Requests();
        QCOMPARE(int(reqs.size()), 3);
        QCOMPARE(Hex({reqs[0].args.begin(), reqs[0].args.begin() + 4}), std::string("12000001"));
        QCOMPARE(Hex({reqs[1].args.begin(), reqs[1].args.begin() + 4}), std::string("13000001"));
        QCOMPARE(Hex({reqs[2].args.begin(), reqs[2].args.begin() + 4}), std::string("14005800"));
        for (size_t i = 0; i < bytes.size(); ++i)
            QCOMPARE(mp.With([&] { return mp.code[0x1200 + uint32_t(i)]; }), bytes[i]);

        mp.peer.ClearRequests();
        // Data writes go in blocks of 256 too: 0xFF00, then 0xFF00 + 256 wraps to 0x0000, then
        // 0x0100 for the last 88 bytes.
        QVERIFY(comm->SendDataStream(0xFF00, &s));
        reqs = mp.peer.Requests();
        QCOMPARE(int(reqs.size()), 3);
        QCOMPARE(Hex({reqs[0].args.begin(), reqs[0].args.begin() + 2}), std::string("00FF"));
        QCOMPARE(Hex({reqs[1].args.begin(), reqs[1].args.begin() + 2}), std::string("0000")); // 16-bit wrap
        QCOMPARE(Hex({reqs[2].args.begin(), reqs[2].args.begin() + 2}), std::string("0001"));
    }

    void cancelAndLostAnswerStopTransfers()
    {
        MemoryPeer mp;
        QVERIFY(mp.Start());
        auto comm = OpenComm();
        QVERIFY(comm);
        TMemoryStream s;
        int calls = 0;
        // Cancelling at the second block report stops the read before a third request is sent.
        comm->SetOnProgress([&](uint32_t p, uint32_t max, bool& cancel) {
            if (max == 700 && ++calls == 2) // block progress, not the wait's (max = WaitTime)
                cancel = true;
        });
        QVERIFY(!comm->ReadDataToStream(0, 700, &s));
        QCOMPARE(int(mp.peer.Requests().size()), 2);

        comm->SetOnProgress(nullptr);
        mp.peer.ClearRequests();
        // With zero retries, the fourth request of a 1000-byte read goes unanswered, so the read
        // fails after 4 requests and keeps the 3 × 100 bytes already received.
        mp.With([&] { mp.answersLeft = 3; });
        QVERIFY(!comm->ReadDataToStream(0, 1000, &s));
        QCOMPARE(int(mp.peer.Requests().size()), 4);
        QCOMPARE(int(s.Size()), 300); // what came before the lost answer stays
    }

    void mbxMessages()
    {
        std::vector<uint8_t> reply; // outlives the peer that answers with it
        MemoryPeer mp;
        QVERIFY(mp.Start());
        auto comm = OpenComm();
        QVERIFY(comm);
        // The lambda captures reply by reference, so each later With that changes reply changes
        // the peer's next answer.
        mp.With([&] { mp.overrideAnswer = [&](const PeerRequest&) { return std::optional(reply); }; });
        uint8_t data[obus::AnswerBufferSize] = {};

        // The answer starts with a little-endian payload length (3), followed by that many bytes.
        mp.With([&] { reply = {0x03, 0x00, 0xA1, 0xB2, 0xC3}; });
        int size = 0;
        QVERIFY(comm->MBX_Messages(size, data));
        QCOMPARE(ArgsHex(mp.peer.Requests().back()), std::string("0000"));
        QCOMPARE(size, 3);
        QCOMPARE(Hex({data, data + 3}), std::string("A1B2C3"));

        // A length of 5 with only 3 bytes after it fails.
        mp.With([&] { reply = {0x05, 0x00, 1, 2, 3}; });
        size = 0;
        QVERIFY(!comm->MBX_Messages(size, data));

        mp.With([&] { reply = {0x00, 0x00}; });
        size = 0;
        QVERIFY(!comm->MBX_Messages(size, data)); // no frames waiting: no payload

        mp.peer.ClearRequests();
        uint8_t big[1100] = {};
        // With size 1022 on entry the call fails before sending; the wait gives any stray request
        // time to arrive before the count is checked.
        size = 1022;
        QVERIFY(!comm->MBX_Messages(size, big));
        QTest::qWait(100);
        QCOMPARE(int(mp.peer.Requests().size()), 0);
    }

    void statusAndPasswordHash()
    {
        std::vector<uint8_t> reply; // outlives the peer that answers with it
        MemoryPeer mp;
        QVERIFY(mp.Start());
        auto comm = OpenComm();
        QVERIFY(comm);
        mp.With([&] { mp.overrideAnswer = [&](const PeerRequest&) { return std::optional(reply); }; });

        TSysStatus sys = TSysStatus::ssNone;
        TPLCStatus plc = TPLCStatus::psNone;
        // Byte 0 gives the system status and byte 1 the PLC status.
        mp.With([&] { reply = {0x01, 0x02}; });
        QVERIFY(comm->ReadStatus(sys, plc));
        QCOMPARE(sys, TSysStatus::ssKernel);
        QCOMPARE(plc, TPLCStatus::psRun);
        QVERIFY(comm->CheckIfKorvoIsRunning());

        sys = TSysStatus::ssLoader;
        plc = TPLCStatus::psNone;
        mp.With([&] { reply = {0x03, 0x02}; });
        // Status 0x03 fails the read and leaves sys as it was, yet plc is still set from byte 1.
        QVERIFY(!comm->ReadStatus(sys, plc));
        QCOMPARE(sys, TSysStatus::ssLoader);
        QCOMPARE(plc, TPLCStatus::psRun);

        uint16_t crc = 7;
        // An empty answer counts as success with hash 0, a two-byte answer is read little-endian,
        // and a single byte fails.
        mp.With([&] { reply = {}; });
        QVERIFY(comm->GetKorvoPasswordCRC(crc));
        QCOMPARE(crc, uint16_t(0));
        mp.With([&] { reply = {0x34, 0x12}; });
        QVERIFY(comm->GetKorvoPasswordCRC(crc));
        QCOMPARE(crc, uint16_t(0x1234));
        mp.With([&] { reply = {0x34}; });
        QVERIFY(!comm->GetKorvoPasswordCRC(crc));
    }

    void programHeaderAndAlc()
    {
        MemoryPeer mp;
        QVERIFY(mp.Start());
        auto comm = OpenComm();
        QVERIFY(comm);
        // Lays out a 114-byte program header at 0x20000: the date at bytes 12..15, the file table
        // address at 64..67 and the file count at 68, all little-endian.
        auto header = [&](int32_t date, uint16_t fileCount, int32_t fileAdr) {
            std::vector<uint8_t> h(114, 0);
            h[2] = 0xB7;
            h[3] = 0x7A; // 31415
            for (int i = 0; i < 4; ++i) {
                h[12 + i] = uint8_t(uint32_t(date) >> (8 * i));
                h[64 + i] = uint8_t(uint32_t(fileAdr) >> (8 * i));
            }
            h[68] = uint8_t(fileCount);
            mp.PutCode(0x20000, h);
        };
        // Lays out a 46-byte file table entry: the name from byte 0, its length at 32, the address
        // at 34..37 and the size at 38..41.
        auto entry = [&](uint32_t at, const std::string& name, uint32_t addr, int32_t size) {
            std::vector<uint8_t> e(46, 0);
            std::copy(name.begin(), name.end(), e.begin());
            e[32] = uint8_t(name.size());
            for (int i = 0; i < 4; ++i) {
                e[34 + i] = uint8_t(addr >> (8 * i));
                e[38 + i] = uint8_t(uint32_t(size) >> (8 * i));
            }
            mp.PutCode(at, e);
        };
        header(0x5A6B1234, 3, 0x21000);
        entry(0x21000, "ALC.ZIP", 0x22000, 10);
        entry(0x21000 + 46, "huge.bin", 0x23000, 0x7FFFFFFF);
        entry(0x21000 + 92, "alc.zip", 0x22100, 300);
        mp.With([&] {
            for (int i = 0; i < 300; ++i)
                mp.code[0x22100 + uint32_t(i)] = uint8_t(i);
        });

        // The first check fails because the remembered date is still 0 and differs from the
        // header's. It then stores the header's date, so the next check passes until the date
        // changes.
        QVERIFY(!comm->CheckDateNotChanged()); // first look after start: date was 0
        QVERIFY(comm->CheckDateNotChanged());
        header(0x5A6B1300, 3, 0x21000);
        QVERIFY(!comm->CheckDateNotChanged());
        QCOMPARE(comm->TransferDate(), 0x5A6B1300);

        std::unique_ptr<TMemoryStream> alc;
        // Of the three entries, the lowercase "alc.zip" is the one fetched: 300 bytes from
        // 0x22100, not the 10 bytes of "ALC.ZIP".
        QVERIFY(comm->ReadAlc(alc));
        QVERIFY(alc);
        QCOMPARE(int(alc->Size()), 300);
        QCOMPARE(alc->Memory()[299], uint8_t(299 & 0xFF));

        // Only the capitalised name, or an absurd size: nothing is fetched.
        entry(0x21000 + 92, "alc.zi_", 0x22100, 300);
        QVERIFY(!comm->ReadAlc(alc));
        entry(0x21000, "alc.zip", 0x22000, 0x7FFFFFFF);
        mp.peer.ClearRequests();
        QVERIFY(!comm->ReadAlc(alc));
        // Three requests at most leaves no room for the blocks of a 0x7FFFFFFF-byte file.
        QVERIFY(mp.peer.Requests().size() <= 3);
    }
};

QTEST_GUILESS_MAIN(TestCommands)
#include "tst_link_commands.moc"
