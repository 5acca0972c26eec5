// The allocation archive, the ALC text and the variable model with its value conversions.
#include "TestSupport.h"
#include "sim/DemoAlc.h"
#include "vars/uKorvoVars.h"

#include <zip.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>
#include <random>

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive made in memory with libzip, every entry compressed with Deflate.
std::vector<uint8_t> MakeZip(const Entries& entries)
{
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_source_keep(src);
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    for (const auto& [name, data] : entries) {
        zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
        zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(za, zip_uint64_t(idx), ZIP_CM_DEFLATE, 9);
    }
    zip_close(za);
    std::vector<uint8_t> out;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_open(src) == 0) {
        if (zip_source_stat(src, &st) == 0) {
            out.resize(size_t(st.size));
            zip_source_read(src, out.data(), out.size());
        }
        zip_source_close(src);
    }
    zip_source_free(src);
    zip_error_fini(&err);
    return out;
}

// Returns the offset of the first central-directory header signature ("PK" then bytes 1 and 2). It
// returns 0 when no signature is found, so a patch on an archive without one would write inside
// the local header instead.
size_t FindCentral(const std::vector<uint8_t>& z)
{
    for (size_t i = 0; i + 4 <= z.size(); ++i)
        if (z[i] == 'P' && z[i + 1] == 'K' && z[i + 2] == 1 && z[i + 3] == 2)
            return i;
    return 0;
}

// Stores v little-endian, low byte first, as ZIP header fields are laid out; the caller must leave
// four bytes at at.
void Put32(std::vector<uint8_t>& z, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        z[at + size_t(i)] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const std::vector<uint8_t>& z, size_t at)
{
    // Reads a little-endian 32-bit field, the inverse of Put32.
    return uint32_t(z[at]) | uint32_t(z[at + 1]) << 8 | uint32_t(z[at + 2]) << 16 | uint32_t(z[at + 3]) << 24;
}

// Writes a field of the first entry in its local header and in the central directory.
enum class ZipField { Crc, UncompressedSize };
// The first local header is taken to start at byte 0, so its CRC-32 sits at 14 and its
// uncompressed size at 22. In the central header the same fields sit at 16 and 24. Both copies are
// changed so the reader cannot use an intact copy to hide the damage.
void PatchEntry(std::vector<uint8_t>& z, ZipField f, uint32_t v)
{
    const size_t c = FindCentral(z);
    Put32(z, f == ZipField::Crc ? 14 : 22, v);
    Put32(z, c + (f == ZipField::Crc ? 16 : 24), v);
}

// Wraps raw bytes in a memory stream so archive readers can take a literal byte vector.
TMemoryStream Stream(const std::vector<uint8_t>& bytes) { return TMemoryStream(bytes); }

std::vector<std::string> Lines(const QByteArray& text)
{
    // Splits through the same SplitAlcLines used by production code, so these tests see the same
    // line-end and byte-order-mark handling as real loads.
    return SplitAlcLines(std::string_view(text.constData(), size_t(text.size())));
}

QByteArray Names(const TKorvoVarList& list)
{
    // Joins names with a comma after each one, so an empty list gives an empty array and "a,"
    // means exactly one item.
    QByteArray s;
    for (const auto& n : list.Strings())
        s += QByteArray::fromStdString(n) + ',';
    return s;
}

// The fields follow the ";Addr Flags Count Offset Size Scope Type Name" header: hex address 0x10,
// flags 03, one element, offset 0, size 2, global int named speed, and the rest of the line is the
// description.
const char* kSpeed = "0010 03 1 0 2 global int speed Motor speed";

} // namespace

class TestAlc : public QObject {
    Q_OBJECT
private slots:
    // ---- one variable line ----
    void parseLine_data()
    {
        // single asks the parser to keep an array as one variable; realAddresses lists each item's
        // address in decimal, joined by commas.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("single");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("names");
        QTest::addColumn<QString>("realAddresses");

        QTest::newRow("speed line") << QByteArray(kSpeed) << false << true << QByteArray("speed,") << "16";
        // Count 3 with size 2 from 0x10 expands to three items at 16, 18 and 20, each element one
        // size further on.
        QTest::newRow("array expanded") << QByteArray("0010 03 3 0 2 global int speed Motor speed") << false
                                        << true << QByteArray("speed,speed,speed,") << "16,18,20";
        QTest::newRow("array as one variable") << QByteArray("0010 03 3 0 2 global int speed Motor speed") << true
                                               << true << QByteArray("speed,") << "16";
        // Real address is address plus offset plus index times size: 0x100 + 4 = 260, then 260 + 4
        // = 264.
        QTest::newRow("offset added") << QByteArray("0100 02 2 4 4 global long e") << false << true
                                      << QByteArray("e,e,") << "260,264";
        // These rows succeed yet add no item: zero count, local or REG scope, and the const type
        // are accepted and dropped.
        QTest::newRow("array count 0 adds nothing") << QByteArray("0010 02 0 0 2 global int a") << false << true
                                                    << QByteArray() << "";
        QTest::newRow("local adds nothing") << QByteArray("0010 02 1 0 2 local int a") << false << true
                                            << QByteArray() << "";
        QTest::newRow("reg adds nothing") << QByteArray("0010 02 1 0 2 REG bit a") << false << true
                                          << QByteArray() << "";
        QTest::newRow("const adds nothing") << QByteArray("0010 02 1 0 2 global const a") << false << true
                                            << QByteArray() << "";
        QTest::newRow("eight fields") << QByteArray("0010 02 1 0 2 global int speed") << false << true
                                      << QByteArray("speed,") << "16";
        // The name field is required, so seven fields fail, and a trailing blank does not make an
        // eighth.
        QTest::newRow("seven fields") << QByteArray("0010 02 1 0 2 global int") << false << false
                                      << QByteArray() << "";
        QTest::newRow("seven fields and a blank") << QByteArray("0010 02 1 0 2 global int ") << false << false
                                                  << QByteArray() << "";
        // Only the ";Addr" and ";CPU" header words are skipped; any other line starting with ';'
        // is a parse failure.
        QTest::newRow(";Addr skipped") << QByteArray(";Addr Flags Count Offset Size Scope Type Name") << false
                                       << true << QByteArray() << "";
        QTest::newRow(";CPU skipped") << QByteArray(";CPU Korvo-2 main") << false << true << QByteArray() << "";
        QTest::newRow("other ; word fails") << QByteArray("; a comment") << false << false << QByteArray() << "";
        // A line of only blanks and control bytes counts as empty, and so does a single word; both
        // succeed without adding anything.
        QTest::newRow("empty line") << QByteArray("") << false << true << QByteArray() << "";
        QTest::newRow("blanks and controls") << QByteArray(" \t\x01  ") << false << true << QByteArray() << "";
        QTest::newRow("lone word is no variable") << QByteArray("0010") << false << true << QByteArray() << "";
        // Only blanks separate fields, so the tab leaves "0010\t02" as one address word that is
        // not hex.
        QTest::newRow("tab does not separate") << QByteArray("0010\t02 1 0 2 global int a") << false << false
                                               << QByteArray() << "";
        QTest::newRow("many blanks, any case") << QByteArray("  0010   02 1  0 2  GLOBAL   Int   a  ") << false
                                               << true << QByteArray("a,") << "16";
        QTest::newRow("address not hex") << QByteArray("00G0 02 1 0 2 global int a") << false << false
                                         << QByteArray() << "";
        // An address that reads as -1 or needs more than 32 bits is refused, as is a size beyond
        // 32 bits.
        QTest::newRow("address FFFFFFFF reads as -1") << QByteArray("FFFFFFFF 02 1 0 2 global int a") << false
                                                      << false << QByteArray() << "";
        QTest::newRow("address beyond 32 bits") << QByteArray("100000000 02 1 0 2 global int a") << false << false
                                                << QByteArray() << "";
        QTest::newRow("count not decimal") << QByteArray("0010 02 1A 0 2 global int a") << false << false
                                           << QByteArray() << "";
        QTest::newRow("count -1") << QByteArray("0010 02 -1 0 2 global int a") << false << false << QByteArray()
                                  << "";
        QTest::newRow("size beyond 32 bits") << QByteArray("0010 02 1 0 99999999999 global int a") << false
                                             << false << QByteArray() << "";
        QTest::newRow("unknown scope") << QByteArray("0010 02 1 0 2 static int a") << false << false
                                       << QByteArray() << "";
        QTest::newRow("unknown type") << QByteArray("0010 02 1 0 2 global float a") << false << false
                                      << QByteArray() << "";
        // Bytes above 0x7F stay in the name unchanged; what follows the name goes to the
        // description and does not affect the result.
        QTest::newRow("8-bit bytes kept") << QByteArray("0010 02 1 0 2 global int sp\xE9" "ed \xFF\x80 x") << false
                                          << true << QByteArray("sp\xE9" "ed,") << "16";
        // Expanding 2147483647 elements would pass the item cap, so the line fails; in single mode
        // the same line adds one item.
        QTest::newRow("huge array refused") << QByteArray("0010 02 2147483647 0 1 global bit a") << false << false
                                            << QByteArray() << "";
        QTest::newRow("huge array as one variable") << QByteArray("0010 02 2147483647 0 1 global bit a") << true
                                                    << true << QByteArray("a,") << "16";
    }
    void parseLine()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, single);
        QFETCH(bool, ok);
        QFETCH(QByteArray, names);
        QFETCH(QString, realAddresses);
        TKorvoVarList list;
        // The list starts empty, so every item's ArrayIndex must equal its position; that check
        // holds only because each row expands a single line.
        QCOMPARE(list.ParseAlcLine(std::string_view(line.constData(), size_t(line.size())), single), ok);
        QCOMPARE(Names(list), names);
        QStringList addresses;
        for (int i = 0; i < list.Count(); ++i) {
            addresses << QString::number(list.Items(i)->RealAddress());
            QCOMPARE(list.Items(i)->ArrayIndex(), i);
        }
        QCOMPARE(addresses.join(','), realAddresses);
    }

    void speedLineFields()
    {
        TKorvoVarList list;
        // Flags 03 is expected to mean user visibility and read-only access.
        QVERIFY(list.ParseAlcLine(kSpeed, false));
        const TKorvoVar* v = list.Items(0);
        QCOMPARE(v->Address(), 0x10);
        QCOMPARE(v->Size(), 2);
        QCOMPARE(v->ArrayCount(), 1);
        QCOMPARE(v->Offset(), 0);
        QVERIFY(v->Typ() == TKorvoVarTyp::vtInt);
        QVERIFY(v->Scope() == TKorvoVarScope::vsGlobal);
        QVERIFY(v->Visibility() == TKorvoVarVisibility::vvUser);
        QVERIFY(v->AccessType() == TKorvoVarAccessType::vaReadOnly);
        QCOMPARE(v->Description(), std::string("Motor speed"));
        QVERIFY(!v->IsArray());

        // Flags 00 gives system visibility with read-write access. Blanks inside the description
        // are kept, but the blanks before and after it are trimmed.
        QVERIFY(list.ParseAlcLine("0020 00 1 0 1 global bit b   two  words  ", false));
        QVERIFY(list.Items(1)->Visibility() == TKorvoVarVisibility::vvSystem);
        QVERIFY(list.Items(1)->AccessType() == TKorvoVarAccessType::vaReadWrite);
        QCOMPARE(list.Items(1)->Description(), std::string("two  words"));
    }

    void typeWords_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<int>("typ");
        // The type words are listed in enum order, each matched with no regard to letter case.
        const char* words[] = {"bit", "word", "int", "long", "real", "timer", "counter", "void", "timerbit",
                               "timerlong", "counterbit"};
        for (int i = 0; i < 11; ++i) {
            // The enum value 8 is const, which adds no variable, so the words from void on map to
            // i + 2: void is 9 and counterbit is 12.
            const int typ = i < 7 ? i + 1 : i + 2; // const (8) adds no variable
            QTest::newRow(words[i]) << words[i] << typ;
        }
        // Upper-case "COUNTERLONG" checks both case folding and that this word maps to
        // vtCounterInt.
        QTest::newRow("counterlong") << "COUNTERLONG" << int(TKorvoVarTyp::vtCounterInt);
    }
    void typeWords()
    {
        QFETCH(QString, word);
        QFETCH(int, typ);
        TKorvoVarList list;
        QVERIFY(list.ParseAlcLine("0010 00 1 0 2 global " + word.toStdString() + " x", false));
        QCOMPARE(list.Count(), 1);
        QCOMPARE(int(list.Items(0)->Typ()), typ);
    }

    // The item cap holds across lines: a list already near it refuses an array that would pass it.
    void itemCapCountsWholeList()
    {
        TKorvoVarList list;
        // 262143 elements is one below kMaxAlcVariables, which leaves room for exactly one more
        // item.
        QVERIFY(list.ParseAlcLine("0000 00 262143 0 0 global bit a", false));
        QCOMPARE(list.Count(), int(kMaxAlcVariables) - 1);
        // Two more would pass the cap by one, so the whole line is refused and nothing of it is
        // added.
        QVERIFY(!list.ParseAlcLine("0000 00 2 0 0 global bit b", false));
        QVERIFY(list.ParseAlcLine("0000 00 1 0 0 global bit c", false));
        QCOMPARE(list.Count(), int(kMaxAlcVariables));
        // Once the list is full, even single mode, which would add just one item, is refused.
        QVERIFY(!list.ParseAlcLine("0000 00 5 0 0 global bit d", true));
    }

    // Lines of arbitrary bytes (seeded) either parse or fail; nothing else happens.
    void randomLines()
    {
        // A fixed seed makes the run repeatable; the alphabet mixes hex digits, separators,
        // control and high bytes, and type-word letters.
        std::mt19937 rng(20240305);
        const std::string alphabet = "0123456789abcdefABCDEF ;-\t\r\x01\x7F\x80\xFFglobalintbitrealwordxyz[]";
        TKorvoVarList list;
        for (int i = 0; i < 20000; ++i) {
            // Odd lines begin with a valid address and flags so the random tail reaches the later
            // fields; every third line uses single mode.
            std::string line = (i % 2) ? "0010 02 " : "";
            const size_t len = rng() % 80;
            for (size_t k = 0; k < len; ++k)
                line += alphabet[rng() % alphabet.size()];
            list.ParseAlcLine(line, (i % 3) == 0);
        }
        // Return values are ignored here; the test checks that no crash occurs and that the cap
        // held across all 20000 lines.
        QVERIFY(size_t(list.Count()) <= kMaxAlcVariables);
    }

    // ---- the section rule and error lines ----
    void loadFromStr_data()
    {
        QTest::addColumn<QByteArray>("text");
        // nad -1 parses from the first line; the other values shown, 5 and 7, wait until a ";CPU
        // Korvo-2 " line is seen.
        QTest::addColumn<int>("nad");
        QTest::addColumn<QByteArray>("names");
        QTest::addColumn<QString>("error");
        const QByteArray a = "0010 02 1 0 2 global int a\n";
        const QByteArray b = "0012 02 1 0 2 global int b\n";
        QTest::newRow("NAD -1 parses from the first line") << a + b << -1 << QByteArray("a,b,") << "";
        // The ";CPU" line opens the section and is itself skipped, so only the lines after it
        // load.
        QTest::newRow("NAD 5 waits for the section") << a + ";CPU Korvo-2 main\n" + b << 5 << QByteArray("b,") << "";
        // Before the section begins, lines are not parsed, so junk there raises no error.
        QTest::newRow("malformed lines before the section ignored")
            << "garbage here\n;junk\n" + a + ";CPU Korvo-2 main\n" + b << 5 << QByteArray("b,") << "";
        QTest::newRow("no section, nothing loaded") << a + b << 5 << QByteArray() << "";
        // The marker needs the blank after "Korvo-2"; a line ending right after it does not open
        // the section.
        QTest::newRow("marker needs the blank after Korvo-2") << ";CPU Korvo-2\n" + a << 5 << QByteArray() << "";
        QTest::newRow("marker anywhere in the line") << "x ;CPU Korvo-2 y\n" + a << 5 << QByteArray() <<
            "Error parsing ALC data on line 0";
        // An error stops the load at the failing line, but variables added before it stay in the
        // list.
        QTest::newRow("error line is 0-based, earlier variables stay")
            << a + "bad line here\n" + b << -1 << QByteArray("a,") << "Error parsing ALC data on line 1";
        // The line index counts every line, skipped ones included: skip is 0, ;CPU is 1, a is 2,
        // and the cut-off "0010 02" is 3.
        QTest::newRow("index counts skipped lines") << "skip\n;CPU Korvo-2 m\n" + a + "0010 02" << 7
                                                    << QByteArray("a,") << "Error parsing ALC data on line 3";
        // CR LF, a lone CR and a missing final line end all end a line.
        QTest::newRow("CR LF and CR line ends") << QByteArray("0010 02 1 0 2 global int a\r\n0012 02 1 0 2 global "
                                                          "int b\r0014 02 1 0 2 global int c")
                                                << -1 << QByteArray("a,b,c,") << "";
        // The UTF-8 byte order mark is removed before matching, so the first line still starts
        // with ";CPU" and is skipped.
        QTest::newRow("byte order mark dropped") << "\xEF\xBB\xBF;CPU Korvo-2 m\n" + a << -1 << QByteArray("a,")
                                                 << "";
    }
    void loadFromStr()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, nad);
        QFETCH(QByteArray, names);
        QFETCH(QString, error);
        TKorvoVarList list;
        QString raised;
        try {
            // An EAlcParseError ends the load; its text is compared whole, and the partly loaded
            // list is compared after it.
            list.LoadFromStr(Lines(text), nad, false);
        } catch (const EAlcParseError& e) {
            raised = QString::fromUtf8(e.what());
        }
        QCOMPARE(raised, error);
        QCOMPARE(Names(list), names);
    }

    void loadAppendsWithoutClearing()
    {
        TKorvoVarList list;
        // Load functions append to the list and never clear it first.
        list.LoadFromStr({kSpeed}, -1, false);
        TMemoryStream s;
        // The stream holds the 26 bytes of one line without a line end.
        s.Write("0020 02 1 0 1 global bit b", 26);
        list.LoadFromStream(s, -1);
        QCOMPARE(Names(list), QByteArray("speed,b,"));
    }

    // ---- values ----
    void conversions_data()
    {
        QTest::addColumn<int>("typ");
        // Raw rows set the device word with SetKorvoValue; the others set the engineering value
        // with SetValue.
        QTest::addColumn<bool>("setRaw");  // SetKorvoValue, else SetValue
        QTest::addColumn<double>("input");
        // kind is the index of the alternative held by Value(); by the rows below, bit is 0, word
        // 1, int 2, long, timer and counter 3, and real 4.
        QTest::addColumn<int>("kind");     // index of the value's numeric kind
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("korvoValue");
        auto t = [](TKorvoVarTyp x) { return int(x); };
        // A bit variable holds one byte, so 300 wraps to 300 - 256 = 44, and raw 0x1FF keeps 0xFF
        // = 255.
        QTest::newRow("bit 300 reads 44") << t(TKorvoVarTyp::vtBit) << false << 300.0 << 0 << 44.0 << 44;
        QTest::newRow("bit raw 0x1FF") << t(TKorvoVarTyp::vtBit) << true << 511.0 << 0 << 255.0 << 255;
        // An int is 16-bit signed: raw 0xFFFF reads -1, and 40000 wraps to 40000 - 65536 = -25536.
        QTest::newRow("int raw 0xFFFF reads -1") << t(TKorvoVarTyp::vtInt) << true << 65535.0 << 2 << -1.0 << -1;
        QTest::newRow("int 40000 wraps") << t(TKorvoVarTyp::vtInt) << false << 40000.0 << 2 << -25536.0 << -25536;
        // A word is 16-bit unsigned, so -1 becomes 65535.
        QTest::newRow("word -1") << t(TKorvoVarTyp::vtWord) << false << -1.0 << 1 << 65535.0 << 65535;
        // Longs round halves to even: 2.5 gives 2, 3.5 gives 4, and -2.5 gives -2.
        QTest::newRow("long 2.5 to even") << t(TKorvoVarTyp::vtLong) << false << 2.5 << 3 << 2.0 << 2;
        QTest::newRow("long 3.5 to even") << t(TKorvoVarTyp::vtLong) << false << 3.5 << 3 << 4.0 << 4;
        QTest::newRow("long -2.5 to even") << t(TKorvoVarTyp::vtLong) << false << -2.5 << 3 << -2.0 << -2;
        // A real's raw word holds the IEEE single-precision bits: 0x3F800000 is 1.0 and 0x3FC00000
        // is 1.5.
        QTest::newRow("real raw 1.0") << t(TKorvoVarTyp::vtReal) << true << double(0x3F800000) << 4 << 1.0
                                      << 0x3F800000;
        QTest::newRow("real 1.5") << t(TKorvoVarTyp::vtReal) << false << 1.5 << 4 << 1.5 << 0x3FC00000;
        // For timer and counter, Value shows the raw word as signed, while KorvoValue and ValueInt
        // report 0 in both the raw and the set cases.
        QTest::newRow("timer raw reads signed, KorvoValue 0")
            << t(TKorvoVarTyp::vtTimer) << true << double(int32_t(0x89ABCDEF)) << 3 << double(int32_t(0x89ABCDEF))
            << 0;
        QTest::newRow("counter set 7 keeps raw") << t(TKorvoVarTyp::vtCounter) << false << 7.0 << 3 << 7.0 << 0;
    }
    void conversions()
    {
        QFETCH(int, typ);
        QFETCH(bool, setRaw);
        QFETCH(double, input);
        QFETCH(int, kind);
        QFETCH(double, value);
        QFETCH(int, korvoValue);
        // Size 4 is used for every type, so only the type decides the conversion.
        TKorvoVar v("x", 0, 4, 1, 0, 0, TKorvoVarScope::vsGlobal, TKorvoVarTyp(typ), TKorvoVarVisibility::vvUser,
                    TKorvoVarAccessType::vaReadWrite, "", uint8_t(0));
        if (setRaw)
            v.SetKorvoValue(int32_t(input));
        else
            QVERIFY(v.SetValue(input));
        QCOMPARE(int(v.Value().index()), kind);
        QCOMPARE(v.ValueFloat(), value);
        QCOMPARE(v.KorvoValue(), korvoValue);
        // ValueInt is expected to agree with KorvoValue for every row.
        QCOMPARE(v.ValueInt(), korvoValue);
    }

    void valuesThatDoNotConvert()
    {
        TKorvoVar v("x", 0, 4, 1, 0, 0, TKorvoVarScope::vsGlobal, TKorvoVarTyp::vtLong, TKorvoVarVisibility::vvUser,
                    TKorvoVarAccessType::vaReadWrite, "", uint8_t(0));
        // The raw word 5 is the baseline that each refused conversion must leave unchanged.
        v.SetKorvoValue(5);
        // 3e9 is beyond the 32-bit range, NaN has no integer value, and 2^40 is too wide; each one
        // is refused.
        QVERIFY(!v.SetValue(3e9));
        QVERIFY(!v.SetValue(std::nan("")));
        QVERIFY(!v.SetValue(int64_t(1) << 40));
        QVERIFY(!v.ValueForPLC(1e12));
        QCOMPARE(v.KorvoValue(), 5);
        // A refused ValueForPLC sets neither flag, while the accepted -7 sets the raw word, the
        // write request and the discard of the next read together.
        QVERIFY(!v.WriteReq());
        QVERIFY(!v.DiscardNextRead());
        QVERIFY(v.ValueForPLC(-7.0));
        QCOMPARE(v.KorvoValue(), -7);
        QVERIFY(v.WriteReq());
        QVERIFY(v.DiscardNextRead());
    }

    void createAndAssign()
    {
        TKorvoVar empty;
        QVERIFY(empty.Typ() == TKorvoVarTyp::vtNone);
        QVERIFY(empty.Name().empty());
        // A vtNone variable has Value index 3, the same index as a long.
        QCOMPARE(int(empty.Value().index()), 3); // vtNone shows its raw word
        QCOMPARE(empty.KorvoValue(), 0);

        // The given value is kept as engineering value; the raw word stays 0 until set.
        TKorvoVar w("w", 0x20, 2, 3, 2, 4, TKorvoVarScope::vsGlobal, TKorvoVarTyp::vtWord,
                    TKorvoVarVisibility::vvUser, TKorvoVarAccessType::vaReadOnly, "d", uint16_t(0x1234));
        // The raw word is the given value, 0x1234, and the engineering value stays 0.
        QCOMPARE(w.KorvoValue(), 0x1234);
        QCOMPARE(w.ValueFloat(), 0.0);
        // The real address is address plus offset plus index times size: 0x20 + 4 + 2 * 2 = 0x28.
        QCOMPARE(w.RealAddress(), 0x20 + 4 + 2 * 2);
        w.SetKorvoValue(0xBEEF);
        w.SetWriteReq(true);

        TKorvoVar copy;
        // Assign copies name, description, address, raw word, engineering value, write request and
        // access type; a following Assign(nullptr) leaves the copy as it was.
        copy.Assign(&w);
        copy.Assign(nullptr);
        QCOMPARE(copy.Name(), std::string("w"));
        QCOMPARE(copy.Description(), std::string("d"));
        QCOMPARE(copy.RealAddress(), w.RealAddress());
        QCOMPARE(copy.KorvoValue(), 0xBEEF);
        // The copy's engineering value is 0xBEEF as a double, set when the raw word was set on w.
        QCOMPARE(copy.ValueFloat(), double(0xBEEF));
        QVERIFY(copy.WriteReq());
        QVERIFY(copy.AccessType() == TKorvoVarAccessType::vaReadOnly);

        // Hostile address and offset wrap instead of overflowing.
        TKorvoVar edge("e", 0x7FFFFFFF, 4, 1, 0, 1, TKorvoVarScope::vsGlobal, TKorvoVarTyp::vtLong,
                       TKorvoVarVisibility::vvUser, TKorvoVarAccessType::vaReadWrite, "", uint8_t(0));
        // 0x7FFFFFFF plus offset 1 wraps to the lowest 32-bit value instead of overflowing.
        QCOMPARE(edge.RealAddress(), int32_t(0x80000000u));
    }

    void listOperations()
    {
        TKorvoVarList list;
        // Flags 02 gives user read-write, 00 system read-write, 03 user read-only and 01 system
        // read-only.
        list.LoadFromStr({"0010 02 2 0 2 global int Speed", "0020 00 1 0 1 global bit speed",
                          "0030 03 1 0 4 global real r", "0040 01 1 0 4 global long l"},
                         -1, false);
        QCOMPARE(Names(list), QByteArray("Speed,Speed,speed,r,l,"));
        // FindByName is case-sensitive and returns the matching item: "speed" finds index 2 rather
        // than either "Speed" element, and "SPEED" finds nothing.
        QCOMPARE(list.FindByName("speed"), list.Items(2));
        QCOMPARE(list.FindByName("SPEED"), static_cast<TKorvoVar*>(nullptr));
        // Out-of-range indexes return null, and adding null returns -1 without adding.
        QVERIFY(!list.Items(-1) && !list.Items(5));
        QCOMPARE(list.Add(static_cast<TKorvoVar*>(nullptr)), -1);

        using V = TKorvoVarVisibility;
        using A = TKorvoVarAccessType;
        // GetVarNames keeps items whose visibility is in vis and whose access is in acc, in list
        // order.
        auto names = [&](TKorvoVarVisibilitySet vis, TKorvoVarAccessTypeSet acc) {
            QStringList out;
            for (const auto& n : list.GetVarNames(vis, acc))
                out << QString::fromStdString(n);
            return out.join(',');
        };
        // "speed" is system read-write, so the user filter leaves it out.
        QCOMPARE(names({V::vvUser}, {A::vaReadWrite}), QString("Speed,Speed"));
        QCOMPARE(names({V::vvUser}, {A::vaReadWrite, A::vaReadOnly}), QString("Speed,Speed,r"));
        QCOMPARE(names({V::vvSystem}, {A::vaReadOnly}), QString("l"));
        QCOMPARE(names({V::vvHidden}, {A::vaReadWrite, A::vaReadOnly}), QString());

        TKorvoVar* r = list.Items(3);
        // Remove returns the index the item had and does not delete it, so r must be freed here.
        QCOMPARE(list.Remove(r), 3);
        QCOMPARE(list.IndexOf(r), -1);
        QCOMPARE(r->Name(), std::string("r")); // still alive: the caller owns it now
        delete r;
        list.Clear();
        QCOMPARE(list.Count(), 0);
        QVERIFY(list.Strings().empty());
    }

    // ---- files ----
    void demoAlc()
    {
        // The data file must match the built-in demo text byte for byte, so both sources test the
        // same content.
        QFile f(KORVO_TEST_DATA "/alc/demo.alc");
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray(sim::kDemoAlcText));

        TKorvoVarList list;
        // nad 5 finds the section in the demo text; the single-mode load with -1 still gives 25
        // variables, one per line.
        QVERIFY(list.LoadFromFile(KORVO_TEST_DATA "/alc/demo.alc", 5));
        TKorvoVarList single;
        single.LoadFromStr(Lines(sim::kDemoAlcText), -1, true);
        QCOMPARE(single.Count(), 25);
        // Expanding arrays of 8, 4, 6, 2 and 4 elements adds 7, 3, 5, 1 and 3 items beyond the 25
        // lines, for 44 in all.
        QCOMPARE(list.Count(), 25 + 7 + 3 + 5 + 1 + 3); // arrays of 8, 4, 6, 2 and 4 elements

        TEnumSet<TKorvoVarTyp> seen;
        for (int i = 0; i < list.Count(); ++i) {
            const TKorvoVar* v = list.Items(i);
            seen.Include(v->Typ());
            // Every expanded element must lie inside a 64 KiB address space, from 0 up to 0x10000.
            QVERIFY2(v->RealAddress() >= 0 && v->RealAddress() + v->Size() <= 0x10000, v->Name().c_str());
        }
        // The demo uses every type from vtBit through vtCounterInt except vtConst, which adds no
        // variable.
        for (int t = int(TKorvoVarTyp::vtBit); t <= int(TKorvoVarTyp::vtCounterInt); ++t)
            QVERIFY(seen.Contains(TKorvoVarTyp(t)) == (TKorvoVarTyp(t) != TKorvoVarTyp::vtConst));
        for (const char* clock : {"rtc_year", "rtc_month", "rtc_date", "rtc_hour", "rtc_min", "rtc_sec",
                                  "rtc_write_req"})
            QVERIFY2(list.FindByName(clock), clock);
        // "shifted" is the demo line whose offset moves its real address to 0x204.
        QCOMPARE(list.FindByName("shifted")->RealAddress(), 0x204);
    }

    void loadFromFileLimits()
    {
        TKorvoVarList list;
        // A missing file is refused.
        QVERIFY(!list.LoadFromFile("/nonexistent/alc.txt", -1));
        QTemporaryDir dir;
        QFile big(dir.filePath("big.alc"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        // One byte over kMaxAlcTextBytes is enough to refuse the file before any parsing, so the
        // list stays empty.
        QVERIFY(big.resize(qint64(kMaxAlcTextBytes) + 1));
        big.close();
        QVERIFY(!list.LoadFromFile(big.fileName().toStdString(), -1));
        QCOMPARE(list.Count(), 0);
    }

    // ---- the archive ----
    void archiveGood()
    {
        const auto zipBytes = MakeZip({{"alc.txt", sim::kDemoAlcText}});
        TAlcArchive zip;
        QVERIFY(zip.Open(Stream(zipBytes)));
        QCOMPARE(zip.EntryCount(), int64_t(1));
        std::string text;
        QVERIFY(zip.Unpack(0, text));
        QCOMPARE(text, std::string(sim::kDemoAlcText));
        // A failed Unpack clears the output string; both 1 and -1 are out of range for a one-entry
        // archive and set the same error.
        QVERIFY(!zip.Unpack(1, text));
        QCOMPARE(zip.LastError(), std::string("Index out of range."));
        QVERIFY(text.empty());
        QVERIFY(!zip.Unpack(-1, text));
        QCOMPARE(zip.LastError(), std::string("Index out of range."));

        // The archive reader yields the same 44 and 25 counts as the file and text loads.
        auto list = AlcVarListFromArchive(Stream(zipBytes), 5, false);
        QVERIFY(list);
        QCOMPARE(list->Count(), 44);
        auto single = AlcVarListFromArchive(Stream(zipBytes), 5, true);
        QVERIFY(single);
        QCOMPARE(single->Count(), 25);
    }

    void archiveRefused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // The error must start with the given prefix, and be empty exactly when no prefix is
        // given.
        QTest::addColumn<QString>("error");  // prefix of the unpack error; empty: none reported
        const auto good = MakeZip({{"alc.txt", sim::kDemoAlcText}});
        auto qb = [](const std::vector<uint8_t>& v) {
            return QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size()));
        };
        QTest::newRow("not an archive") << QByteArray("hello, this is no zip") << "";
        QTest::newRow("empty bytes") << QByteArray() << "";
        // An archive with two entries is refused by the list reader without any unpack error.
        QTest::newRow("two entries")
            << qb(MakeZip({{"alc.txt", sim::kDemoAlcText}, {"more.txt", sim::kDemoAlcText}})) << "";
        auto crc = good;
        // Flipping the lowest bit of the stored CRC makes it differ from the data's checksum.
        PatchEntry(crc, ZipField::Crc, Get32(crc, 14) ^ 1);
        QTest::newRow("wrong CRC") << qb(crc) << "CRC Error in \"alc.txt\".";
        auto corrupt = good;
        // Bytes 60 to 89 lie past the 30-byte fixed local header; XOR with 0x5A damages them,
        // which the CRC check reports.
        for (size_t i = 60; i < 90; ++i)
            corrupt[i] ^= 0x5A;
        QTest::newRow("corrupted data") << qb(corrupt) << "CRC Error in \"alc.txt\".";
        auto shortSize = good;
        // A stated uncompressed size of 100 or 1000000, wrong in either direction, is still
        // reported as a CRC error.
        PatchEntry(shortSize, ZipField::UncompressedSize, 100);
        QTest::newRow("stated size too small") << qb(shortSize) << "CRC Error in \"alc.txt\".";
        auto longSize = good;
        PatchEntry(longSize, ZipField::UncompressedSize, 1000000);
        QTest::newRow("stated size too large") << qb(longSize) << "CRC Error in \"alc.txt\".";
        auto absurd = good;
        // A size near 4 GiB is refused before unpacking, with a size error instead of a CRC error.
        PatchEntry(absurd, ZipField::UncompressedSize, 0xFFFFFFF0u);
        QTest::newRow("absurd size") << qb(absurd) << "Entry \"alc.txt\" is too large";
        // Half an archive loses the central directory, so opening fails with no unpack error; text
        // with no variables is refused in the same silent way.
        QTest::newRow("cut in the middle") << qb(good).left(good.size() / 2) << "";
        QTest::newRow("text without variables") << qb(MakeZip({{"alc.txt", ";CPU Korvo-2 x\n;Addr\n"}})) << "";
    }
    void archiveRefused()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        TMemoryStream s;
        s.Write(bytes.constData(), size_t(bytes.size()));
        std::string why;
        QVERIFY(!AlcVarListFromArchive(s, -1, false, &why));
        // Passing the bytes through QVERIFY2 prints the actual reason if the check fails.
        QVERIFY2(QString::fromStdString(why).startsWith(error) && (error.isEmpty() == why.empty()), why.c_str());
    }

    // A record's load takes entry 0 of an archive with several entries; the list readers do not.
    void loadAlcArchiveTakesFirstEntry()
    {
        const auto two = MakeZip({{"a.txt", "0010 02 1 0 2 global int a"}, {"b.txt", "0010 02 1 0 2 global int b"}});
        TKorvoVarList list;
        // LoadAlcArchive loads only entry 0, "a", and appends to the given list.
        QVERIFY(LoadAlcArchive(list, Stream(two), -1));
        QCOMPARE(Names(list), QByteArray("a,"));
        // An empty entry and non-ZIP bytes both return false and leave the one loaded item in
        // place.
        QVERIFY(!LoadAlcArchive(list, Stream(MakeZip({{"e.txt", ""}})), -1));
        QVERIFY(!LoadAlcArchive(list, Stream({1, 2, 3}), -1));
        QCOMPARE(list.Count(), 1);
    }

    void parseErrorInArchivePropagates()
    {
        const auto z = MakeZip({{"alc.txt", "0010 02 1 0 2 global int a\nwrong line\n"}});
        // A parse error inside a good archive is thrown out of AlcVarListFromArchive, not turned
        // into a refusal.
        QVERIFY_THROWS_EXCEPTION(EAlcParseError, AlcVarListFromArchive(Stream(z), -1, false));
    }

    void getAlcVarListReadsThroughTheCommunicator()
    {
        const auto z = MakeZip({{"alc.txt", "0010 02 3 0 2 global int a\n"}});
        int calls = 0;
        // The reader fills the stream with the archive; each call to a list getter reads again,
        // which calls counts.
        auto readOk = [&](TMemoryStream& s) {
            ++calls;
            s.Write(z.data(), z.size());
            return true;
        };
        auto list = GetAlcVarList(readOk, -1);
        QVERIFY(list);
        QCOMPARE(list->Count(), 3);
        // The single getter keeps the three-element array as one variable.
        auto single = GetAlcVarListArraysAsSingleVar(readOk, -1);
        QVERIFY(single);
        QCOMPARE(single->Count(), 1);
        QCOMPARE(calls, 2);
        // A reader that fails, or no reader at all, yields no list.
        QVERIFY(!GetAlcVarList([](TMemoryStream&) { return false; }, -1));
        QVERIFY(!GetAlcVarList(nullptr, -1));
    }

    // 16 MiB of line breaks pack into a few KiB; they must cost time in proportion, never a string
    // per line.
    void newlineArchiveStaysSmall()
    {
        // A text of only line breaks compresses to under 64 KiB, giving a small archive that
        // unpacks to the full size limit.
        const auto z = MakeZip({{"alc.txt", std::string(kMaxAlcTextBytes, '\n')}});
        QVERIFY(z.size() < 64 * 1024);
        // The peak is reset first so the measured growth belongs to this load alone.
        testsupport::ResetPeakResident();
        const long before = testsupport::ResidentKiB();
        QElapsedTimer clock;
        clock.start();
        std::string why;
        auto list = AlcVarListFromArchive(Stream(z), -1, false, &why);
        const qint64 ms = clock.elapsed();
        const long peak = testsupport::PeakResidentKiB() - before;
        qInfo("%zu-byte archive of %zu line breaks: %lld ms, peak resident growth %ld KiB", z.size(),
              size_t(kMaxAlcTextBytes), qlonglong(ms), peak);
        // No variables means no list, but this is not an unpack error, so why stays empty.
        QVERIFY(!list);
        QVERIFY(why.empty());

        TAlcArchive zip;
        std::string text;
        QVERIFY(zip.Open(Stream(z)) && zip.Unpack(0, text));
        TKorvoVarList vars;
        // LoadFromText reports every line, counting empty ones, and how many held content: here
        // kMaxAlcTextBytes lines and none with content.
        const TAlcTextLoad load = vars.LoadFromText(text, -1, false);
        qInfo("lines %zu, with content %zu", load.Lines, load.ContentLines);
        QCOMPARE(load.Lines, size_t(kMaxAlcTextBytes));
        QCOMPARE(load.ContentLines, size_t(0));
        QCOMPARE(vars.Count(), 0);
        // The text itself is 16 MiB; a string per line would be half a gigabyte. A sanitizer's own
        // bookkeeping gets more room.
        const long limitKiB = (testsupport::kSanitizerSlowdown > 1 ? 384 : 128) * 1024;
        // A negative reading means resident size cannot be measured, so the memory check is
        // skipped.
        if (before >= 0)
            QVERIFY2(peak < limitKiB, "the lines must not be held");
    }

    // Seeded random damage to a good archive never crashes and never yields a list other than the
    // original one.
    void damagedArchives()
    {
        const auto good = MakeZip({{"alc.txt", sim::kDemoAlcText}});
        // The undamaged archive gives the reference names that any accepted damaged copy must
        // match.
        const QByteArray expected = Names(*AlcVarListFromArchive(Stream(good), -1, false));
        std::mt19937 rng(77);
        int refused = 0;
        for (int i = 0; i < 3000; ++i) {
            auto bytes = good;
            // One to four bytes are XORed with a non-zero value, so each flip changes the byte;
            // every fifth copy is also cut short.
            const int flips = 1 + int(rng() % 4);
            for (int k = 0; k < flips; ++k)
                bytes[rng() % bytes.size()] ^= uint8_t(1 + rng() % 255);
            if (i % 5 == 0)
                bytes.resize(rng() % bytes.size());
            try {
                auto list = AlcVarListFromArchive(Stream(bytes), -1, false);
                if (!list)
                    ++refused;
                else
                    QCOMPARE(Names(*list), expected);
            } catch (const EAlcParseError&) {
                // A parse error would mean damaged text got past the CRC check, which the test
                // treats as failure.
                QFAIL("damaged data passed the CRC check");
            }
        }
        // Most damaged copies must be refused outright; more than 2000 of the 3000 is required.
        QVERIFY(refused > 2000);
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestAlc)
#include "tst_vars_alc.moc"
