// Frame codec: checksum, password hash, building and parsing frames.
#include "TestSupport.h"
#include "link/uOBus.h"
#include "link/uReceiveBuffer.h"

#include <random>

using testsupport::Bytes;
using testsupport::Hex;

class TestCodec : public QObject {
    Q_OBJECT
private slots:
    // The expected values below imply each byte is XORed with 0x5A and multiplied by a weight
    // picked by its position modulo 16. Position 0 has weight 1181 and position 1 has weight 3079,
    // and the products are added to the start value in 16 bits.
    void checksum_data()
    {
        QTest::addColumn<QString>("bytes");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("expected");
        QTest::newRow("empty returns start") << "" << 0x1234 << 0x1234;
        QTest::newRow("5A at 0 is 0") << "5A" << 0 << 0;
        QTest::newRow("5B at 0 is 1181") << "5B" << 0 << 1181;
        // 16 bytes of 0x5A contribute nothing; position 16 reuses weight 0.
        QTest::newRow("position 16 uses weight 0")
            << "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5B" << 0 << 1181;
        // 0xA5 ^ 0x5A is 0xFF, and 0xFF * 1181 = 301155 (0x49863), of which only 0x9863 (39011) is
        // kept.
        QTest::newRow("product truncated to 16 bits") << "A5" << 0 << int((0xFF * 1181) & 0xFFFF);
        // The second byte uses weight 3079: 301155 + 785145 = 1086300, which wraps to 37724
        // (0x935C).
        QTest::newRow("sum wraps") << "A5A5" << 0 << int(((0xFF * 1181) + (0xFF * 3079)) & 0xFFFF);
    }
    void checksum()
    {
        QFETCH(QString, bytes);
        QFETCH(int, start);
        QFETCH(int, expected);
        // Bytes turns the hex text into a byte vector; the empty row yields zero bytes, so the
        // start value must come back unchanged.
        auto b = Bytes(bytes.toStdString());
        // The start value is narrowed to 16 bits, as the function takes it; 0x1234 fits, so the
        // row compares exactly.
        QCOMPARE(int(FrameChecksum(b.data(), int(b.size()), uint16_t(start))), expected);
    }

    void passwordHash()
    {
        // Empty text with start 0 stays 0, the same as an empty checksum.
        QCOMPARE(PasswordHash(u"", 0), uint16_t(0));
        // 0x41 ^ 0x5A = 0x1B, and 0x1B * 1181 = 31887 (0x7C8F). This is the same weighting as the
        // frame checksum, applied to the text's code units.
        QCOMPARE(PasswordHash(u"A", 0), uint16_t(((0x41 ^ 0x5A) * 1181) & 0xFFFF));
        QCOMPARE(PasswordHash(u"Z", 0), uint16_t(0)); // low byte 0x5A hashes like the empty text
        // Only the low byte of a code unit counts.
        QCOMPARE(PasswordHash(u"\u0141", 0), PasswordHash(u"A", 0));
    }

    void buildPing()
    {
        // The buffer starts zeroed, so every byte in the expected hex comes from BuildFrame
        // itself.
        uint8_t data[obus::MaxRequestFrame] = {};
        uint16_t len = 0;
        // len goes in as the count of data bytes (none here) and comes back as the whole frame
        // length.
        QVERIFY(BuildFrame(1, 5, 16, TMessageDirection::md_REQ, TMessageType::mt_COMMAND, data, len, 0));
        QCOMPARE(int(len), 19);
        // The length field (bytes 2–3, little-endian) reads 5 for zero data bytes. The last
        // argument sits in the two bytes just before the final two.
        QCOMPARE(Hex({data, data + len}), std::string("AA5505000100000005000000000010000004" "14"));
    }

    void buildLimits()
    {
        // The buffer has slack beyond the maximum request frame, and every byte is preset to 0x33,
        // so the rejected call below can be checked for writing nothing at all.
        uint8_t data[obus::MaxRequestFrame + 8];
        std::fill(std::begin(data), std::end(data), uint8_t(0x33));
        // 1023 data bytes is the largest count accepted. The frame grows to 1023 + 19 = 1042
        // bytes, and the length field to 1023 + 5 = 1028.
        uint16_t len = 1023;
        QVERIFY(BuildFrame(1, 5, 34, TMessageDirection::md_REQ, TMessageType::mt_COMMAND, data, len, 0xBEEF));
        QCOMPARE(int(len), 1042);
        QCOMPARE(int(data[2] | data[3] << 8), 1028);
        // The last argument lands at 1042 - 4 = 1038, little-endian, ahead of the closing two
        // bytes.
        QCOMPARE(int(data[1038] | data[1039] << 8), 0xBEEF);

        std::fill(std::begin(data), std::end(data), uint8_t(0x33));
        // One more data byte is refused. len keeps its input value and no byte of the buffer
        // changes.
        len = 1024;
        QVERIFY(!BuildFrame(1, 5, 34, TMessageDirection::md_REQ, TMessageType::mt_COMMAND, data, len, 0));
        QCOMPARE(int(len), 1024);
        QVERIFY(std::all_of(std::begin(data), std::end(data), [](uint8_t b) { return b == 0x33; }));
    }

    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("rest");
        QTest::addColumn<int>("check"); // what the text at the start can still become
        const int frame = int(TFrameCheck::fcFrame), more = int(TFrameCheck::fcIncomplete),
                  never = int(TFrameCheck::fcInvalid);
        // An answer with no data has length field 2 and is 16 bytes, that is 32 hex characters.
        const QString ans = answer("", 7, 1, 1);
        QTest::newRow("L=2 with data empty") << ans << true << "" << frame;
        // 27 characters stop inside the header and mid-byte; the text can still grow into a frame.
        QTest::newRow("short text") << ans.left(27) << false << ans.left(27) << more;
        QTest::newRow("marker only") << QString("AA5") << false << "AA5" << more;
        // A length field of 1 ("0100", little-endian) is below the 2 that even an empty answer
        // carries. The text is rejected however many characters follow.
        QTest::newRow("L=1") << "AA550100" + QString(40, '0') << false << "AA550100" + QString(40, '0') << never;
        // "0104" reads as 0x0401 = 1025, above the largest length these rows accept. The check
        // fails on the header, so the long body changes nothing.
        QTest::newRow("L=1025") << "AA550104" + QString(2100, '0') << false << "AA550104" + QString(2100, '0')
                                << never;
        // The bad length is recognised from the length field alone, without waiting for a body.
        QTest::newRow("L=1025 without its body") << QString("AA550104") << false << "AA550104" << never;
        // 34 of the frame's 36 characters: the checksum byte is missing, so the answer is still
        // "more".
        QTest::newRow("incomplete") << answer("0102", 7, 1, 1).left(34) << false
                                    << answer("0102", 7, 1, 1).left(34) << more;
        // The first frame is taken off the buffer and the trailing partial marker is left for
        // later input.
        QTest::newRow("frame then partial") << answer("0102", 7, 1, 1) + "AA5506" << true << "AA5506" << frame;
        QString flipped = ans;
        // Flipping the last hex digit changes only the checksum's high byte, which must be enough
        // to reject the frame.
        flipped[flipped.size() - 1] = flipped.back() == '0' ? '1' : '0';
        QTest::newRow("one checksum bit") << flipped << false << flipped << never;
        QTest::newRow("no marker") << "BB55" + ans.mid(4) << false << "BB55" + ans.mid(4) << never;
        // Characters 20–21 fall inside the header's address bytes; a non-hex pair there makes the
        // text unusable.
        QTest::newRow("non-hex inside") << ans.left(20) + "ZZ" + ans.mid(22) << false
                                        << ans.left(20) + "ZZ" + ans.mid(22) << never;
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, rest);
        QFETCH(int, check);
        std::string buffer = text.toStdString(), frame, data;
        size_t frameChars = 0;
        // CheckFrame only judges the text. frameChars is an output this test does not inspect.
        QCOMPARE(int(CheckFrame(buffer, frameChars)), check);
        int32_t from = 0, to = 0;
        uint8_t dir = 0, type = 0;
        // Every failing row expects the buffer unchanged, so ParseFrame removes text only when it
        // returns a frame.
        QCOMPARE(ParseFrame(buffer, frame, from, to, dir, type, data), ok);
        QCOMPARE(QString::fromStdString(buffer), rest);
    }

    void parseFields()
    {
        // from = -1 is stored as FFFFFFFF, so this checks that the field is read back as a signed
        // 32-bit value.
        std::string buffer = answer("DEADBEEF", -1, 1, 12).toStdString(), frame, data;
        const std::string whole = buffer;
        int32_t from = 0, to = 0;
        uint8_t dir = 0, type = 0;
        QVERIFY(ParseFrame(buffer, frame, from, to, dir, type, data));
        QCOMPARE(from, -1);
        QCOMPARE(to, 1);
        QCOMPARE(int(dir), 12);
        // answer always writes 0 into the type byte.
        QCOMPARE(int(type), 0);
        // The data comes back as upper-case hex text, not as bytes.
        QCOMPARE(data, std::string("DEADBEEF"));
        QCOMPARE(frame, whole);
        QVERIFY(buffer.empty());
    }

    // Datagrams "sender|hex" in arrival order, and the data of the frames they yield. Senders A
    // and B; a frame split over datagrams of one sender is joined, and nothing one sender sends
    // stands in front of a frame, its own or another's.
    void receiveBuffer_data()
    {
        QTest::addColumn<QStringList>("datagrams");
        QTest::addColumn<QStringList>("frames");
        QTest::addColumn<bool>("leftOver"); // a partial frame is kept afterwards
        const QString one = answer("01", 7, 1, 1), two = answer("0202", 7, 1, 1);
        // badLength announces 0xFFFF bytes. badSum replaces the checksum's high byte with 00 after
        // chopping off the last two characters.
        const QString badLength = "AA55FFFF0700000001000000", badSum = answer("EE", 7, 1, 1).chopped(2) + "00";
        const QString longClaim = "AA55E803070000000100"; // 1000 bytes announced, 10 given
        const QString claims = QString("AA550004").repeated(300); // each claims 1024 bytes
        QTest::newRow("whole frame") << QStringList{"A|" + one} << QStringList{"01"} << false;
        QTest::newRow("split in two") << QStringList{"A|" + one.left(10), "A|" + one.mid(10)} << QStringList{"01"}
                                      << false;
        QTest::newRow("split inside the length field")
            << QStringList{"A|" + one.left(6), "A|" + one.mid(6)} << QStringList{"01"} << false;
        QTest::newRow("split in three")
            << QStringList{"A|" + two.left(4), "A|" + two.mid(4, 20), "A|" + two.mid(24)} << QStringList{"0202"} << false;
        // B's long claim is still waiting for its 1000 bytes at the end, hence the left-over
        // partial frame. A's split frame is joined nonetheless.
        QTest::newRow("split, another sender's garbage between")
            << QStringList{"A|" + one.left(10), "B|" + badLength, "B|" + longClaim, "A|" + one.mid(10)}
            << QStringList{"01"} << true;
        QTest::newRow("another sender's partial frame stays apart")
            << QStringList{"B|" + two.left(20), "A|" + one, "B|" + two.mid(20)} << QStringList{"01", "0202"} << false;
        QTest::newRow("own length out of range, then the frame")
            << QStringList{"A|" + badLength, "A|" + one} << QStringList{"01"} << false;
        QTest::newRow("own bad checksum, then the frame")
            << QStringList{"A|" + badSum, "A|" + one} << QStringList{"01"} << false;
        QTest::newRow("bad checksum and frame in one datagram")
            << QStringList{"A|" + badSum + one} << QStringList{"01"} << false;
        QTest::newRow("own long claim, then the frame")
            << QStringList{"A|" + longClaim, "A|" + one} << QStringList{"01"} << false;
        QTest::newRow("long claim gives way to a frame behind it")
            << QStringList{"A|" + longClaim + one} << QStringList{"01"} << false;
        QTest::newRow("many long claims, then a frame")
            << QStringList{"A|" + claims + one} << QStringList{"01"} << false;
        QTest::newRow("many long claims stay a partial frame") << QStringList{"A|" + claims} << QStringList{} << true;
        QTest::newRow("frame, then a truncated one completed later")
            << QStringList{"A|" + one + two.left(20), "A|" + two.mid(20)} << QStringList{"01", "0202"} << false;
        QTest::newRow("truncated frame stays") << QStringList{"A|" + one + two.left(20)} << QStringList{"01"} << true;
        QTest::newRow("junk after a frame, then the next frame")
            << QStringList{"A|" + one + "0102", "A|" + two} << QStringList{"01", "0202"} << false;
        // The only "AA55" sits at an odd hex position, inside a byte, so it is no marker. The
        // trailing "0" keeps the text an even number of characters long.
        QTest::newRow("odd-aligned marker is no start")
            << QStringList{"A|0AA55" + one.mid(4) + "0"} << QStringList{} << false;
        QTest::newRow("no marker is not kept") << QStringList{"A|01020304"} << QStringList{} << false;
        QTest::newRow("two frames in one datagram") << QStringList{"A|" + one + two} << QStringList{"01", "0202"}
                                                    << false;
    }
    void receiveBuffer()
    {
        QFETCH(QStringList, datagrams);
        QFETCH(QStringList, frames);
        QFETCH(bool, leftOver);
        TReceiveBuffer buffer;
        std::vector<TReceivedFrame> got;
        for (const QString& d : datagrams)
            Feed(buffer, d.section('|', 0, 0).toStdString(), d.section('|', 1).toStdString(), got);
        QStringList data;
        for (const TReceivedFrame& f : got)
            data << QString::fromStdString(f.DataText);
        QCOMPARE(data, frames);
        // Empty() reports whether any sender still holds a partial frame.
        QCOMPARE(!buffer.Empty(), leftOver);
    }

    // Random runs of datagrams built from valid frames (at every alignment), damaged ones, long
    // claims and junk, cut at random places: the receive buffer yields exactly the frames that the
    // frame parser finds in the same text read the plain way (judge the first marker; drop it when
    // it can never be a frame; when it waits for more, take the first complete frame behind it).
    void receiveBufferMatchesThePlainReading()
    {
        // A fixed seed keeps the 400 runs the same on every execution.
        std::mt19937 random(21);
        for (int run = 0; run < 400; ++run) {
            std::string text;
            for (int piece = int(random() % 8); piece >= 0; --piece)
                text += RandomPiece(random);
            TReceiveBuffer buffer;
            std::string plain;
            std::vector<TReceivedFrame> got;
            QStringList expected;
            for (size_t at = 0; at < text.size();) {
                // Cuts are even, from 2 to 1400 characters, so each datagram ends on a byte
                // boundary.
                const size_t cut = std::min(text.size() - at, size_t(2 * (1 + random() % 700)));
                const std::string datagram = text.substr(at, cut);
                at += cut;
                Feed(buffer, "A", datagram, got);
                // The plain text is started only at a datagram's first byte-aligned marker; once
                // it holds something, whole datagrams are appended.
                if (!plain.empty() || FindMarker(datagram) != std::string::npos)
                    plain += plain.empty() ? datagram.substr(FindMarker(datagram)) : datagram;
                PlainTakeFrames(plain, expected);
            }
            QStringList frames;
            for (const TReceivedFrame& f : got)
                frames << QString::fromStdString(f.FrameText);
            QCOMPARE(frames, expected);
            // The buffer must hold a leftover exactly when the plain reading still waits for more.
            QCOMPARE(buffer.Empty(), plain.empty());
        }
    }

    // However many senders leave partial frames, only the latest few are kept.
    void receiveBufferKeepsFewSenders()
    {
        TReceiveBuffer buffer;
        std::vector<TReceivedFrame> got;
        const QString one = answer("01", 7, 1, 1);
        Feed(buffer, "A", one.left(10).toStdString(), got);
        // Each sprayed sender leaves a header claiming 1000 bytes. MaxSenders of them push out A's
        // earlier partial frame.
        for (size_t i = 0; i < TReceiveBuffer::MaxSenders; ++i)
            Feed(buffer, "spray" + std::to_string(i), "AA55E8030700", got);
        Feed(buffer, "A", one.mid(10).toStdString(), got);
        QVERIFY(got.empty()); // A's start was pushed out by the flood
        // A complete frame from A is still read in full after its old state was dropped.
        Feed(buffer, "A", one.toStdString(), got);
        QCOMPARE(int(got.size()), 1);
        QCOMPARE(got[0].FrameText, one.toStdString());
        QCOMPARE(got[0].FromNAD, 7);
        QCOMPARE(got[0].ToNAD, 1);
        QCOMPARE(int(got[0].Direction), 1);
    }

    void hexToBytes()
    {
        uint8_t dest[8];
        int count = -1;
        // Spaces and lower-case digits are accepted. With a third argument of 7, all three pairs
        // are converted.
        HexToBytes("0a B0 ff", dest, 7, count);
        QCOMPARE(count, 3);
        QCOMPARE(Hex({dest, dest + 8}), std::string("0AB0FF0000000000"));
        // With a third argument of 1, only the first two of the five pairs are converted and
        // counted.
        HexToBytes("0102030405", dest, 1, count);
        QCOMPARE(count, 2);
        QCOMPARE(Hex({dest, dest + 2}), std::string("0102"));
    }

private:
    static void Feed(TReceiveBuffer& Buffer, const std::string& Sender, const std::string& HexText,
                     std::vector<TReceivedFrame>& Frames)
    {
        const std::vector<uint8_t> b = Bytes(HexText);
        // Every call uses the same buffer, so parts a sender fed earlier are joined to this
        // datagram.
        Buffer.Feed(Sender, b.data(), b.size(), Frames);
    }

    // First "AA55" on a byte boundary of hexadecimal text.
    static size_t FindMarker(const std::string& Text, size_t From = 0)
    {
        // A match at an odd offset straddles two bytes. The search then resumes one character
        // later, so a byte-aligned marker right behind it is still found.
        for (size_t at = Text.find("AA55", From); at != std::string::npos; at = Text.find("AA55", at + 1))
            if (at % 2 == 0)
                return at;
        return std::string::npos;
    }

    // The receive text read the plain way, one frame check per step, every frame's text appended.
    static void PlainTakeFrames(std::string& Text, QStringList& Frames)
    {
        for (;;) {
            const size_t marker = FindMarker(Text);
            if (marker == std::string::npos) {
                // Text with no marker can never start a frame, so all of it is dropped.
                Text.clear();
                return;
            }
            // Everything before the marker is dropped, so CheckFrame always judges text that
            // starts with "AA55".
            Text.erase(0, marker);
            size_t chars = 0;
            const TFrameCheck check = CheckFrame(Text, chars);
            if (check == TFrameCheck::fcFrame) {
                std::string frame, data;
                int32_t from = 0, to = 0;
                uint8_t dir = 0, type = 0;
                // ParseFrame removes the frame's text, so the next pass starts right behind it.
                QVERIFY(ParseFrame(Text, frame, from, to, dir, type, data));
                Frames << QString::fromStdString(frame);
            } else if (check == TFrameCheck::fcInvalid) {
                // Only the marker's two characters (one byte) are dropped, so a marker inside the
                // rejected text is found on the next pass.
                Text.erase(0, 2);
            } else {
                // While the first marker still waits for more, a complete frame at a later
                // byte-aligned marker takes precedence. Text ahead of it is given up; if no such
                // frame exists, everything is kept for the next datagram.
                size_t later = std::string::npos;
                for (size_t at = FindMarker(Text, 2); at != std::string::npos && later == std::string::npos;
                     at = FindMarker(Text, at + 2))
                    if (CheckFrame(std::string_view(Text).substr(at), chars) == TFrameCheck::fcFrame)
                        later = at;
                if (later == std::string::npos)
                    return;
                Text.erase(0, later);
            }
        }
    }

    // A piece of received text: a valid frame of random size, the same with one byte changed, a
    // header that claims a long body, markers, or random bytes.
    static std::string RandomPiece(std::mt19937& Random)
    {
        QString data;
        // Most pieces carry under 40 data bytes; about one draw in four allows up to 899. That
        // keeps the length field within the range the rows above accept.
        for (int i = int(Random() % (Random() % 4 == 0 ? 900 : 40)); i > 0; --i)
            data += QString::asprintf("%02X", unsigned(Random() % 256));
        const std::string frame = answer(data, int32_t(Random()), int32_t(Random() % 3), uint8_t(Random() % 13))
                                      .toStdString();
        switch (Random() % 6) {
        case 0:
        case 1:
            return frame;
        case 2: {
            std::string damaged = frame;
            // The position is an even index from 4 on, so the marker stays intact. Some byte of
            // the length, header, data or checksum has its high digit changed.
            const size_t at = 2 * (2 + Random() % (damaged.size() / 2 - 2));
            damaged[at] = damaged[at] == '0' ? '1' : '0';
            return damaged;
        }
        case 3:
            // Each header announces a length whose low byte is random and whose high byte is 0–4,
            // so some claims are out of range and others are long. It is repeated 1–40 times.
            return QString::asprintf("AA55%02X%02X", unsigned(Random() % 256), unsigned(Random() % 5))
                .repeated(int(1 + Random() % 40))
                .toStdString();
        case 4:
            return "AA55";
        default:
            // An even number of characters, so the junk never shifts later pieces off the byte
            // boundary.
            return data.left(int(2 * (Random() % 30))).toStdString();
        }
    }

    // An answer frame as the receive path would hold it.
    static QString answer(const QString& dataHex, int32_t from, int32_t to, uint8_t dir)
    {
        auto payload = Bytes(dataHex.toStdString());
        std::vector<uint8_t> f = {0xAA, 0x55};
        // In an answer the length field counts the data plus 2, so an empty answer carries 2.
        uint16_t L = uint16_t(payload.size() + 2);
        f.push_back(uint8_t(L));
        f.push_back(uint8_t(L >> 8));
        // from and then to follow as 32-bit little-endian values; -1 becomes FF FF FF FF.
        for (int32_t v : {from, to})
            for (int i = 0; i < 4; ++i)
                f.push_back(uint8_t(uint32_t(v) >> (8 * i)));
        f.push_back(dir);
        f.push_back(0);
        f.insert(f.end(), payload.begin(), payload.end());
        // The checksum covers everything from the marker through the data, starting at 0. It is
        // appended low byte first.
        uint16_t sum = FrameChecksum(f.data(), int(f.size()), 0);
        f.push_back(uint8_t(sum));
        f.push_back(uint8_t(sum >> 8));
        return QString::fromStdString(Hex(f));
    }
};

QTEST_GUILESS_MAIN(TestCodec)
#include "tst_link_codec.moc"
