// Firmware image header: byte order, field layout, per-module update, DOS file time, image
// checksum, version text and the message-pumping wait.
#include "TestSupport.h"
#include "link/uOBus.h"
#include "modules/uMBXHelper.h"

#include <QElapsedTimer>
#include <QTimer>

#include <random>

using platform::TDateTime;
using testsupport::Bytes;
using testsupport::Hex;

namespace {

// Returns size bytes from a Mersenne Twister seeded with seed, keeping the low 8 bits of each
// draw. The same seed always gives the same bytes, so every test here works on a repeatable image.
std::vector<uint8_t> PatternImage(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> image(size);
    for (auto& b : image)
        b = uint8_t(rng());
    return image;
}

// Formats count bytes of the stream's buffer, starting at offset at, as hex text with two digits
// per byte. at plus count must not pass the stream's size.
std::string ImageBytes(const TMemoryStream& s, size_t at, size_t count)
{
    return Hex(std::vector<uint8_t>(s.Bytes().begin() + long(at), s.Bytes().begin() + long(at + count)));
}

} // namespace

// Qt Test runs each private slot as one test case. A slot ending in _data fills the rows that the
// slot of the same name, without the suffix, reads with QFETCH.
class TestHeader : public QObject {
    Q_OBJECT
private slots:
    void swap()
    {
        QCOMPARE(Swap16(0x1234), uint16_t(0x3412));
        QCOMPARE(Swap32(0x12345678u), 0x78563412u);
        // Applying Swap32 twice must give the input back, whatever the value.
        QCOMPARE(Swap32(Swap32(0xA1B2C3D4u)), 0xA1B2C3D4u);
    }

    void headerFieldLayout()
    {
        // Big-endian everywhere except the little-endian transfer date; magic and the reserved
        // bytes pass through as they are.
        const auto bytes = Bytes("001D 1170 03010C0D 00012345 AF6DB158 00000028 4B4D4258 BEEF"
                                 "0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20212223242526");
        // Field widths in order are: card 2, code size 2, four version bytes, serial 4, transfer
        // date 4, network address 4, magic 4, crc 2, then 38 reserved bytes (01 to 26). That is 26
        // plus 38, the 64 bytes the header must have.
        QCOMPARE(bytes.size(), MBXHeaderSize);
        const TMBXHeader h = DecodeMBXHeader(bytes.data());
        QCOMPARE(h.card_id, uint16_t(29));
        QCOMPARE(h.code_size, uint16_t(4464));
        QCOMPARE(MBXVersionText(h.major, h.minor, h.release, h.build), std::string("3.1.12.13"));
        QCOMPARE(h.serial_number, 0x12345u);
        // AF6DB158 read little-endian is 0x58B16DAF, the DOS time worked out in
        // updateSetsDateAndNad_data.
        QCOMPARE(h.transfer_date, 0x58B16DAFu);
        // The stored 0x28 = 40 is NAD 5 times 8, so the field holds the NAD shifted left by three
        // bits. The NAD 0x1FFFFF row shows the same rule as 00FFFFF8.
        QCOMPARE(h.network_address, 5u * 8);
        QCOMPARE(h.magic[0], uint8_t('K'));
        QCOMPARE(h.crc, uint16_t(0xBEEF));
        QCOMPARE(h.dummy[37], uint8_t(0x26));

        uint8_t back[MBXHeaderSize] = {};
        EncodeMBXHeader(h, back);
        // Re-encoding must reproduce every byte. Magic and the reserved bytes therefore pass
        // through unchanged, and each byte-order swap is undone exactly.
        QCOMPARE(Hex({back, back + MBXHeaderSize}), Hex(bytes));
    }

    void headerRoundTripsAnyBytes()
    {
        // Fifty seeded random headers must survive decode then encode byte for byte, so no field
        // value, however odd, is altered or normalized.
        for (uint32_t seed = 1; seed <= 50; ++seed) {
            const auto bytes = PatternImage(MBXHeaderSize, seed);
            uint8_t back[MBXHeaderSize] = {};
            EncodeMBXHeader(DecodeMBXHeader(bytes.data()), back);
            QCOMPARE(Hex({back, back + MBXHeaderSize}), Hex(bytes));
        }
    }

    void readAndWriteAtOffset80()
    {
        TMemoryStream image(PatternImage(300, 7));
        // Position 17 lies away from the header. This lets the test show that reading and writing
        // address the header at absolute offset 80, not at the current position.
        image.SetPosition(17);
        TMBXHeader h;
        QVERIFY(ReadMBXHeader(&image, h));
        // The header read through the stream must equal a direct decode of the 64 bytes at offset
        // 80.
        QCOMPARE(h, DecodeMBXHeader(image.Memory() + 80));
        h.card_id = 107;
        const auto before = image.Bytes();
        WriteMBXHeader(&image, h);
        // WriteMBXHeader restores the position and does not resize the stream. Afterwards only
        // card_id's two bytes differ: 107 is written as 006B at 80..81.
        QCOMPARE(image.Position(), size_t(17));
        QCOMPARE(image.Size(), size_t(300));
        QCOMPARE(ImageBytes(image, 80, 2), std::string("006B"));
        for (size_t i = 0; i < 300; ++i)
            if (i < 80 || i > 81)
                QCOMPARE(image.Bytes()[i], before[i]);
    }

    void shortOrMissingImage()
    {
        TMBXHeader h;
        h.card_id = 99;
        // A null stream fails and resets h to the default header, so the stale card_id of 99 never
        // survives a failed read.
        QVERIFY(!ReadMBXHeader(nullptr, h));
        QCOMPARE(h, TMBXHeader{});

        // 143 bytes is one short of offset 80 plus the 64-byte header, so this read fails too and
        // again clears h.
        TMemoryStream image(PatternImage(143, 3));
        h.card_id = 99;
        QVERIFY(!ReadMBXHeader(&image, h));
        QCOMPARE(h, TMBXHeader{});

        WriteMBXHeader(nullptr, h);             // nothing happens
        UpdateMBXHeader(nullptr, 5, TDateTime{}); // nothing happens

        // A header written to an image too short for it lands at 80, never elsewhere.
        TMemoryStream tiny(PatternImage(10, 4));
        h.card_id = 0x1234;
        WriteMBXHeader(&tiny, h);
        // The 10-byte image grows to 144, which is offset 80 plus the header. The gap from 10 to
        // 79 is zero-filled: 70 bytes give 140 '0' digits.
        QCOMPARE(tiny.Size(), size_t(144));
        QCOMPARE(ImageBytes(tiny, 80, 2), std::string("1234"));
        QCOMPARE(ImageBytes(tiny, 10, 70), std::string(140, '0'));
    }

    void updateSetsDateAndNad_data()
    {
        QTest::addColumn<int>("nad");
        QTest::addColumn<QString>("nadBytes");
        QTest::addColumn<int>("year");
        QTest::addColumn<QString>("dateBytes");
        // 2024-05-17 13:45:31 in DOS time is (44<<25)|(5<<21)|(17<<16)|(13<<11)|(45<<5)|(31/2) =
        // 0x58B16DAF. It is stored little-endian as AF6DB158. NAD 5 is stored as 5*8 = 0x28.
        QTest::newRow("NAD 5, 2024-05-17 13:45:31") << 5 << "00000028" << 2024 << "AF6DB158";
        // 0x1FFFFF * 8 = 0xFFFFF8, which still fits the 32-bit field.
        QTest::newRow("NAD 0x1FFFFF") << 0x1FFFFF << "00FFFFF8" << 2024 << "AF6DB158";
        QTest::newRow("NAD 0") << 0 << "00000000" << 2024 << "AF6DB158";
        // Years outside 1980..2107 have no DOS encoding, so the date field is written as zero.
        QTest::newRow("1979 is stored as 0") << 5 << "00000028" << 1979 << "00000000";
        QTest::newRow("2108 is stored as 0") << 5 << "00000028" << 2108 << "00000000";
    }
    void updateSetsDateAndNad()
    {
        QFETCH(int, nad);
        QFETCH(QString, nadBytes);
        QFETCH(int, year);
        QFETCH(QString, dateBytes);
        TMemoryStream image(PatternImage(400, 11));
        const auto before = image.Bytes();
        // Only the date and address bytes may change. The 250 ms and the odd second are lost in
        // the DOS encoding.
        UpdateMBXHeader(&image, nad, TDateTime{year, 5, 17, 13, 45, 31, 250});
        // transfer_date at image 92..95, network_address at 96..99 (module address 0x60).
        QCOMPARE(QString::fromStdString(ImageBytes(image, 92, 4)), dateBytes);
        QCOMPARE(QString::fromStdString(ImageBytes(image, MBXNetworkAddressAddress, 4)), nadBytes);
        // Every byte outside 92..99 must match the copy taken before the update.
        for (size_t i = 0; i < before.size(); ++i)
            if (i < 92 || i > 99)
                QCOMPARE(image.Bytes()[i], before[i]);
    }

    void dosFileTime_data()
    {
        QTest::addColumn<uint>("dos");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0u << false << "";
        QTest::newRow("2024-05-17") << 0x58B16DAFu << true << "2024-05-17 13:45:30";
        // 0xFF9FBF7D decodes as year 127+1980 = 2107, month 12, day 31, 23:59, and a seconds field
        // of 29, times 2, giving 58. This is the top of the range.
        QTest::newRow("last representable") << 0xFF9FBF7Du << true << "2107-12-31 23:59:58";
        // A year field of 0 means 1980. The all-zero row has month and day 0 and is refused.
        QTest::newRow("1980-01-01") << ((1u << 21) | (1u << 16)) << true << "1980-01-01 00:00:00";
        QTest::newRow("leap day 2024") << ((44u << 25) | (2u << 21) | (29u << 16)) << true << "2024-02-29 00:00:00";
        QTest::newRow("no leap day 2023") << ((43u << 25) | (2u << 21) | (29u << 16)) << false << "";
        QTest::newRow("month 13") << ((44u << 25) | (13u << 21) | (1u << 16)) << false << "";
        QTest::newRow("hour 24") << ((44u << 25) | (1u << 21) | (1u << 16) | (24u << 11)) << false << "";
        QTest::newRow("minute 60") << ((44u << 25) | (1u << 21) | (1u << 16) | (60u << 5)) << false << "";
        // Seconds are stored halved, so a field of 30 means 60 seconds and is refused, like hour
        // 24 and minute 60.
        QTest::newRow("60 seconds") << ((44u << 25) | (1u << 21) | (1u << 16) | 30u) << false << "";
    }
    void dosFileTime()
    {
        QFETCH(uint, dos);
        QFETCH(bool, valid);
        QFETCH(QString, text);
        // dt starts non-zero so the test can show that a refused value clears it. IsZero then
        // holds and formatting gives an empty string.
        TDateTime dt{1, 1, 1, 1, 1, 1, 1};
        QCOMPARE(platform::DosFileTimeToDateTime(dos, dt), valid);
        QCOMPARE(QString::fromStdString(platform::FormatDateTime(dt, "yyyy-MM-dd hh:mm:ss")), text);
        QCOMPARE(dt.IsZero(), !valid);
        // Every valid row has an even second count, so converting back must give the same 32-bit
        // value.
        if (valid)
            QCOMPARE(platform::DateTimeToDosFileTime(dt), uint32_t(dos));
    }

    void dosFileTimeFromDateTime()
    {
        // Odd seconds round down; years outside 1980..2107 and the zero value give 0.
        QCOMPARE(platform::DateTimeToDosFileTime({2024, 5, 17, 13, 45, 31, 999}), 0x58B16DAFu);
        // 1979 and 2108 fall just outside the encodable years.
        QCOMPARE(platform::DateTimeToDosFileTime({1979, 12, 31, 23, 59, 59, 0}), 0u);
        QCOMPARE(platform::DateTimeToDosFileTime({2108, 1, 1, 0, 0, 0, 0}), 0u);
        QCOMPARE(platform::DateTimeToDosFileTime(TDateTime{}), 0u);
        // February 29 in a non-leap year gives 0, like an out-of-range year.
        QCOMPARE(platform::DateTimeToDosFileTime({2023, 2, 29, 0, 0, 0, 0}), 0u);
    }

    void checksumLeavesHeaderOut_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("counted"); // bytes that take part, header skipped
        QTest::newRow("empty") << 0 << 0;
        QTest::newRow("shorter than 80") << 50 << 50;
        QTest::newRow("ends inside the header") << 100 << 80;
        QTest::newRow("exactly 144") << 144 << 80;
        // 1000 bytes less the 64 header bytes at 80..143 leave 936. The 100-byte row loses only
        // its 20 bytes past 80.
        QTest::newRow("code after the header") << 1000 << 936;
        // 65,610 bytes less the header is 65,546: counted modulo 65,536, so only 10 bytes.
        QTest::newRow("count taken modulo 65536") << 65610 << 10;
    }
    void checksumLeavesHeaderOut()
    {
        QFETCH(int, size);
        QFETCH(int, counted);
        // Seeding with size+1 gives each row its own content.
        auto image = PatternImage(size_t(size), uint32_t(size) + 1);
        std::vector<uint8_t> without;
        for (int i = 0; i < size; ++i)
            if (i < 80 || i >= 144)
                without.push_back(image[size_t(i)]);
        // The expected value is FrameChecksum, with initial value 0, over the image with offsets
        // 80..143 removed, taken over only the first counted bytes. This is how the modulo-65536
        // row checks just 10 bytes.
        const uint16_t expected = FrameChecksum(without.data(), counted, 0);
        QCOMPARE(MBXImageChecksum(image.data(), image.size()), expected);

        // The header bytes never count, so the per-module fields cannot change the checksum.
        for (int i = 80; i < std::min(size, 144); ++i)
            image[size_t(i)] ^= 0xFF;
        // The stream overload must agree with the pointer form, even after every header byte has
        // been inverted.
        QCOMPARE(MBXImageChecksum(TMemoryStream(image)), expected);
        // counted above 80 means the image runs past 144. Byte 144 then exists and is the first
        // counted byte after the header, so flipping one of its bits must change the sum.
        if (counted > 80) {
            image[144] ^= 0x01;
            QVERIFY(MBXImageChecksum(image.data(), image.size()) != expected);
        }
    }

    void preparedImageCarriesSizeAndChecksum()
    {
        TMemoryStream image(PatternImage(70000, 5));
        image.SetPosition(0);
        // Prepare fills in the size and checksum fields. It must not resize the stream or move its
        // position.
        PrepareMBXFirmwareImage(image);
        QCOMPARE(image.Size(), size_t(70000));
        QCOMPARE(image.Position(), size_t(0));
        QCOMPARE(ImageBytes(image, 82, 2), std::string("1170")); // 70,000 - 65,536 = 4,464
        const uint16_t crc = MBXImageChecksum(image);
        // The crc field sits big-endian at 104..105, that is, offset 80 plus 24.
        QCOMPARE(int(GetBE16(image.Memory() + 104)), int(crc));

        // Per module: serial, date and NAD change, the checksum stays valid.
        TMBXHeader h;
        QVERIFY(ReadMBXHeader(&image, h));
        h.serial_number = 123456;
        WriteMBXHeader(&image, h);
        // Serial, date and address all lie inside 80..143, which the checksum leaves out, so the
        // stored crc stays valid.
        UpdateMBXHeader(&image, 77, platform::Now());
        QCOMPARE(MBXImageChecksum(image), crc);
        QVERIFY(ReadMBXHeader(&image, h));
        QCOMPARE(h.network_address, 77u * 8);
        // 123456 = 0x0001E240, the serial field at 88..91.
        QCOMPARE(ImageBytes(image, 88, 4), std::string("0001E240"));
    }

    void versionText_data()
    {
        QTest::addColumn<QString>("full");
        QTest::addColumn<int>("parts");
        QTest::addColumn<QString>("expected");
        // VersionText keeps the first parts dot-separated numbers of full. Asking for as many or
        // more gives the whole text. Zero or a negative count gives an empty string.
        QTest::newRow("3 of 4") << "1.1.6.0" << 3 << "1.1.6";
        QTest::newRow("1 of 4") << "1.1.6.0" << 1 << "1";
        QTest::newRow("4 is whole") << "1.1.6.0" << 4 << "1.1.6.0";
        QTest::newRow("more is whole") << "1.1.6.0" << 9 << "1.1.6.0";
        QTest::newRow("0 is empty") << "1.1.6.0" << 0 << "";
        QTest::newRow("negative is empty") << "1.1.6.0" << -2 << "";
        // With only two numbers present, asking for three returns both.
        QTest::newRow("fewer numbers than asked") << "2.5" << 3 << "2.5";
        QTest::newRow("no version") << "" << 3 << "";
    }
    void versionText()
    {
        QFETCH(QString, full);
        QFETCH(int, parts);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(VersionText(parts, full.toStdString())), expected);
    }

    void versionTextIsTheBuildVersion()
    {
        // Without a text argument VersionText works on the build's KORVO_VERSION. Because three
        // parts contain a dot, that string has at least two numbers.
        QCOMPARE(VersionText(4), std::string(KORVO_VERSION));
        QVERIFY(!VersionText(1).empty());
        QVERIFY(VersionText(3).find('.') != std::string::npos);
    }

    void delayKeepsEventsRunning()
    {
        bool fired = false;
        // The 5 ms single-shot timer can fire only if DelayMs keeps processing events during its
        // 60 ms wait.
        QTimer::singleShot(5, [&fired] { fired = true; });
        QElapsedTimer t;
        t.start();
        DelayMs(60);
        QVERIFY(t.elapsed() >= 58); // both clocks count whole milliseconds
        QVERIFY(fired);
        DelayMs(0); // returns at once
    }
};

QTEST_GUILESS_MAIN(TestHeader)
#include "tst_modules_header.moc"
