// The virtual controller over real UDP on loopback: frames, password check, broadcasts, the command
// set, the program and its alc.zip, the CAN tunnel and the injected faults. Requests are built and
// answers parsed with the program's own codec, so both ends are checked against each other.
#include "TestSupport.h"
#include "link/uOBus.h"
#include "platform/Platform.h"
#include "sim/NullModuleBus.h"
#include "sim/Simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <bitset>
#include <set>

using testsupport::Bytes;
using testsupport::Hex;

namespace {

// Command codes as the controller reads them in a request frame; each value is sent as is by the
// functions below, and commandErrors shows that codes outside this set, such as 2 or 99, are
// refused.
constexpr uint8_t cmdPing = 16, cmdReadStatus = 17, cmdReadLoaderHeader = 18, cmdReadKernelHeader = 19,
                  cmdFlashInit = 32, cmdReadCode = 33, cmdDataInit = 48, cmdReadData = 49,
                  cmdWriteData = 50, cmdReadRandom = 51, cmdWriteRandom = 52, cmdStartLoader = 0,
                  cmdStartKernel = 1, cmdStartPLC = 64, cmdStopPLC = 65, cmdMBX = 128;

// The PC's end: one socket on 127.0.0.1 that may broadcast.
class RawClient {
public:
    RawClient()
    {
        // A datagram socket; SOCK_CLOEXEC keeps it from leaking into any child process.
        fFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fFd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ::bind(fFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
    // Each RawClient owns its socket, so a client made inside a test closes when the test function
    // returns.
    ~RawClient() { ::close(fFd); }

    // Every controller listens on UDP port 8442; the destination is given as dotted text and may
    // be a unicast or a broadcast address.
    void Send(const std::string& ip, const std::vector<uint8_t>& bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // htons puts the port into network byte order.
        to.sin_port = htons(8442);
        inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
        ::sendto(fFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }

    // One datagram within timeoutMs.
    bool Receive(std::vector<uint8_t>& bytes, std::string& fromIp, int& fromPort, int timeoutMs)
    {
        // Waits up to timeoutMs for data; poll returning zero (timeout) or negative (error) both
        // count as no datagram, which the fault checks use to prove that nothing was sent.
        pollfd p{fFd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        // 2048 bytes is room enough for any answer here; the buffer is cut back to the datagram's
        // real length below.
        bytes.assign(2048, 0);
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        // recvfrom also fills in the sender, which pingAnswer and the broadcast check use to see
        // which controller answered and from which port.
        const ssize_t n = ::recvfrom(fFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A failed read is reported as no datagram rather than as an empty one.
        if (n < 0)
            return false;
        bytes.resize(size_t(n));
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        fromIp = text;
        fromPort = ntohs(from.sin_port);
        return true;
    }
    // Convenience form for callers that do not care who sent the datagram.
    bool Receive(std::vector<uint8_t>& bytes, int timeoutMs)
    {
        std::string ip;
        int port = 0;
        return Receive(bytes, ip, port, timeoutMs);
    }

private:
    int fFd = -1;
};

// Builds a complete request with the program's own codec: the arguments go at the start of a
// maximum-size buffer, BuildFrame forms the frame in place, and len, which enters as the argument
// count, is what the buffer is cut to afterwards. An empty vector means the codec refused, and
// sending it produces no useful request.
std::vector<uint8_t> Request(uint8_t command, const std::vector<uint8_t>& args, int32_t toNad, uint16_t hash = 0)
{
    // MaxRequestFrame bytes, zeroed, so the codec has room to wrap the arguments in the frame.
    std::vector<uint8_t> frame(obus::MaxRequestFrame, 0);
    std::copy(args.begin(), args.end(), frame.begin());
    uint16_t len = uint16_t(args.size());
    if (!BuildFrame(obus::PCNAD, toNad, command, TMessageDirection::md_REQ, TMessageType::mt_COMMAND,
                    frame.data(), len, hash))
        return {};
    // Cut to the frame's length so the datagram carries no trailing zeros; damagedRequestIsIgnored
    // shows a single extra byte makes the controller reject it.
    frame.resize(len);
    return frame;
}

// Fields of one parsed answer; direction holds the answer code (1 for an accepted command, other
// values for errors), and ok is false when no answer came or it did not parse.
struct Parsed {
    bool ok = false;
    int32_t from = 0, to = 0;
    uint8_t direction = 0, type = 0;
    std::vector<uint8_t> data;
};

// Runs a datagram through the program's own ParseFrame by way of hex text; the answer counts as ok
// only when the frame parsed and the whole buffer was consumed, so a datagram with bytes after its
// frame, or half of a split answer, is not ok.
Parsed Parse(const std::vector<uint8_t>& datagram)
{
    Parsed p;
    std::string buffer = Hex(datagram), frame, dataText;
    // ParseFrame takes what it parsed from the front of buffer; an empty buffer afterwards means
    // the datagram held exactly one frame.
    p.ok = ParseFrame(buffer, frame, p.from, p.to, p.direction, p.type, dataText) && buffer.empty();
    // The payload comes back as hex text and is turned back into bytes for comparisons.
    p.data = Bytes(dataText);
    return p;
}

// Sends one request and parses the first answer (ok false when none came).
Parsed Exchange(RawClient& client, const std::string& ip, uint8_t command, const std::vector<uint8_t>& args,
                int32_t toNad, uint16_t hash = 0)
{
    // Waits at most 2 s for the first answer; a later datagram, such as a stray duplicate, is left
    // in the socket for the next Receive.
    client.Send(ip, Request(command, args, toNad, hash));
    std::vector<uint8_t> answer;
    if (!client.Receive(answer, 2000))
        return {};
    return Parse(answer);
}

// Little-endian 16-bit value, the order the controller expects for counts, addresses and sizes in
// arguments.
std::vector<uint8_t> LE16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
// Joins byte vectors in order, used to build argument lists such as size followed by frames.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Reads a little-endian 32-bit value at byte offset at; the caller must make sure four bytes are
// there.
uint32_t GetLE32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// Little-endian 16-bit read; for example bytes 0x34 0x12 give 0x1234.
uint16_t GetLE16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// A controller with only its NAD and address set; every other setting keeps the defaults from
// SimControllerConfig.
sim::SimControllerConfig Controller(uint32_t nad, const std::string& ip)
{
    sim::SimControllerConfig c;
    c.nad = nad;
    c.ip = ip;
    return c;
}

// Records what the PC sent and hands it straight back, as many as fit.
class EchoBus : public sim::ISimModuleBus {
public:
    // Keeps every frame ever delivered for later checks and also queues each one to be handed back
    // to the PC on the next poll.
    void DeliverFromPC(const std::vector<sim::SimCanFrame>& frames) override
    {
        // The controller calls into the bus from its own thread while the test thread reads
        // Delivered, so every member touches the frames only under fLock.
        std::lock_guard<std::mutex> g(fLock);
        fDelivered.insert(fDelivered.end(), frames.begin(), frames.end());
        fQueue.insert(fQueue.end(), frames.begin(), frames.end());
    }
    // Hands back queued frames oldest first while they fit, counting 5 bytes plus the data length
    // for each packed frame; with maxPackedBytes 1020 and 8-byte frames that is 13 bytes each, so
    // 78 frames (1014 bytes) fit and the 79th would make 1027.
    std::vector<sim::SimCanFrame> TakeForPC(int maxPackedBytes) override
    {
        std::lock_guard<std::mutex> g(fLock);
        std::vector<sim::SimCanFrame> out;
        int used = 0;
        // While held, nothing is handed out, so frames pile up for the controller to return on
        // later polls.
        while (!fHold && !fQueue.empty() && used + 5 + fQueue.front().len <= maxPackedBytes) {
            used += 5 + fQueue.front().len;
            out.push_back(fQueue.front());
            fQueue.erase(fQueue.begin());
        }
        return out;
    }
    // Lets a check make frames wait in the queue, to show how the controller splits a large
    // backlog over several answers.
    void Hold(bool on)
    {
        std::lock_guard<std::mutex> g(fLock);
        fHold = on;
    }
    // Returns a copy, so the caller can look at it without holding the lock.
    std::vector<sim::SimCanFrame> Delivered()
    {
        std::lock_guard<std::mutex> g(fLock);
        return fDelivered;
    }

private:
    std::mutex fLock;
    bool fHold = false;
    std::vector<sim::SimCanFrame> fDelivered, fQueue;
};

// A quiet bus whose modules, had nobody polled, would have sent announcements from NAD 1, 2, 3, ...
struct IdleBus : sim::ISimModuleBus {
    // Number of announcement frames IdleAnnouncements returns, whatever its argument.
    int count = 0;
    void DeliverFromPC(const std::vector<sim::SimCanFrame>&) override {}
    std::vector<sim::SimCanFrame> TakeForPC(int) override { return {}; }
    // Makes count frames of length 4 whose ids are 0x07800000 plus 1, 2, 3 and so on; backlogRing
    // reads those numbers back to see which frames the backlog kept and in what order.
    std::vector<sim::SimCanFrame> IdleAnnouncements(int64_t) const override
    {
        std::vector<sim::SimCanFrame> frames(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            frames[size_t(i)].id = 0x07800000u + uint32_t(i + 1);
            frames[size_t(i)].len = 4;
        }
        return frames;
    }
};

} // namespace

// Each slot gets a fresh simulator from StartSim, and cleanup destroys it, so every check starts
// with new controllers on free addresses.
class TestSimController : public QObject {
    Q_OBJECT

    std::unique_ptr<sim::TSimulator> fSim;

    // Controllers NAD 5 on 127.0.0.2 and NAD 12 on 127.0.0.3 unless told otherwise, silent buses.
    sim::TSimulator& StartSim(std::vector<sim::SimControllerConfig> controllers = {},
                              sim::TModuleBusFactory factory = nullptr)
    {
        // With no controllers given, two are made on different loopback addresses, which the
        // broadcast checks need.
        if (controllers.empty())
            controllers = {Controller(5, "127.0.0.2"), Controller(12, "127.0.0.3")};
        fSim = std::make_unique<sim::TSimulator>();
        // Without a factory every controller gets a NullModuleBus, so no module traffic gets into
        // the answers.
        fSim->SetModuleBusFactory(factory ? factory : [](const auto&, uint32_t) {
            return std::make_unique<sim::NullModuleBus>();
        });
        // qFatal ends the whole run at once, because nothing after a failed setup could be
        // trusted.
        for (const auto& c : controllers)
            if (!fSim->AddController(c))
                qFatal("controller not accepted");
        std::string error;
        // Start binds the UDP sockets; it fails when an address is already in use, as
        // refusesWhatIsNotLoopback shows.
        if (!fSim->Start(&error))
            qFatal("simulator did not start: %s", error.c_str());
        return *fSim;
    }

private slots:
    void initTestCase() { REQUIRE_PRIVATE_NETWORK(); }
    // Dropping the simulator here closes its sockets, so the next check can bind the same
    // addresses again.
    void cleanup() { fSim.reset(); }

    // Columns: the controller's password, whether it returns its hash in the ping answer, the hash
    // the PC sends, the answer code expected, and the answer data as hex.
    void pingAnswer_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("answersHash");
        QTest::addColumn<int>("sentHash");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("data");
        // The hash the PC would send for the password "secret", computed with the program's own
        // PasswordHash.
        const int secret = PasswordHash(u"secret", 0);
        // The controller echoes its hash as two little-endian bytes, so the expected data is the
        // hex of LE16 of that value.
        const QString secretLE = QString::fromStdString(Hex(LE16(uint16_t(secret))));
        QTest::newRow("no password") << "" << false << 0 << 1 << "";
        QTest::newRow("no password accepts any hash") << "" << false << 0x1234 << 1 << "";
        QTest::newRow("no password, hash answered as 0") << "" << true << 0 << 1 << "0000";
        QTest::newRow("right hash, controller's hash answered") << "secret" << true << secret << 1 << secretLE;
        // Flipping the low bit gives a hash that differs from the right one by a single bit, and
        // the controller answers code 12 instead of 1.
        QTest::newRow("wrong hash") << "secret" << true << (secret ^ 1) << 12 << "";
        QTest::newRow("no hash for a password") << "secret" << false << 0 << 12 << "";
    }
    void pingAnswer()
    {
        QFETCH(QString, password);
        QFETCH(bool, answersHash);
        QFETCH(int, sentHash);
        QFETCH(int, code);
        QFETCH(QString, data);
        auto config = Controller(5, "127.0.0.2");
        config.password = password.toStdString();
        config.pingAnswersHash = answersHash;
        sim::TSimulator& simulator = StartSim({config});

        RawClient client;
        // The hash travels in the request frame itself, passed through BuildFrame.
        const auto request = Request(cmdPing, {}, 5, uint16_t(sentHash));
        client.Send("127.0.0.2", request);
        std::vector<uint8_t> answer;
        std::string ip;
        int port = 0;
        QVERIFY(client.Receive(answer, ip, port, 2000));
        // The answer must come from the controller's own address and port 8442, not from some
        // other socket.
        QCOMPARE(ip, std::string("127.0.0.2"));
        QCOMPARE(port, 8442);
        const Parsed p = Parse(answer);
        QVERIFY(p.ok);
        QCOMPARE(p.from, 5);
        // Answers are addressed to NAD 1, the NAD the PC sends from.
        QCOMPARE(p.to, 1);
        QCOMPARE(int(p.direction), code);
        QCOMPARE(int(p.type), 0);
        QCOMPARE(QString::fromStdString(Hex(p.data)), data);
        // Pings are counted even when the password check refuses them, and LastRequest holds the
        // exact bytes received.
        QCOMPARE(simulator.Controller(0).RequestCount(cmdPing), uint64_t(1));
        QCOMPARE(simulator.Controller(0).LastRequest(), request);
    }

    // Expected answers are written as "ip/NAD" and sorted, so the order in which the two
    // controllers answer does not matter.
    void broadcastReachesEveryController_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("toNad");
        QTest::addColumn<QStringList>("expected");
        const QStringList both{"127.0.0.2/5", "127.0.0.3/12"};
        QTest::newRow("limited") << "255.255.255.255" << 0 << both;
        QTest::newRow("directed") << "127.255.255.255" << 0 << both;
        QTest::newRow("directed to NAD 12") << "127.255.255.255" << 12 << QStringList{"127.0.0.3/12"};
        QTest::newRow("unicast to nobody's address") << "127.0.0.1" << 0 << QStringList{};
    }
    void broadcastReachesEveryController()
    {
        QFETCH(QString, address);
        QFETCH(int, toNad);
        QFETCH(QStringList, expected);
        StartSim();
        RawClient client;
        // NAD 0 addresses every controller that receives the datagram; a nonzero NAD lets only
        // that controller answer.
        client.Send(address.toStdString(), Request(cmdPing, {}, toNad));
        QStringList seen;
        std::vector<uint8_t> answer;
        std::string ip;
        int port = 0;
        // The first answer may take its time on a busy machine; both are sent at once.
        for (int wait = 2000; client.Receive(answer, ip, port, wait); wait = 500) {
            const Parsed p = Parse(answer);
            QVERIFY(p.ok);
            QCOMPARE(int(p.direction), 1);
            // Records the sender's address together with the NAD in the answer, so an answer from
            // the wrong address with the right NAD would still fail.
            seen << QString("%1/%2").arg(QString::fromStdString(ip)).arg(p.from);
        }
        seen.sort();
        QCOMPARE(seen, expected);
    }

    // Arguments are hex byte strings, with 16-bit values little-endian; for example "F0FF 2000"
    // reads 0x20 bytes from data address 0xFFF0, which would end at 0x10010, past 64 KiB.
    void commandErrors_data()
    {
        QTest::addColumn<int>("command");
        QTest::addColumn<QString>("args");
        QTest::addColumn<int>("code");
        // Code 3 marks an unknown command and code 4 bad arguments, as the rows show.
        QTest::newRow("unknown command") << 99 << "" << 3;
        QTest::newRow("unknown command 2") << 2 << "" << 3;
        QTest::newRow("ping with arguments") << int(cmdPing) << "00" << 4;
        QTest::newRow("read code block too big") << int(cmdReadCode) << "0002 FF03" << 4;
        // Segment 0xFFFF times 256 is 0xFFFF00; adding a length of 0x101 ends at 0x1000001, which
        // does not fit in 24 bits.
        QTest::newRow("read code past 24 bits") << int(cmdReadCode) << "FFFF 0101" << 4;
        QTest::newRow("read code short arguments") << int(cmdReadCode) << "0002 72" << 4;
        QTest::newRow("read data past 64 KiB") << int(cmdReadData) << "F0FF 2000" << 4;
        // The size says three bytes but only two follow it.
        QTest::newRow("write data size mismatch") << int(cmdWriteData) << "0000 0300 AABB" << 4;
        QTest::newRow("read random missing address") << int(cmdReadRandom) << "0100 0000 0000" << 4;
        // Counts of zero bytes, zero words and one long, with the long at 0xFFFE, so its four
        // bytes would reach 0x10002.
        QTest::newRow("read random long past end") << int(cmdReadRandom) << "0000 0000 0100 FEFF" << 4;
        // One word at 0x1000 is declared, but only the single byte 0xAA follows as its value.
        QTest::newRow("write random missing value") << int(cmdWriteRandom) << "0000 0100 0000 1000 AA" << 4;
        // The length prefix says five bytes of packed frames but only two follow.
        QTest::newRow("mbx block longer than sent") << int(cmdMBX) << "0500 AABB" << 4;
        QTest::newRow("flash init one argument") << int(cmdFlashInit) << "01" << 4;
    }
    void commandErrors()
    {
        QFETCH(int, command);
        QFETCH(QString, args);
        QFETCH(int, code);
        sim::TSimulator& simulator = StartSim();
        // Data memory is preset so the check below can show that a refused write left it alone.
        simulator.Controller(0).WriteDataMemory(0x10, {0x11, 0x22});
        RawClient client;
        const Parsed p = Exchange(client, "127.0.0.2", uint8_t(command), Bytes(args.toStdString()), 5);
        QVERIFY(p.ok);
        QCOMPARE(int(p.direction), code);
        // Error answers carry no data.
        QVERIFY(p.data.empty());
        // A refused request changes nothing.
        QCOMPARE(simulator.Controller(0).ReadDataMemory(0x10, 2), (std::vector<uint8_t>{0x11, 0x22}));
        // The PLC is still in the state it started in; PlcStatus 2 is the same state that
        // statusAndHeaders reads back as "0102".
        QCOMPARE(int(simulator.Controller(0).PlcStatus()), 2);
    }

    // Each row spoils a valid ping in one way; the controller must count the datagram as rejected
    // and send nothing back.
    void damagedRequestIsIgnored_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("checksum bit flipped") << "flip";
        QTest::newRow("byte after the frame") << "extra";
        QTest::newRow("frame cut short") << "cut";
        QTest::newRow("an answer, not a request") << "answer";
    }
    void damagedRequestIsIgnored()
    {
        QFETCH(QString, change);
        sim::TSimulator& simulator = StartSim({Controller(5, "127.0.0.2")});
        std::vector<uint8_t> request = Request(cmdPing, {}, 5);
        // The checksum is the last two bytes, so flipping a bit there breaks only the checksum.
        if (change == "flip")
            request.back() ^= 0x40;
        else if (change == "extra")
            request.push_back(0);
        else if (change == "cut")
            request.pop_back();
        else { // direction md_ACK with a right checksum: only the direction is wrong
            // Byte 12 holds the direction; the checksum over everything but the last two bytes is
            // then recomputed and stored low byte first, so direction is the only fault left.
            request[12] = 1;
            const uint16_t sum = FrameChecksum(request.data(), int(request.size() - 2), 0);
            request[request.size() - 2] = uint8_t(sum);
            request[request.size() - 1] = uint8_t(sum >> 8);
        }
        RawClient client;
        client.Send("127.0.0.2", request);
        // The controller works on its own thread, so the counter is polled for up to 5 s.
        QTRY_COMPARE_WITH_TIMEOUT(simulator.Controller(0).RejectedDatagrams(), uint64_t(1), 5000);
        std::vector<uint8_t> answer;
        // Nothing comes back and no request was counted, so a damaged datagram is not handled as a
        // command.
        QVERIFY(!client.Receive(answer, 300));
        QCOMPARE(simulator.Controller(0).TotalRequests(), uint64_t(0));
    }

    // Reads the program header and the alc.zip archive out of code memory over UDP, the way the PC
    // does, then checks that a new program transfer replaces both.
    void programHeaderAndAlcZip()
    {
        const std::string alcText = ";CPU Korvo-2 test\r\n0000 02 1 0 1 global bit Flag Test flag\r\n";
        auto config = Controller(5, "127.0.0.2");
        config.alcText = alcText;
        // The transfer date the controller writes into its program header, read back below at
        // offset 12.
        config.transferDate = 0x586E53C0;
        sim::TSimulator& simulator = StartSim({config});
        RawClient client;

        // Reads code memory the way the PC does: 256-byte segments, the first one from its start.
        auto readCode = [&](uint32_t address, size_t size) {
            std::vector<uint8_t> out;
            for (uint32_t seg = address / 256; out.size() < size + address % 256; ++seg) {
                // A read takes a whole segment of 256 or only what is still needed, whichever is
                // less.
                const size_t block = std::min<size_t>(256, size + address % 256 - out.size());
                const Parsed p = Exchange(client, "127.0.0.2", cmdReadCode, Cat({LE16(uint16_t(seg)), LE16(uint16_t(block))}), 5);
                // Any refused, short or missing answer gives an empty result, which the callers
                // then treat as a failed read.
                if (!p.ok || p.direction != 1 || p.data.size() != block)
                    return std::vector<uint8_t>{};
                out.insert(out.end(), p.data.begin(), p.data.end());
            }
            return std::vector<uint8_t>(out.begin() + address % 256, out.end());
        };
        auto readAlc = [&](uint32_t& transferDate) {
            // Expects 114 header bytes at 0x20000, with 0 at offset 0 and 31415 at offset 2;
            // offset 12 holds the transfer date, 64 the file directory address and 68 the number
            // of entries.
            const std::vector<uint8_t> header = readCode(0x20000, 114);
            if (header.size() != 114 || GetLE16(header, 0) != 0 || GetLE16(header, 2) != 31415)
                return std::string("bad header");
            transferDate = GetLE32(header, 12);
            const uint32_t fileAdr = GetLE32(header, 64);
            const uint16_t fileCount = GetLE16(header, 68);
            const std::vector<uint8_t> dir = readCode(fileAdr, size_t(fileCount) * 46);
            // Directory entries are 46 bytes each: the name length at 32, the file's address at 34
            // and its size at 38.
            for (size_t i = 0; i + 46 <= dir.size(); i += 46) {
                const std::string name(dir.begin() + long(i), dir.begin() + long(i + GetLE16(dir, i + 32)));
                if (name != "alc.zip")
                    continue;
                const std::vector<uint8_t> zipBytes = readCode(GetLE32(dir, i + 34), GetLE32(dir, i + 38));
                // The reader relies on sizes and CRC in the local header: no data descriptor.
                if (zipBytes.size() < 30 || GetLE32(zipBytes, 0) != 0x04034B50 || (GetLE16(zipBytes, 6) & 8) ||
                    GetLE16(zipBytes, 8) != 8 || GetLE32(zipBytes, 14) == 0)
                    return std::string("bad local header");
                zip_error_t error;
                zip_error_init(&error);
                // The archive is opened from memory; ZIP_CHECKCONS makes libzip check that the
                // archive's parts agree with each other.
                zip_source_t* src = zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, &error);
                zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
                std::string text = "cannot open";
                // Exactly one entry is expected; its content must read back in full and its CRC
                // must match the one in the local header.
                if (za && zip_get_num_entries(za, 0) == 1) {
                    zip_stat_t st;
                    zip_stat_index(za, 0, 0, &st);
                    text.assign(size_t(st.size), '\0');
                    zip_file_t* f = zip_fopen_index(za, 0, 0);
                    if (!f || zip_fread(f, text.data(), st.size) != zip_int64_t(st.size) || st.crc != GetLE32(zipBytes, 14))
                        text = "cannot read";
                    if (f)
                        zip_fclose(f);
                }
                // Once zip_open_from_source succeeds, the archive owns the source and zip_discard
                // frees both; otherwise the source has to be freed by hand.
                if (za)
                    zip_discard(za);
                else if (src)
                    zip_source_free(src);
                zip_error_fini(&error);
                return text;
            }
            return std::string("no alc.zip");
        };

        uint32_t date = 0;
        QCOMPARE(readAlc(date), alcText);
        QCOMPARE(date, uint32_t(0x586E53C0));
        // The date read over the wire must match what the controller reports.
        QCOMPARE(simulator.Controller(0).TransferDate(), date);

        // A new program: new date in the header (and the kernel header), new archive.
        const std::string newText = alcText + "0002 02 1 0 2 global word Count Counter\r\n";
        // NewProgramTransfer stamps a new date, and the archive and kernel header must follow it.
        simulator.Controller(0).NewProgramTransfer(newText);
        uint32_t newDate = 0;
        QCOMPARE(readAlc(newDate), newText);
        QVERIFY(newDate != date);
        const Parsed kernel = Exchange(client, "127.0.0.2", cmdReadKernelHeader, {}, 5);
        // The kernel header is 46 bytes and carries the transfer date at offset 12, like the
        // program header.
        QVERIFY(kernel.ok && kernel.data.size() == 46);
        QCOMPARE(GetLE32(kernel.data, 12), newDate);
    }

    void dataMemoryCommands()
    {
        sim::TSimulator& simulator = StartSim();
        sim::TSimController& controller = simulator.Controller(0);
        RawClient client;
        // Returns the answer data for an accepted command, or three 0xEE bytes when the command
        // failed, so a failure can never compare equal to an empty or real result.
        auto ack = [&](uint8_t command, const std::vector<uint8_t>& args) {
            const Parsed p = Exchange(client, "127.0.0.2", command, args, 5);
            return p.ok && p.direction == 1 ? p.data : std::vector<uint8_t>{0xEE, 0xEE, 0xEE};
        };

        // Address 0x0100, size 5, then five data bytes; the read that follows starts one byte
        // later, at 0x0101, and takes three bytes, 02 03 04.
        QVERIFY(ack(cmdWriteData, Bytes("0001 0500 0102030405")).empty());
        QCOMPARE(ack(cmdReadData, Bytes("0101 0300")), Bytes("020304"));
        QCOMPARE(controller.ReadDataMemory(0x100, 5), Bytes("0102030405"));

        // One byte at 0x200, one word at 0x210, one long at 0x220; values packed in that order.
        QVERIFY(ack(cmdWriteRandom, Bytes("0100 0100 0100 0002 1002 2002  AB 3412 EFBEADDE")).empty());
        // The checks read memory directly, bypassing the UDP path.
        QCOMPARE(controller.ReadDataMemory(0x200, 1), Bytes("AB"));
        QCOMPARE(controller.ReadDataMemory(0x210, 2), Bytes("3412"));
        QCOMPARE(controller.ReadDataMemory(0x220, 4), Bytes("EFBEADDE"));
        // Read back in another grouping: two bytes of the word, then the long.
        QCOMPARE(ack(cmdReadRandom, Bytes("0200 0000 0100 1002 1102 2002")), Bytes("3412 EFBEADDE"));

        // Clearing data memory zeroes what was written before.
        QVERIFY(ack(cmdDataInit, {}).empty());
        QCOMPARE(controller.ReadDataMemory(0x220, 4), Bytes("00000000"));
    }

    // Walks the PLC through stop, loader, kernel, start and flash erase, reading the two-byte
    // status after each step, then reads both headers.
    void statusAndHeaders()
    {
        auto config = Controller(5, "127.0.0.2");
        // The serial shows up in the loader header at offset 12.
        config.serial = 0x01020304;
        sim::TSimulator& simulator = StartSim({config});
        RawClient client;
        auto status = [&]() {
            const Parsed p = Exchange(client, "127.0.0.2", cmdReadStatus, {}, 5);
            return p.ok && p.direction == 1 ? Hex(p.data) : std::string("no answer");
        };
        auto code = [&](uint8_t command, const std::vector<uint8_t>& args = {}) {
            const Parsed p = Exchange(client, "127.0.0.2", command, args, 5);
            return p.ok ? int(p.direction) : -1;
        };

        // First status byte is 01 in the kernel and 00 in the loader; second is 02 while running,
        // 00 when stopped and 03 after the program is erased.
        QCOMPARE(status(), std::string("0102")); // kernel, running
        QCOMPARE(code(cmdStopPLC), 1);
        QCOMPARE(status(), std::string("0100"));
        QCOMPARE(code(cmdStartLoader), 1);
        // Starting the PLC from the loader is refused with code 7.
        QCOMPARE(code(cmdStartPLC), 7); // no kernel
        QCOMPARE(status(), std::string("0000"));
        QCOMPARE(code(cmdStartKernel), 1);
        QCOMPARE(code(cmdStartPLC), 1);
        QCOMPARE(status(), std::string("0102"));
        // Erasing leaves the program area at 0x20000 filled with 0xFF, and a start is then refused
        // with code 6.
        QCOMPARE(code(cmdFlashInit, {1, 0}), 1); // program erased
        QCOMPARE(status(), std::string("0103"));
        QCOMPARE(code(cmdStartPLC), 6); // no program
        QCOMPARE(simulator.Controller(0).ReadCodeMemory(0x20000, 4), Bytes("FFFFFFFF"));

        const Parsed loader = Exchange(client, "127.0.0.2", cmdReadLoaderHeader, {}, 5);
        QVERIFY(loader.ok && loader.direction == 1);
        QCOMPARE(loader.data.size(), size_t(16));
        QCOMPARE(GetLE32(loader.data, 12), uint32_t(0x01020304));
        const Parsed kernel = Exchange(client, "127.0.0.2", cmdReadKernelHeader, {}, 5);
        QVERIFY(kernel.ok && kernel.direction == 1);
        QCOMPARE(kernel.data.size(), size_t(46));
        QCOMPARE(GetLE32(kernel.data, 26), uint32_t(5)); // NAD alias
        QCOMPARE(Hex(std::vector<uint8_t>(kernel.data.begin() + 30, kernel.data.begin() + 34)), std::string("7F000002"));
    }

    // An MBX request with no frames gets an accepted answer with a zero length prefix.
    void mbxMessagesEmpty()
    {
        StartSim();
        RawClient client;
        const Parsed p = Exchange(client, "127.0.0.2", cmdMBX, Bytes("0000"), 5);
        QVERIFY(p.ok);
        QCOMPARE(int(p.direction), 1);
        QCOMPARE(Hex(p.data), std::string("0000"));
    }

    // Sends packed frames to the controller, checks what reached the bus, and checks that the
    // frames the bus gives back come packed exactly as the PC packs them.
    void mbxMessagesTunnelFrames()
    {
        auto bus = std::make_shared<EchoBus>();
        // The factory must hand over a unique_ptr, so a small wrapper forwards to the shared
        // EchoBus that the check keeps to look at afterwards.
        struct Borrowed : sim::ISimModuleBus {
            std::shared_ptr<EchoBus> b;
            void DeliverFromPC(const std::vector<sim::SimCanFrame>& f) override { b->DeliverFromPC(f); }
            std::vector<sim::SimCanFrame> TakeForPC(int n) override { return b->TakeForPC(n); }
        };
        StartSim({Controller(5, "127.0.0.2")}, [bus](const auto&, uint32_t) {
            auto borrowed = std::make_unique<Borrowed>();
            borrowed->b = bus;
            return borrowed;
        });
        RawClient client;
        // Command 0xB0 for NAD 5 without data, an 8-byte frame for NAD 0x1FFFFF, then a frame cut short.
        const std::vector<uint8_t> frames = Bytes("80 B0000028  88 0C FFFFF8 0102030405060708");
        // Its first byte claims three data bytes but only one follows, so this last frame is
        // incomplete.
        const std::vector<uint8_t> cut = Bytes("83 B0000028 01");
        const Parsed p = Exchange(client, "127.0.0.2", cmdMBX,
                                  Cat({LE16(uint16_t(frames.size() + cut.size())), frames, cut}), 5);
        QVERIFY(p.ok);
        QCOMPARE(int(p.direction), 1);
        const auto delivered = bus->Delivered();
        // The incomplete frame is dropped, and the two whole frames are delivered.
        QCOMPARE(delivered.size(), size_t(2));
        // The four bytes after each frame's first byte, read big-endian and shifted right by
        // three, give the id: 0xB0000028 >> 3 = 0x16000005.
        QCOMPARE(delivered[0].id, uint32_t(0x16000005));
        QCOMPARE(int(delivered[0].len), 0);
        QCOMPARE(int(delivered[0].msgType), 2);
        QCOMPARE(delivered[1].id, uint32_t(0x019FFFFF));
        QCOMPARE(int(delivered[1].len), 8);
        QCOMPARE(int(delivered[1].data[7]), 8);
        // The echo comes back packed exactly as the PC packs.
        QCOMPARE(Hex(p.data), Hex(Cat({LE16(uint16_t(frames.size())), frames})));

        // More than one answer holds: the rest waits for the next poll, no answer exceeds 1020 bytes.
        bus->Hold(true);
        // 60 and 40 frames of 13 bytes each, sent while the bus holds, so all 100 answers wait for
        // later polls.
        for (int count : {60, 40}) {
            std::vector<uint8_t> block;
            for (int i = 0; i < count; ++i) {
                const auto f = Bytes("88 B0000028 1122334455667788");
                block.insert(block.end(), f.begin(), f.end());
            }
            // While held, each MBX answer is empty.
            const Parsed held = Exchange(client, "127.0.0.2", cmdMBX, Cat({LE16(uint16_t(block.size())), block}), 5);
            QVERIFY(held.ok);
            QCOMPARE(Hex(held.data), std::string("0000"));
        }
        bus->Hold(false);
        // After release, the first poll gets 78 frames, the most that fit in 1020 bytes, and the
        // second gets the remaining 22.
        const Parsed first = Exchange(client, "127.0.0.2", cmdMBX, Bytes("0000"), 5);
        QVERIFY(first.ok && first.data.size() >= 2);
        QCOMPARE(size_t(GetLE16(first.data, 0)), size_t(78 * 13)); // 78 frames fit in 1020 bytes
        QCOMPARE(first.data.size(), size_t(2 + 78 * 13));
        const Parsed second = Exchange(client, "127.0.0.2", cmdMBX, Bytes("0000"), 5);
        QVERIFY(second.ok);
        QCOMPARE(size_t(GetLE16(second.data, 0)), size_t(22 * 13));
    }

    // The backlog keeps the newest frames that fit, hands them out oldest first and at most 1020 bytes
    // an answer: a small one in one answer, one of exactly one answer's worth, several answers' worth.
    void backlogRing_data()
    {
        // Columns: the ring's size in bytes, how many idle announcements it is offered, and how
        // many frames it is expected to keep.
        QTest::addColumn<int>("capacity");
        QTest::addColumn<int>("idleFrames");
        QTest::addColumn<int>("kept");
        // Each announcement packs to 9 bytes, 5 plus 4 data bytes, so 90 bytes keep the newest 10
        // of 25.
        QTest::newRow("small") << 90 << 25 << 10;
        // 1017 bytes are 113 frames of 9 bytes, and 113 frames are also the most one 1020-byte
        // answer holds.
        QTest::newRow("exactly one answer") << 1017 << 200 << 113;
        QTest::newRow("several answers") << int(sim::SimDefaultBacklogBytes) << 2000 << 910;
        QTest::newRow("not filled") << int(sim::SimDefaultBacklogBytes) << 300 << 300;
    }
    void backlogRing()
    {
        QFETCH(int, capacity);
        QFETCH(int, idleFrames);
        QFETCH(int, kept);
        auto config = Controller(5, "127.0.0.2");
        config.backlogBytes = uint32_t(capacity);
        sim::TSimulator& simulator = StartSim({config}, [idleFrames](const auto&, uint32_t) {
            auto bus = std::make_unique<IdleBus>();
            bus->count = idleFrames;
            return bus;
        });
        sim::TSimController& controller = simulator.Controller(0);
        // FillBacklogAsIdle returns how many announcements it offered; those that did not fit are
        // counted as dropped.
        QCOMPARE(controller.FillBacklogAsIdle(60000), size_t(idleFrames));
        QCOMPARE(controller.BacklogFrames(), size_t(kept));
        QVERIFY(controller.BacklogBytes() <= uint32_t(capacity));
        QCOMPARE(controller.BacklogDropped(), uint64_t(idleFrames - kept));

        RawClient client;
        std::vector<uint32_t> nads;
        for (int answers = 0;; ++answers) {
            // Guards against an endless loop: kept frames need at most kept / 113 answers with
            // data plus one empty one.
            QVERIFY(answers <= kept / 113 + 1);
            const Parsed p = Exchange(client, "127.0.0.2", cmdMBX, Bytes("0000"), 5);
            QVERIFY(p.ok && p.data.size() >= 2);
            const size_t size = GetLE16(p.data, 0);
            QVERIFY2(size <= 1020, qPrintable(QString::number(size)));
            // An empty answer means the backlog has drained.
            if (size == 0)
                break;
            // Each packed announcement is 9 bytes; the id is rebuilt from bytes 1 to 4 as in the
            // tunnel check, and its low 21 bits give the number IdleBus gave the frame.
            for (size_t at = 2; at + 9 <= p.data.size(); at += 9)
                nads.push_back(((uint32_t(p.data[at + 1]) << 24 | uint32_t(p.data[at + 2]) << 16 |
                                 uint32_t(p.data[at + 3]) << 8 | p.data[at + 4]) >> 3) & 0x1FFFFF);
        }
        QCOMPARE(int(nads.size()), kept);
        // The frames kept are the newest, handed out oldest first: for the small row, numbers 16
        // to 25.
        for (int i = 0; i < kept; ++i)
            QCOMPARE(nads[size_t(i)], uint32_t(idleFrames - kept + 1 + i));
        QCOMPARE(controller.BacklogFrames(), size_t(0));

        // A ring made smaller at run time loses its oldest frames at once.
        controller.FillBacklogAsIdle(60000);
        // 45 bytes hold five 9-byte frames, so shrinking the ring drops all but the newest five at
        // once.
        controller.SetBacklogBytes(45);
        QCOMPARE(controller.BacklogFrames(), size_t(std::min(5, idleFrames)));
    }

    // A lost request is never carried out, and a lost answer comes after the command was carried
    // out, as the counters show.
    void faultLostRequestsAndAnswers()
    {
        sim::TSimulator& simulator = StartSim({Controller(5, "127.0.0.2")});
        sim::TSimController& controller = simulator.Controller(0);
        RawClient client;
        sim::SimFaults faults;
        faults.lostRequestPercent = 100;
        controller.SetFaults(faults);
        std::vector<uint8_t> answer;
        client.Send("127.0.0.2", Request(cmdPing, {}, 5));
        QTRY_COMPARE_WITH_TIMEOUT(controller.RequestsLost(), uint64_t(1), 5000);
        QVERIFY(!client.Receive(answer, 300));
        // The dropped request never reached command handling.
        QCOMPARE(controller.RequestCount(cmdPing), uint64_t(0));

        faults = {};
        faults.lostAnswerPercent = 100;
        controller.SetFaults(faults);
        client.Send("127.0.0.2", Request(cmdPing, {}, 5));
        QTRY_COMPARE_WITH_TIMEOUT(controller.AnswersLost(), uint64_t(1), 5000);
        QVERIFY(!client.Receive(answer, 300));
        // The ping was carried out and counted; only its answer was dropped.
        QCOMPARE(controller.RequestCount(cmdPing), uint64_t(1));

        controller.SetFaults({}); // at run time, back to normal
        QVERIFY(Exchange(client, "127.0.0.2", cmdPing, {}, 5).ok);
        // AnswersSent counts only answers that went out, not the one that was dropped.
        QCOMPARE(controller.AnswersSent(), uint64_t(1));
    }

    void faultCorruptChecksum()
    {
        auto config = Controller(5, "127.0.0.2");
        config.faults.corruptPercent = 100;
        StartSim({config});
        RawClient client;
        // Status answers are 18 bytes, as the size check below shows.
        client.Send("127.0.0.2", Request(cmdReadStatus, {}, 5));
        std::vector<uint8_t> answer;
        QVERIFY(client.Receive(answer, 2000));
        QVERIFY(!Parse(answer).ok);
        QCOMPARE(answer.size(), size_t(18));
        const uint16_t stored = GetLE16(answer, answer.size() - 2);
        const uint16_t right = FrameChecksum(answer.data(), int(answer.size() - 2), 0);
        // Recomputing the checksum over the answer and comparing with the stored value shows they
        // differ in exactly one bit.
        QCOMPARE(std::bitset<16>(stored ^ right).count(), size_t(1));
    }

    void faultSplitAnswer()
    {
        auto config = Controller(5, "127.0.0.2");
        config.faults.splitPercent = 100;
        StartSim({config});
        RawClient client;
        client.Send("127.0.0.2", Request(cmdReadStatus, {}, 5));
        std::vector<uint8_t> first, second;
        QVERIFY(client.Receive(first, 2000));
        QVERIFY(client.Receive(second, 2000));
        // The first part starts with 0xAA 0x55 like a whole frame but does not parse alone; joined
        // with the second part it parses as the normal status answer.
        QVERIFY(first.size() >= 4 && first[0] == 0xAA && first[1] == 0x55);
        QVERIFY(!Parse(first).ok);
        const Parsed whole = Parse(Cat({first, second}));
        QVERIFY(whole.ok);
        QCOMPARE(Hex(whole.data), std::string("0102"));
    }

    void faultFixedErrorAndDelay()
    {
        auto config = Controller(5, "127.0.0.2");
        config.faults.fixedError = 5; // not ready
        sim::TSimulator& simulator = StartSim({config});
        RawClient client;
        // Every command, ping included, gets the fixed error code.
        for (uint8_t command : {cmdPing, cmdStopPLC}) {
            const Parsed p = Exchange(client, "127.0.0.2", command, {}, 5);
            QVERIFY(p.ok);
            QCOMPARE(int(p.direction), 5);
        }
        // With the error forced, the stop command was answered with the error and not carried out.
        QCOMPARE(int(simulator.Controller(0).PlcStatus()), 2); // the stop was not carried out

        sim::SimFaults delayed;
        delayed.answerDelayMs = 400;
        simulator.Controller(0).SetFaults(delayed);
        client.Send("127.0.0.2", Request(cmdPing, {}, 5));
        std::vector<uint8_t> answer;
        // With a 400 ms delay nothing arrives within the first 100 ms, but the answer still comes.
        QVERIFY(!client.Receive(answer, 100));
        QVERIFY(client.Receive(answer, 3000));
        QVERIFY(Parse(answer).ok);
    }

    void faultStrayAnswer()
    {
        auto config = Controller(5, "127.0.0.2");
        config.faults.strayPercent = 100;
        config.faults.strayDelayMs = 200;
        StartSim({config});
        RawClient client;
        client.Send("127.0.0.2", Request(cmdReadStatus, {}, 5));
        std::vector<uint8_t> answer, late;
        QVERIFY(client.Receive(answer, 2000));
        // The stray copy comes about 200 ms later and is byte for byte the same as the first
        // answer.
        QVERIFY(client.Receive(late, 3000));
        QCOMPARE(late, answer);
        QVERIFY(Parse(late).ok);
    }

    void faultsRepeatForTheSameSeed()
    {
        // Which answers are lost is read from the counters, not from timing, so a slow machine
        // cannot change the pattern.
        auto run = [this]() {
            auto config = Controller(5, "127.0.0.2");
            config.seed = 7;
            config.faults.lostAnswerPercent = 50;
            sim::TSimController& controller = StartSim({config}).Controller(0);
            RawClient client;
            std::string pattern;
            for (uint64_t i = 1; i <= 24; ++i) {
                const uint64_t lostBefore = controller.AnswersLost();
                client.Send("127.0.0.2", Request(cmdPing, {}, 5));
                const int64_t end = platform::TickCount() + 5000;
                // Waits until the controller has accounted for ping i, as sent or as lost, before
                // the next one is sent.
                while (controller.AnswersSent() + controller.AnswersLost() < i && platform::TickCount() < end)
                    platform::SleepMs(1);
                pattern += controller.AnswersLost() > lostBefore ? '-' : 'a';
            }
            size_t received = 0;
            std::vector<uint8_t> answer;
            // Counts the datagrams that really arrived, which must equal the number of 'a' marks.
            while (client.Receive(answer, 1000))
                ++received;
            fSim.reset();
            return std::make_pair(pattern, received);
        };
        const auto [first, received] = run();
        QCOMPARE(size_t(std::count(first.begin(), first.end(), 'a')), received);
        // The same seed must give the same pattern, and the pattern must hold both kinds so it is
        // not trivially all one or the other.
        QCOMPARE(run().first, first);
        QVERIFY(first.find('a') != std::string::npos && first.find('-') != std::string::npos);
    }

    void refusesWhatIsNotLoopback()
    {
        sim::TSimulator outside;
        // A non-loopback address is refused, and so is the loopback broadcast address.
        QVERIFY(!outside.AddController(Controller(5, "198.51.100.3")));
        QVERIFY(!outside.AddController(Controller(5, "127.255.255.255")));
        QVERIFY(outside.AddController(Controller(5, "127.0.0.9")));
        // Two controllers in one simulator may not share an address.
        QVERIFY(!outside.AddController(Controller(6, "127.0.0.9"))); // address taken

        // A second simulator on the same address must not start and silently share the requests.
        StartSim({Controller(5, "127.0.0.2")});
        sim::TSimulator second;
        second.SetModuleBusFactory([](const auto&, uint32_t) { return std::make_unique<sim::NullModuleBus>(); });
        QVERIFY(second.AddController(Controller(7, "127.0.0.2")));
        std::string error;
        // The address is already bound by the simulator started above, so Start fails, names the
        // address in the error, and leaves the second simulator stopped.
        QVERIFY(!second.Start(&error));
        QVERIFY(error.find("127.0.0.2") != std::string::npos);
        QVERIFY(!second.Running());
    }
};

QTEST_GUILESS_MAIN(TestSimController)
#include "tst_sim_controller.moc"
