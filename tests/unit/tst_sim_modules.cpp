// Virtual modules on the module bus, driven directly through the bus interface (no sockets).
#include "TestSupport.h"
#include "link/uOBus.h"
#include "sim/SimModules.h"

#include <QElapsedTimer>

#include <functional>
#include <map>
#include <set>
#include <thread>

using namespace sim;

namespace {

// Builds a PC-to-module frame whose id joins the command code and the NAD. Every caller here
// passes at most 8 data bytes.
SimCanFrame Cmd(uint8_t code, uint32_t nad, std::vector<uint8_t> data = {})
{
    SimCanFrame f;
    f.id = SimFrameId(code, nad);
    f.len = uint8_t(data.size());
    std::copy(data.begin(), data.end(), f.data);
    return f;
}

// A data stream as the PC sends a block: 8-byte frames with more to follow, the rest as last frame.
std::vector<SimCanFrame> DataStream(uint32_t nad, const std::vector<uint8_t>& bytes)
{
    std::vector<SimCanFrame> frames;
    // Example: 9 bytes give a StreamData frame of 8 and then a StrendData frame of 1. Exactly 8
    // bytes give a single StrendData frame of 8. An empty vector gives no frames at all.
    for (size_t pos = 0; pos < bytes.size(); pos += 8) {
        size_t n = std::min<size_t>(8, bytes.size() - pos);
        bool last = pos + n == bytes.size();
        frames.push_back(Cmd(last ? mbxcode::StrendData : mbxcode::StreamData, nad,
                             {bytes.begin() + std::ptrdiff_t(pos), bytes.begin() + std::ptrdiff_t(pos + n)}));
    }
    return frames;
}

// Addresses go high byte first, so 0xFFF0 becomes {0xFF, 0xF0}. ReadCodeArgs appends the size in
// the same order.
std::vector<uint8_t> WriteCodeArgs(uint16_t address) { return {uint8_t(address >> 8), uint8_t(address)}; }
std::vector<uint8_t> ReadCodeArgs(uint16_t address, uint16_t size)
{
    return {uint8_t(address >> 8), uint8_t(address), uint8_t(size >> 8), uint8_t(size)};
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> b(n);
    // Byte i is seed + 37 * i, modulo 256, so neighbouring bytes always differ and a write shifted
    // by one byte cannot match. With seed 3 this gives 3, 40, 77, ...
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 37);
    return b;
}

struct TTimedFrame {
    qint64 ms;
    SimCanFrame frame;
};

// Stands where the controller stands: sends the PC's frames and collects the modules' frames every
// 5 ms, noting when each arrived.
class TBusPoller {
public:
    // The clock starts with the poller, so every TTimedFrame::ms is measured from the poller's
    // creation.
    explicit TBusPoller(ISimModuleBus& bus) : fBus(bus) { fClock.start(); }

    void Send(const std::vector<SimCanFrame>& frames) { fBus.DeliverFromPC(frames); }

    // Collects until done() holds or timeoutMs pass; true when done() held.
    bool CollectUntil(const std::function<bool()>& done, int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        while (true) {
            // Each pass drains the bus with a 1020-byte limit. takeForPCRespectsTheByteLimit shows
            // that each frame costs 5 + len bytes of that limit.
            for (const auto& f : fBus.TakeForPC(1020))
                frames.push_back({fClock.elapsed(), f});
            // done() is tested only after a batch is taken, so even a condition that already holds
            // collects once. A batch taken just before the timeout still counts toward the result.
            if (done())
                return true;
            if (t.elapsed() > timeoutMs)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The predicate never holds, so CollectFor always waits the full time and returns nothing
    // useful.
    void CollectFor(int ms) { CollectUntil([] { return false; }, ms); }
    void Clear() { frames.clear(); }

    std::vector<SimCanFrame> With(uint8_t code, uint32_t nad) const
    {
        std::vector<SimCanFrame> out;
        for (const auto& t : frames)
            if (SimFrameCode(t.frame.id) == code && SimFrameNAD(t.frame.id) == nad)
                out.push_back(t.frame);
        return out;
    }
    // Answers (everything but announcements) from one NAD.
    std::vector<SimCanFrame> AnswersFrom(uint32_t nad) const
    {
        std::vector<SimCanFrame> out;
        for (const auto& t : frames)
            if (SimFrameCode(t.frame.id) != mbxcode::Announce && SimFrameNAD(t.frame.id) == nad)
                out.push_back(t.frame);
        return out;
    }
    size_t Count(uint8_t code, uint32_t nad) const { return With(code, nad).size(); }
    // The predicate recounts on each call, so it sees frames collected after it was made. It
    // captures this, so the poller must outlive it.
    std::function<bool()> Has(uint8_t code, uint32_t nad, size_t n = 1) const
    {
        return [=, this] { return Count(code, nad) >= n; };
    }

    std::vector<TTimedFrame> frames;

private:
    ISimModuleBus& fBus;
    QElapsedTimer fClock;
};

// Joins the first len bytes of each frame in order, which rebuilds the byte stream that the frames
// carried.
std::vector<uint8_t> StreamBytes(const std::vector<SimCanFrame>& frames)
{
    std::vector<uint8_t> b;
    for (const auto& f : frames)
        b.insert(b.end(), f.data, f.data + f.len);
    return b;
}

SimModuleConfig Module(uint32_t nad, uint16_t cardId = 29, uint32_t serial = 1000, uint8_t major = 3)
{
    SimModuleConfig c;
    c.nad = nad;
    c.cardId = cardId;
    c.serial = serial;
    c.versionMajor = major;
    return c;
}

SimModuleConfig InBootLoader(SimModuleConfig c)
{
    c.startInBootLoader = true;
    return c;
}

// Writes one block through the boot loader and waits for its acknowledgement.
bool WriteBlock(TBusPoller& pc, uint32_t nad, uint16_t address, const std::vector<uint8_t>& bytes)
{
    // Earlier acknowledgements are counted first, so the wait is for this block's DataLast and not
    // for one left from a previous block. The result is false if none arrives within 3 s.
    size_t acks = pc.Count(mbxcode::DataLast, nad);
    pc.Send({Cmd(mbxcode::WriteCode, nad, WriteCodeArgs(address))});
    pc.Send(DataStream(nad, bytes));
    return pc.CollectUntil(pc.Has(mbxcode::DataLast, nad, acks + 1), 3000);
}

} // namespace

class TestSimModules : public QObject {
    Q_OBJECT
private slots:
    void announcements()
    {
        // Module b starts in the boot loader with a bus error, so both of its flag bits must
        // appear in byte 0 of its announcements.
        SimModuleConfig a = Module(5, 29);
        SimModuleConfig b = InBootLoader(Module(6, 0x1234));
        b.busError = true;
        TSimModuleBus bus({a, b}, 1);
        TBusPoller pc(bus);
        pc.CollectFor(2600);

        const struct {
            uint32_t nad;
            uint8_t flags;
            uint16_t card;
        } expected[] = {{5, 0, 29}, {6, SimFlagBootLoader | SimFlagBusError, 0x1234}};
        // An announcement is 4 bytes: flags in byte 0 and the card big-endian in bytes 2 and 3,
        // sent as message type 2.
        for (const auto& e : expected) {
            std::vector<qint64> times;
            for (const auto& t : pc.frames) {
                if (t.frame.id != SimFrameId(mbxcode::Announce, e.nad))
                    continue;
                QCOMPARE(int(t.frame.len), 4);
                QCOMPARE(int(t.frame.data[0]), int(e.flags));
                QCOMPARE(int(t.frame.data[2] << 8 | t.frame.data[3]), int(e.card));
                QCOMPARE(int(t.frame.msgType), 2);
                times.push_back(t.ms);
            }
            // At about two announcements a second, 2.6 s gives around five. The range and the gap
            // limits leave room for timer jitter.
            QVERIFY2(times.size() >= 4 && times.size() <= 7, qPrintable(QString::number(times.size())));
            for (size_t i = 1; i < times.size(); ++i) {
                qint64 gap = times[i] - times[i - 1];
                QVERIFY2(gap >= 250 && gap <= 1000, qPrintable(QString::number(gap)));
            }
        }
    }

    // What the modules would have announced over an idle minute: two a second each with their
    // flags and card, an unreliable module's share dropped, the same on every call.
    void idleAnnouncements()
    {
        SimModuleConfig unreliable = Module(7, 50);
        unreliable.dropPercent = 50;
        TSimModuleBus bus({Module(5, 29), InBootLoader(Module(6, 0x1234)), unreliable}, 1);
        const std::vector<SimCanFrame> idle = bus.IdleAnnouncements(60000);
        std::map<uint32_t, int> count;
        for (const SimCanFrame& f : idle) {
            // Masking out the NAD bits leaves only the command part, which must equal an Announce
            // id built for NAD 0.
            QCOMPARE(int(f.id & ~SimNADMask), int(SimFrameId(mbxcode::Announce, 0)));
            QCOMPARE(int(f.len), 4);
            const uint32_t nad = SimFrameNAD(f.id);
            ++count[nad];
            QCOMPARE(int(f.data[0]), nad == 6 ? int(SimFlagBootLoader) : 0);
            QCOMPARE(int(f.data[2] << 8 | f.data[3]), nad == 6 ? 0x1234 : nad == 5 ? 29 : 50);
        }
        // Two a second over 60000 ms gives 120. With half of them dropped, module 7 should land
        // near 60, and the window of 30 to 90 allows for the random spread.
        QCOMPARE(count[5], 120);
        QCOMPARE(count[6], 120);
        QVERIFY2(count[7] >= 30 && count[7] <= 90, qPrintable(QString::number(count[7])));
        // Interleaved as sent, not module after module.
        QVERIFY(SimFrameNAD(idle[0].id) != SimFrameNAD(idle[1].id));
        // With the same bus and seed, a second call must give the same sequence, lost frames
        // included.
        const std::vector<SimCanFrame> again = bus.IdleAnnouncements(60000);
        QCOMPARE(again.size(), idle.size());
        for (size_t i = 0; i < idle.size(); ++i)
            QCOMPARE(again[i].id, idle[i].id);
    }

    void bootLoaderEnterAndLeave()
    {
        TSimModuleBus bus({Module(5)}, 1);
        TBusPoller pc(bus);
        pc.Send({Cmd(mbxcode::StartBoot, 5)});
        // Waits for the boot flag instead of a fixed delay, because the flag shows only in the
        // module's next announcement.
        auto bootAnnounced = [&] {
            for (const auto& f : pc.With(mbxcode::Announce, 5))
                if (f.data[0] & SimFlagBootLoader)
                    return true;
            return false;
        };
        QVERIFY(pc.CollectUntil(bootAnnounced, 2000));
        QVERIFY(bus.Module(0)->bootLoaderActive);

        pc.Send({Cmd(mbxcode::ExitBoot, 5)});
        pc.Clear();
        QVERIFY(pc.CollectUntil(pc.Has(mbxcode::Announce, 5), 2000));
        QCOMPARE(int(pc.With(mbxcode::Announce, 5).back().data[0]), 0);
        QVERIFY(!bus.Module(0)->bootLoaderActive);
        QVERIFY(pc.AnswersFrom(5).empty()); // neither command is answered
    }

    void cardInformation()
    {
        SimModuleConfig c = Module(7, 35, 123456);
        c.versionMinor = 2;
        c.transferDate = 0x5A8C6E21;
        TSimModuleBus bus({c}, 1);
        TBusPoller pc(bus);
        pc.Send({Cmd(mbxcode::StrendInfo, 7)});
        QVERIFY(pc.CollectUntil(pc.Has(mbxcode::InfoLast, 7), 2000));
        // Collecting a little longer after InfoLast lets a stray fourth answer show up before the
        // count is checked.
        pc.CollectFor(100);

        auto answers = pc.AnswersFrom(7);
        QCOMPARE(int(answers.size()), 3);
        const uint8_t codes[] = {mbxcode::InfoMore, mbxcode::InfoMore, mbxcode::InfoLast};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(int(SimFrameCode(answers[size_t(i)].id)), int(codes[i]));
            QCOMPARE(int(answers[size_t(i)].len), 8);
        }
        // The three answers carry 24 bytes, and only the first 20 are fixed. The remaining bytes
        // hold the power-on time, which changes from run to run.
        auto info = StreamBytes(answers);
        // card 35, code size 4096, version 3.2.0.0, serial 123456 big-endian, date little-endian,
        // two unused bytes, scan frequency 100; the power-on time follows.
        QCOMPARE(testsupport::Hex({info.begin(), info.begin() + 20}),
                 std::string("002310000302000000" "01E240" "216E8C5A" "0000" "0064"));
    }

    // The image checksum covers bytes 0..79 and 144 to the end, as one run of bytes.
    void imageChecksum_data()
    {
        QTest::addColumn<int>("size");
        // The sizes sit around the 144-byte boundary. A size of 145 adds exactly one byte after
        // the excluded range, 144 and 100 leave only bytes 0 to 79, and 100 also ends inside the
        // excluded range.
        QTest::newRow("module image") << int(SimImageSize);
        QTest::newRow("just past the header") << 145;
        QTest::newRow("header only") << 144;
        QTest::newRow("shorter than the header") << 100;
    }
    void imageChecksum()
    {
        QFETCH(int, size);
        auto image = Pattern(size_t(size), 3);
        // Builds the expected input by hand. For size 145 it is bytes 0 to 79 plus byte 144, 81
        // bytes in all, checksummed from a start value of 0.
        std::vector<uint8_t> joined(image.begin(), image.begin() + std::min(size, 80));
        if (size > 144)
            joined.insert(joined.end(), image.begin() + 144, image.end());
        uint16_t expected = FrameChecksum(joined.data(), int(joined.size()), 0);
        QCOMPARE(SimImageChecksum(image.data(), uint32_t(size)), expected);
        // Byte 100 lies in the excluded range 80 to 143, so flipping it must leave the checksum
        // unchanged. Only sizes above 100 have that byte.
        if (size > 100) {
            image[100] ^= 0xFF; // inside the header: no effect
            QCOMPARE(SimImageChecksum(image.data(), uint32_t(size)), expected);
        }
    }

    void writeThenReadBack_data()
    {
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("size");
        // The rows cover one byte, exactly one full frame, one byte past a frame, sixteen full
        // frames, and a block that runs past 0xFFFF.
        QTest::newRow("1 byte") << 0xC000 << 1;
        QTest::newRow("8 bytes, one last frame") << 0x2000 << 8;
        QTest::newRow("9 bytes") << 0x2000 << 9;
        QTest::newRow("128 bytes") << 0x0100 << 128;
        QTest::newRow("wraps past 0xFFFF") << 0xFFF0 << 32;
    }
    void writeThenReadBack()
    {
        QFETCH(int, address);
        QFETCH(int, size);
        TSimModuleBus bus({InBootLoader(Module(5))}, 1);
        TBusPoller pc(bus);
        // The pattern is seeded with the size, so each row writes different bytes.
        auto data = Pattern(size_t(size), uint8_t(size));

        QVERIFY(WriteBlock(pc, 5, uint16_t(address), data));
        auto acks = pc.With(mbxcode::DataLast, 5);
        QCOMPARE(int(acks.size()), 1);
        QCOMPARE(int(acks[0].len), 0);
        QCOMPARE(int(bus.Module(0)->blocksWritten), 1);
        // ReadMemory reads module 0's memory directly, without the bus, so this checks what was
        // stored apart from how it is read back.
        QCOMPARE(bus.ReadMemory(0, uint32_t(address), uint32_t(size)), data);

        pc.Clear();
        pc.Send({Cmd(mbxcode::ReadCode, 5, ReadCodeArgs(uint16_t(address), uint16_t(size)))});
        QVERIFY(pc.CollectUntil(pc.Has(mbxcode::DataLast, 5), 2000));
        auto stream = pc.AnswersFrom(5);
        // A read of n bytes answers in (n + 7) / 8 frames, so 9 bytes give 2 frames and 128 give
        // 16. Every frame but the last is DataMore.
        QCOMPARE(int(stream.size()), (size + 7) / 8);
        for (size_t i = 0; i + 1 < stream.size(); ++i)
            QCOMPARE(int(SimFrameCode(stream[i].id)), int(mbxcode::DataMore));
        QCOMPARE(StreamBytes(stream), data);
    }

    // The boot loader stores a block only in its exact layout, so that a change in how the PC lays
    // out a block fails a test instead of writing shifted bytes. Frames: A<n> address frame of n
    // bytes, M<n> more-to-follow data frame, L<n> last data frame, R a read request in between.
    void blockLayoutIsChecked_data()
    {
        QTest::addColumn<QString>("frames");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<int>("layoutErrors");
        QTest::addColumn<int>("abandoned");
        QTest::newRow("9 bytes") << "A2 M8 L1" << true << 0 << 0;
        QTest::newRow("one last frame of 8") << "A2 L8" << true << 0 << 0;
        QTest::newRow("128 bytes") << "A2 M8 M8 M8 M8 M8 M8 M8 M8 M8 M8 M8 M8 M8 M8 M8 L8" << true << 0 << 0;
        // A refused frame ends the block: the frames after it have no address frame either.
        QTest::newRow("more-to-follow frame of 7") << "A2 M7 L1" << false << 2 << 0;
        QTest::newRow("empty last frame") << "A2 M8 L0" << false << 1 << 0;
        // Sixteen M8 frames fill 128 bytes, and the seventeenth is refused. The L1 after it then
        // has no address frame, which makes two errors.
        QTest::newRow("129 bytes") << "A2 M8 M8 M8 M8 M8 M8 M8 M8 M8 M8 M8 M8 M8 M8 M8 M8 L1" << false << 2 << 0;
        QTest::newRow("data without address") << "L4" << false << 1 << 0;
        // The three-byte address frame is refused, and the L4 after it has no address frame, so
        // two errors.
        QTest::newRow("address frame of 3 bytes") << "A3 L4" << false << 2 << 0;
        QTest::newRow("cut short by a read") << "A2 M8 R" << false << 0 << 1;
        // The second address frame abandons the first block, and the 2 bytes that follow are
        // stored as a new block.
        QTest::newRow("cut short by the next block") << "A2 M8 A2 L2" << true << 0 << 1;
    }
    void blockLayoutIsChecked()
    {
        QFETCH(QString, frames);
        QFETCH(bool, stored);
        QFETCH(int, layoutErrors);
        QFETCH(int, abandoned);
        TSimModuleBus bus({InBootLoader(Module(5))}, 1);
        TBusPoller pc(bus);
        // The 160 bytes cover the largest block tried, 136 bytes, so any stray write into the area
        // shows up.
        const auto before = bus.ReadMemory(0, 0x2000, 160);
        std::vector<uint8_t> sent;
        uint8_t next = 1;
        for (const QString& f : frames.split(' ')) {
            // Every data frame takes fresh consecutive bytes from next, so bytes stored out of
            // order or shifted differ from sent.
            const int n = f.mid(1).toInt();
            std::vector<uint8_t> data;
            for (int i = 0; i < n; ++i)
                data.push_back(next++);
            // The address frame carries 0x2000 cut or padded with zeros to n bytes, so A3 sends a
            // third byte of 0. It also clears sent, because only bytes after the latest address
            // frame belong to the block.
            if (f[0] == 'A') {
                data = WriteCodeArgs(0x2000);
                data.resize(size_t(n));
                sent.clear();
                pc.Send({Cmd(mbxcode::WriteCode, 5, data)});
            } else if (f[0] == 'R') {
                pc.Send({Cmd(mbxcode::ReadCode, 5, ReadCodeArgs(0x4000, 1))});
            } else {
                sent.insert(sent.end(), data.begin(), data.end());
                pc.Send({Cmd(f[0] == 'M' ? mbxcode::StreamData : mbxcode::StrendData, 5, data)});
            }
        }
        pc.CollectFor(300);
        const auto state = bus.Module(0);
        QCOMPARE(int(state->layoutErrors), layoutErrors);
        QCOMPARE(int(state->blocksAbandoned), abandoned);
        // Success is judged by an acknowledgement. Rows with a read are excluded because the
        // read's own DataLast answer would count as one.
        QCOMPARE(pc.Count(mbxcode::DataLast, 5) > 0 && !frames.contains('R'), stored);
        QCOMPARE(int(state->blocksWritten), stored ? 1 : 0);
        auto expected = before;
        if (stored)
            std::copy(sent.begin(), sent.end(), expected.begin());
        QCOMPARE(bus.ReadMemory(0, 0x2000, 160), expected);
    }

    void memoryCommandsNeedTheBootLoader()
    {
        TSimModuleBus bus({Module(5)}, 1);
        TBusPoller pc(bus);
        // This module is not in the boot loader, so all three commands must be ignored.
        auto before = bus.ReadMemory(0, 0x2000, 16);
        pc.Send({Cmd(mbxcode::WriteCode, 5, WriteCodeArgs(0x2000))});
        pc.Send(DataStream(5, Pattern(16, 1)));
        pc.Send({Cmd(mbxcode::ReadCode, 5, ReadCodeArgs(0x2000, 16))});
        pc.CollectFor(800);
        QVERIFY(pc.AnswersFrom(5).empty());
        QCOMPARE(bus.ReadMemory(0, 0x2000, 16), before);
        // The count is one WriteCode, two data frames for the 16 bytes and one ReadCode: each is
        // received and counted but none is answered.
        QCOMPARE(int(bus.Module(0)->framesReceived), 4);
    }

    void newNADTakesEffectWhenLeavingTheBootLoader()
    {
        TSimModuleBus bus({Module(5)}, 1);
        TBusPoller pc(bus);
        pc.Send({Cmd(mbxcode::StartBoot, 5)});
        QVERIFY(WriteBlock(pc, 5, uint16_t(SimNADFieldAddress), {0, 0, 0x01, 0x50})); // 42 * 8
        // The new NAD is written but does not apply while the boot loader runs.
        QCOMPARE(bus.Module(0)->nad, 5u);

        // Still reachable at the old NAD until the boot loader is left.
        pc.Send({Cmd(mbxcode::StrendInfo, 5)});
        QVERIFY(pc.CollectUntil(pc.Has(mbxcode::InfoLast, 5), 2000));

        pc.Send({Cmd(mbxcode::ExitBoot, 5)});
        // Waits for the new NAD before clearing, so the 1.2 s that follow hold only announcements
        // made after the change.
        QVERIFY(pc.CollectUntil([&] { return bus.Module(0)->nad == 42; }, 2000));
        pc.Clear();
        pc.CollectFor(1200);
        QVERIFY(pc.Count(mbxcode::Announce, 42) >= 1);
        QCOMPARE(int(pc.Count(mbxcode::Announce, 5)), 0);
        QCOMPARE(int(pc.With(mbxcode::Announce, 42).back().data[0]), 0);
    }

    void firmwareThatDoesNotStart_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("invalid image checksum") << "invalid";
        QTest::newRow("code byte changed") << "corrupted";
        QTest::newRow("never starts") << "never";
    }
    // The module keeps announcing its boot loader after MBX_ExitBoot; once the fault is gone the
    // same command starts the firmware.
    void firmwareThatDoesNotStart()
    {
        QFETCH(QString, fault);
        SimModuleConfig c = Module(5);
        // Only the invalid row starts with firmware marked invalid. The other two faults are made
        // after the module enters the boot loader.
        c.firmwareValid = fault != "invalid";
        TSimModuleBus bus({c}, 1);
        TBusPoller pc(bus);
        pc.Send({Cmd(mbxcode::StartBoot, 5)});
        auto original = bus.ReadMemory(0, 0x200, 1);
        if (fault == "corrupted")
            QVERIFY(WriteBlock(pc, 5, 0x200, {uint8_t(original[0] ^ 0x01)}));
        if (fault == "never")
            QVERIFY(bus.SetNeverStarts(0, true));

        pc.Send({Cmd(mbxcode::ExitBoot, 5)});
        pc.Clear();
        pc.CollectFor(1300);
        auto ann = pc.With(mbxcode::Announce, 5);
        // 1.3 s is long enough for at least two announcements, and every one of them must still
        // carry the boot flag.
        QVERIFY(ann.size() >= 2);
        for (const auto& f : ann)
            QVERIFY(f.data[0] & SimFlagBootLoader);
        QVERIFY(bus.Module(0)->bootLoaderActive);

        if (fault == "invalid") {
            // Repairs the invalid row by checksumming the current image and writing the result,
            // high byte first, at offset 24 of the header.
            auto image = bus.ReadMemory(0, 0, SimImageSize);
            uint16_t crc = SimImageChecksum(image.data(), SimImageSize);
            QVERIFY(WriteBlock(pc, 5, uint16_t(SimHeaderAddress + 24), {uint8_t(crc >> 8), uint8_t(crc)}));
        } else if (fault == "corrupted") {
            QVERIFY(WriteBlock(pc, 5, 0x200, original));
        } else {
            QVERIFY(bus.SetNeverStarts(0, false));
        }
        pc.Send({Cmd(mbxcode::ExitBoot, 5)});
        QVERIFY(pc.CollectUntil([&] { return !bus.Module(0)->bootLoaderActive; }, 2000));
        // No NAD field was written, so the module comes back at its old NAD.
        QCOMPARE(bus.Module(0)->nad, 5u);
    }

    // The PC's split: NAD 0 into the header of every module at the NAD, then leave the boot loader.
    void split()
    {
        // Modules 0 and 1 share NAD 5. Module 2 is also at 5 but has major version 2. Module 3 is
        // at 9 and is not addressed.
        std::vector<SimModuleConfig> configs{Module(5, 29, 1), Module(5, 29, 2), Module(5, 35, 3, 2), Module(9)};
        std::vector<uint32_t> first;
        for (int run = 0; run < 2; ++run) {
            TSimModuleBus bus(configs, 77);
            TBusPoller pc(bus);
            // All four commands go in one delivery: enter the boot loader, address the NAD field,
            // write four zero bytes as the last frame, then leave.
            pc.Send({Cmd(mbxcode::StartBoot, 5), Cmd(mbxcode::WriteCode, 5, WriteCodeArgs(SimNADFieldAddress)),
                     Cmd(mbxcode::StrendData, 5, {0, 0, 0, 0}), Cmd(mbxcode::ExitBoot, 5)});
            QVERIFY(pc.CollectUntil([&] { return bus.ModulesAtNAD(5).empty(); }, 3000));
            pc.CollectFor(50);
            // All three modules at NAD 5 acknowledge the write, including the one with old
            // firmware.
            QCOMPARE(int(pc.Count(mbxcode::DataLast, 5)), 3); // each module acknowledged the write

            uint32_t a = bus.Module(0)->nad, b = bus.Module(1)->nad;
            // The new NADs must be nonzero, different from each other and clear of both NADs
            // already in use.
            QVERIFY(a != 0 && b != 0 && a != b);
            QVERIFY(a != 5 && b != 5 && a != 9 && b != 9);
            QCOMPARE(bus.Module(2)->nad, 0u);   // old firmware
            QCOMPARE(bus.Module(3)->nad, 9u);   // did not hear it
            for (int id = 0; id < 4; ++id)
                QVERIFY(!bus.Module(id)->bootLoaderActive);
            // The chosen NAD is kept in the header, so it survives the next boot loader run.
            auto field = bus.ReadMemory(0, SimNADFieldAddress, 4);
            // Bytes 1 to 3 form a 24-bit value, and shifting it right by three gives the NAD. For
            // example 0x000150 >> 3 = 42.
            QCOMPARE(uint32_t(field[1] << 16 | field[2] << 8 | field[3]) >> 3, a);

            pc.Clear();
            // Module 2 stays at NAD 0 and must keep announcing there.
            QVERIFY(pc.CollectUntil(pc.Has(mbxcode::Announce, 0), 1500));
            if (run == 0)
                first = {a, b};
            else
                QCOMPARE(std::vector<uint32_t>({a, b}), first); // same seed, same choice
        }
    }

    void duplicateNADBothAnswer()
    {
        TSimModuleBus bus({Module(5, 29, 1), Module(6, 35, 2)}, 1);
        // SetNAD puts the second module at NAD 5 too, so one request gets two complete answers:
        // four InfoMore and two InfoLast frames.
        QVERIFY(bus.SetNAD(1, 5));
        TBusPoller pc(bus);
        pc.Send({Cmd(mbxcode::StrendInfo, 5)});
        QVERIFY(pc.CollectUntil(pc.Has(mbxcode::InfoLast, 5, 2), 2000));
        // The extra 1.2 s lets both modules announce at the shared NAD, so both cards appear and
        // NAD 6 stays silent.
        pc.CollectFor(1200);
        QCOMPARE(int(pc.Count(mbxcode::InfoMore, 5)), 4);
        QCOMPARE(int(pc.Count(mbxcode::InfoLast, 5)), 2);
        std::set<int> cards;
        for (const auto& f : pc.With(mbxcode::Announce, 5))
            cards.insert(f.data[2] << 8 | f.data[3]);
        QCOMPARE(cards, std::set<int>({29, 35}));
        QCOMPARE(int(pc.Count(mbxcode::Announce, 6)), 0);
    }

    void unreliableModuleIsRepeatable()
    {
        SimModuleConfig c = Module(5);
        c.dropPercent = 50;
        std::vector<size_t> answered;
        for (int run = 0; run < 2; ++run) {
            TSimModuleBus bus({c}, 4242);
            TBusPoller pc(bus);
            // With 40 requests and half of the answers dropped, about 20 should arrive. The same
            // seed in both runs must drop the same ones.
            pc.Send(std::vector<SimCanFrame>(40, Cmd(mbxcode::StrendInfo, 5)));
            pc.CollectFor(1000);
            size_t more = pc.Count(mbxcode::InfoMore, 5), last = pc.Count(mbxcode::InfoLast, 5);
            QCOMPARE(more, 2 * last); // answers are lost whole, never part of a stream
            QVERIFY2(last >= 8 && last <= 32, qPrintable(QString::number(last)));
            answered.push_back(last);
        }
        QCOMPARE(answered[0], answered[1]);
    }

    void takeForPCRespectsTheByteLimit()
    {
        TSimModuleBus bus({InBootLoader(Module(5))}, 1);
        // A read of 1024 bytes from address 0 gives 128 frames of 8 bytes.
        bus.DeliverFromPC({Cmd(mbxcode::ReadCode, 5, ReadCodeArgs(0, 1024))});
        QElapsedTimer t;
        t.start();
        while (bus.QueuedForPC() < 128 && t.elapsed() < 2000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        QVERIFY(bus.QueuedForPC() >= 128);

        // Even an empty frame costs 5 bytes, so a 4-byte limit returns nothing.
        QVERIFY(bus.TakeForPC(4).empty());
        std::vector<SimCanFrame> all;
        while (true) {
            // With a 100-byte limit, each take returns at most seven full frames, since 7 * 13 =
            // 91. The loop ends at the first empty take.
            auto part = bus.TakeForPC(100);
            int packed = 0;
            for (const auto& f : part)
                packed += 5 + f.len;
            QVERIFY(packed <= 100);
            if (part.empty())
                break;
            all.insert(all.end(), part.begin(), part.end());
        }
        std::vector<SimCanFrame> data;
        // Announcements queued in the meantime are removed before the read data is compared.
        for (const auto& f : all)
            if (SimFrameCode(f.id) != mbxcode::Announce)
                data.push_back(f);
        QCOMPARE(int(data.size()), 128);
        QCOMPARE(StreamBytes(data), bus.ReadMemory(0, 0, 1024));
    }

    void outgoingQueueIsBounded()
    {
        TSimModuleBus bus({InBootLoader(Module(5))}, 1);
        // Two reads of 0xFFFF bytes each ask for far more frames than the queue may hold, so
        // frames must be dropped and counted.
        bus.DeliverFromPC({Cmd(mbxcode::ReadCode, 5, ReadCodeArgs(0, 0xFFFF)),
                           Cmd(mbxcode::ReadCode, 5, ReadCodeArgs(0, 0xFFFF))});
        QElapsedTimer t;
        t.start();
        while (bus.FramesDroppedForPC() == 0 && t.elapsed() < 3000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        QVERIFY(bus.FramesDroppedForPC() > 0);
        QVERIFY(bus.QueuedForPC() <= SimMaxQueuedFrames);
    }

    void addAndRemoveAtRunTime()
    {
        TSimModuleBus bus({Module(5)}, 1);
        TBusPoller pc(bus);
        // AddModule returns the new module's id, and ModuleIds lists ids in the order they were
        // added.
        int id = bus.AddModule(Module(77, 107, 9));
        QVERIFY(pc.CollectUntil(pc.Has(mbxcode::Announce, 77), 1500));
        QCOMPARE(bus.ModuleIds(), std::vector<int>({0, id}));

        QVERIFY(bus.RemoveModule(id));
        QVERIFY(!bus.Module(id));
        // Removing an id a second time fails, and Module() returns null for a removed id.
        QVERIFY(!bus.RemoveModule(id));
        pc.Clear();
        pc.Send({Cmd(mbxcode::StrendInfo, 77)});
        pc.CollectFor(1200);
        QCOMPARE(int(pc.Count(mbxcode::Announce, 77)), 0);
        QVERIFY(pc.AnswersFrom(77).empty());
        // Module 5 keeps announcing, which shows the bus still runs while NAD 77 stays silent.
        QVERIFY(pc.Count(mbxcode::Announce, 5) >= 1);
    }
};

QTEST_GUILESS_MAIN(TestSimModules)
#include "tst_sim_modules.moc"
