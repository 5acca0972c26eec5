// Gadget variables, matching them to a controller's variables, batching of reads and writes by
// address, and the clock values of a clock sync.
#include "TestSupport.h"
#include "sim/DemoAlc.h"
#include "vars/uGadgetVars.h"

#include <QLocale>

#include <bit>

namespace {

// Builds a global, user-visible, read-write variable for the tests. Name, address, size, array
// count and index go to the constructor in that order, with size defaulting to 2 bytes.
std::unique_ptr<TKorvoVar> Var(const char* name, TKorvoVarTyp typ, int address, int arrayCount = 1, int index = 0,
                               int size = 2)
{
    return std::make_unique<TKorvoVar>(name, address, size, arrayCount, index, 0, TKorvoVarScope::vsGlobal, typ,
                                       TKorvoVarVisibility::vvUser, TKorvoVarAccessType::vaReadWrite, "", uint8_t(0));
}

// Loads the demo controller's variable text, split into lines. The 5 and the single flag are
// passed unchanged to LoadFromStr.
std::unique_ptr<TKorvoVarList> DemoList(bool single = false)
{
    auto list = std::make_unique<TKorvoVarList>();
    list->LoadFromStr(SplitAlcLines(sim::kDemoAlcText), 5, single);
    return list;
}

// Wraps testsupport::Hex in a QString so that a failing QCOMPARE prints both byte strings as
// readable hex.
QString Hex(const std::vector<uint8_t>& b) { return QString::fromStdString(testsupport::Hex(b)); }

} // namespace

// Registers the enum with Qt's meta-type system so that addColumn<TKorvoVarTyp> and QFETCH can
// carry it in numericWriteIsWhatTheCycleWrites. The other data tables store the type as an int
// instead.
Q_DECLARE_METATYPE(TKorvoVarTyp)

class TestGadget : public QObject {
    Q_OBJECT
private slots:
    // Fixes the C locale, with '.' as the decimal point, for every test.
    // decimalSeparatorFollowsUserLocale switches to German and must restore C before it returns,
    // or later tests would parse with a comma.
    void initTestCase() { QLocale::setDefault(QLocale::c()); }

    // ---- full reference texts ----
    void fullName_data()
    {
        // When parsing fails, a row expects an empty full name, NAD 0 and index 0. When parsing
        // succeeds without an index, the index is -1. A bracket is taken as an index only if it
        // closes around a non-negative decimal; otherwise the bracket text stays part of the name.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<int>("nad");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("writeValue");
        // The prefix letter is accepted in lower case: "c7.level[3]=12.5" gives NAD 7, name
        // "level", index 3 and write value "12.5".
        QTest::newRow("index and value") << "c7.level[3]=12.5" << true << 7 << "level" << 3 << "12.5";
        QTest::newRow("plain") << "C12.speed" << true << 12 << "speed" << -1 << "";
        // A value after '=' is kept only if it reads as a number. Here "abc" leaves the write
        // value empty, yet the reference still parses.
        QTest::newRow("value not a number") << "C7.level=abc" << true << 7 << "level" << -1 << "";
        QTest::newRow("empty value") << "C7.level=" << true << 7 << "level" << -1 << "";
        QTest::newRow("exponent value") << "C7.x[0]=-1.5e3" << true << 7 << "x" << 0 << "-1.5e3";
        // The C++ literal is C7.a\=5: the backslash before '=' is dropped, giving name "a" and
        // value "5".
        QTest::newRow("escaped equals") << "C7.a\\=5" << true << 7 << "a" << -1 << "5";
        QTest::newRow("dots in the name") << "C7.a.b" << true << 7 << "a.b" << -1 << "";
        QTest::newRow("empty brackets kept") << "C7.level[]" << true << 7 << "level[]" << -1 << "";
        QTest::newRow("negative index kept") << "C7.level[-1]" << true << 7 << "level[-1]" << -1 << "";
        // The unclosed bracket stays in the name ("level[3") while the text after '=' is still
        // taken as the value "1".
        QTest::newRow("unclosed bracket kept") << "C7.level[3=1" << true << 7 << "level[3" << -1 << "1";
        QTest::newRow("not C") << "X7.level" << false << 0 << "" << 0 << "";
        QTest::newRow("no dot") << "C7level=1" << false << 0 << "" << 0 << "";
        QTest::newRow("no NAD") << "C.level" << false << 0 << "" << 0 << "";
        QTest::newRow("NAD not decimal") << "C7a.level" << false << 0 << "" << 0 << "";
        // A NAD that does not fit 32 bits makes the whole reference unparsed, not truncated.
        QTest::newRow("NAD beyond 32 bits") << "C99999999999.level" << false << 0 << "" << 0 << "";
        QTest::newRow("empty") << "" << false << 0 << "" << 0 << "";
    }
    // FullName echoes the text only for a parsed reference. ReadReq equals parse success, and
    // WriteReq is set exactly when a numeric write value survived parsing.
    void fullName()
    {
        QFETCH(QString, text);
        QFETCH(bool, parses);
        QFETCH(int, nad);
        QFETCH(QString, name);
        QFETCH(int, index);
        QFETCH(QString, writeValue);
        TGadgetVar g(text.toStdString());
        QCOMPARE(g.FullName(), parses ? text.toStdString() : std::string());
        QCOMPARE(g.NAD(), nad);
        QCOMPARE(QString::fromStdString(g.Name()), name);
        QCOMPARE(g.ArrayIndex(), index);
        QCOMPARE(QString::fromStdString(g.WriteValue()), writeValue);
        QCOMPARE(g.ReadReq(), parses);
        QCOMPARE(g.WriteReq(), !writeValue.isEmpty());
    }

    // ---- write values applied when a variable is matched ----
    void writeValue_data()
    {
        // The rows show each type's conversion. A bit keeps the low byte and accepts only 0 or 1
        // (257 has low byte 1; 2 is refused). Word and int wrap to 16 bits: -1 becomes 65535,
        // 65536 becomes 0, and 65535 read as int is -1. Long refuses anything beyond int32. Real
        // refuses what single precision cannot hold, underflow included, and tolerates surrounding
        // spaces. Timer takes nothing.
        QTest::addColumn<int>("typ");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<double>("value");
        auto t = [](TKorvoVarTyp x) { return int(x); };
        QTest::newRow("bit 1") << t(TKorvoVarTyp::vtBit) << "1" << true << 1.0;
        QTest::newRow("bit 257 is 1") << t(TKorvoVarTyp::vtBit) << "257" << true << 1.0;
        QTest::newRow("bit 2 ignored") << t(TKorvoVarTyp::vtBit) << "2" << false << 0.0;
        QTest::newRow("bit 1.0 ignored") << t(TKorvoVarTyp::vtBit) << "1.0" << false << 0.0;
        QTest::newRow("word -1") << t(TKorvoVarTyp::vtWord) << "-1" << true << 65535.0;
        QTest::newRow("word 65536 wraps") << t(TKorvoVarTyp::vtWord) << "65536" << true << 0.0;
        QTest::newRow("int 65535 is -1") << t(TKorvoVarTyp::vtInt) << "65535" << true << -1.0;
        QTest::newRow("int text ignored") << t(TKorvoVarTyp::vtInt) << "12x" << false << 0.0;
        QTest::newRow("long max") << t(TKorvoVarTyp::vtLong) << "2147483647" << true << 2147483647.0;
        QTest::newRow("long min") << t(TKorvoVarTyp::vtLong) << "-2147483648" << true << -2147483648.0;
        QTest::newRow("long beyond 32 bits") << t(TKorvoVarTyp::vtLong) << "2147483648" << false << 0.0;
        QTest::newRow("real 1.5") << t(TKorvoVarTyp::vtReal) << "1.5" << true << 1.5;
        QTest::newRow("real 0") << t(TKorvoVarTyp::vtReal) << "0" << true << 0.0;
        QTest::newRow("real -2.5e3") << t(TKorvoVarTyp::vtReal) << " -2.5e3 " << true << -2500.0;
        QTest::newRow("real too large") << t(TKorvoVarTyp::vtReal) << "3.5e38" << false << 0.0;
        QTest::newRow("real underflows") << t(TKorvoVarTyp::vtReal) << "1e-50" << false << 0.0;
        QTest::newRow("real inf text") << t(TKorvoVarTyp::vtReal) << "inf" << false << 0.0;
        QTest::newRow("timer ignored") << t(TKorvoVarTyp::vtTimer) << "5" << false << 0.0;
    }
    // Each case preloads 99 so that a refused text visibly leaves the old value. The gadget's
    // WriteReq stays set even when its text was refused.
    void writeValue()
    {
        QFETCH(int, typ);
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QFETCH(double, value);
        auto v = Var("v", TKorvoVarTyp(typ), 0x10);
        // A real keeps its raw value as the bit pattern of a float, so 99 must be stored as the
        // bits of 99.0f for ValueFloat to read 99.
        v->SetKorvoValue(typ == int(TKorvoVarTyp::vtReal) ? std::bit_cast<int32_t>(99.0f) : 99);
        const double before = v->ValueFloat();
        TGadgetVar g("C1.v", "v", 1, -1, text.toStdString());
        g.SetKorvoVar(v.get());
        QCOMPARE(g.KorvoVar(), v.get());
        QCOMPARE(v->ValueFloat(), accepted ? value : before);
        QVERIFY(g.WriteReq());
    }

    // Turning WriteReq off before matching stops the "7" from being applied: the raw value stays
    // 0, but the array index 2 is still carried into the variable.
    void writeValueOnlyWhenRequested()
    {
        auto v = Var("v", TKorvoVarTyp::vtWord, 0x10, 4, 0);
        TGadgetVar g("C1.v[2]=7", "v", 1, 2, "7");
        g.SetWriteReq(false);
        g.SetKorvoVar(v.get());
        QCOMPARE(v->KorvoValue(), 0);
        QCOMPARE(v->ArrayIndex(), 2); // an array reference points the variable at its element
        // Matching with nullptr drops the reference, so KorvoVar reads back empty.
        g.SetKorvoVar(nullptr);
        QVERIFY(!g.KorvoVar());
    }

    // Parsing and formatting follow QLocale's default. Under German, "12,5" reads as 12.5 and
    // "12.5" is still accepted, but a mix of separators such as "1.2,5" is refused. Once back
    // under C, a comma is refused and -0.25 formats with a point.
    void decimalSeparatorFollowsUserLocale()
    {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        double d = 0;
        QVERIFY(ParseDecimalNumber("12,5", d));
        QCOMPARE(d, 12.5);
        QVERIFY(ParseDecimalNumber("12.5", d));
        QVERIFY(!ParseDecimalNumber("1.2,5", d));
        QCOMPARE(FormatDecimalNumber(-0.25), std::string("-0,25"));
        QLocale::setDefault(QLocale::c());
        QCOMPARE(FormatDecimalNumber(-0.25), std::string("-0.25"));
        QVERIFY(!ParseDecimalNumber("12,5", d));
    }

    // ---- the gadget list ----
    void listReadsAndWrites()
    {
        // The int is given raw 0xFFFE, which reads as the signed 16-bit value -2. The list's
        // number readers use this below.
        TKorvoVarList vars;
        vars.Add(Var("r", TKorvoVarTyp::vtReal, 0x10, 1, 0, 4));
        vars.Add(Var("i", TKorvoVarTyp::vtInt, 0x14));
        vars.Items(0)->SetValue(2.5);
        vars.Items(1)->SetKorvoValue(0xFFFE);

        TGadgetVarList list;
        // An empty list counts as all matched. AllTagsOk turns false while any entry lacks a
        // variable and true once the third is matched.
        QVERIFY(list.AllTagsOk());
        list.Add(std::make_unique<TGadgetVar>("C3.r"));
        list.Add(std::make_unique<TGadgetVar>("C3.i"));
        list.Add(std::make_unique<TGadgetVar>("C4.i"));
        // Adding a null pointer is refused with -1 and appends nothing: indices 0 to 2 stay the
        // three real entries.
        QCOMPARE(list.Add(static_cast<TGadgetVar*>(nullptr)), -1);
        list.Items(0)->SetKorvoVar(vars.Items(0));
        list.Items(1)->SetKorvoVar(vars.Items(1));
        QVERIFY(!list.AllTagsOk());
        list.Items(2)->SetKorvoVar(vars.Items(1));
        QVERIFY(list.AllTagsOk());

        double d = 0;
        int32_t n = 0;
        QVERIFY(list.ReadNumValue(0, d));
        QCOMPARE(d, 2.5);
        QVERIFY(list.ReadNumValue("C3.i", d));
        QCOMPARE(d, -2.0);
        QVERIFY(list.ReadValueInt(1, n));
        QCOMPARE(n, -2);
        QVERIFY(list.ReadValueFloat(0, d));
        QCOMPARE(d, 2.5);
        // Index 3 is past the three entries, and "C3.x" names no entry. Lookups and reads report
        // failure instead of returning a variable.
        QVERIFY(!list.ReadNumValue(3, d));
        QVERIFY(!list.ReadNumValue("C3.x", d));
        QVERIFY(!list.GetByIndex(-1));
        QCOMPARE(list.GetByFullName("C4.i"), list.Items(2));

        // A write by full name stores the float bits of 12.5 in the variable. It marks the
        // variable for writing and discards its next read, so a read in flight does not overwrite
        // the new value. It also records "12.5" as the gadget's write text.
        QVERIFY(list.WriteNumValue("C3.r", 12.5));
        QCOMPARE(vars.Items(0)->KorvoValue(), std::bit_cast<int32_t>(12.5f));
        QVERIFY(vars.Items(0)->WriteReq() && vars.Items(0)->DiscardNextRead());
        QCOMPARE(list.Items(0)->WriteValue(), std::string("12.5"));
        QVERIFY(list.Items(0)->WriteReq());
        QVERIFY(!list.WriteNumValue(1, 1e12)); // does not fit the variable: nothing changes
        QVERIFY(!list.Items(1)->WriteReq());
        QCOMPARE(vars.Items(1)->KorvoValue(), -2);

        // Only references of gadgets with NAD 4 are cleared, so C3.i keeps its variable. A write
        // through the cleared C4.i then fails because nothing is matched.
        list.ClearKorvoVarReferencesByNAD(4);
        QVERIFY(!list.Items(2)->KorvoVar() && list.Items(1)->KorvoVar());
        QVERIFY(!list.WriteNumValue(2, 1.0));
        list.ClearKorvoVarReferences();
        QVERIFY(!list.Items(0)->KorvoVar());
    }

    // A numeric write is taken as the variable's type takes it, or refused with nothing changed;
    // what it leaves as the write value text is exactly what the read cycle then writes.
    void numericWriteIsWhatTheCycleWrites_data()
    {
        // The numeric write rounds half to even for integer types: 12.5 becomes 12 and 13.5
        // becomes 14. A word keeps the low 16 bits, 70000 - 65536 = 4464, while the text keeps
        // "70000". 2147483647.4 rounds to the int32 maximum, and a bit takes the low byte after
        // rounding, so 0.4 gives 0 and 257 gives 1.
        QTest::addColumn<TKorvoVarTyp>("typ");
        QTest::addColumn<double>("value");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("raw");
        QTest::addColumn<QString>("text");
        QTest::newRow("int 12.5 rounds to even") << TKorvoVarTyp::vtInt << 12.5 << true << 12 << "12";
        QTest::newRow("int 13.5 rounds to even") << TKorvoVarTyp::vtInt << 13.5 << true << 14 << "14";
        QTest::newRow("int -300") << TKorvoVarTyp::vtInt << -300.0 << true << -300 << "-300";
        QTest::newRow("word 70000 keeps 16 bits") << TKorvoVarTyp::vtWord << 70000.0 << true << 4464 << "70000";
        QTest::newRow("long 2147483647.4") << TKorvoVarTyp::vtLong << 2147483647.4 << true << 2147483647
                                            << "2147483647";
        QTest::newRow("long beyond 32 bits") << TKorvoVarTyp::vtLong << 3e9 << false << 0 << "";
        QTest::newRow("bit 1") << TKorvoVarTyp::vtBit << 1.0 << true << 1 << "1";
        QTest::newRow("bit 0.4 rounds to 0") << TKorvoVarTyp::vtBit << 0.4 << true << 0 << "0";
        QTest::newRow("bit 257 is low byte 1") << TKorvoVarTyp::vtBit << 257.0 << true << 1 << "257";
        QTest::newRow("bit 2 refused") << TKorvoVarTyp::vtBit << 2.0 << false << 0 << "";
        QTest::newRow("real 12.5") << TKorvoVarTyp::vtReal << 12.5 << true << std::bit_cast<int32_t>(12.5f) << "12.5";
        QTest::newRow("real beyond single precision") << TKorvoVarTyp::vtReal << 1e39 << false << 0 << "";
        QTest::newRow("timer takes no write") << TKorvoVarTyp::vtTimer << 5.0 << false << 0 << "";
    }
    void numericWriteIsWhatTheCycleWrites()
    {
        QFETCH(TKorvoVarTyp, typ);
        QFETCH(double, value);
        QFETCH(bool, ok);
        QFETCH(int, raw);
        QFETCH(QString, text);
        TKorvoVarList vars;
        // Every type is given a 4-byte size here, so the type alone decides conversion. A refused
        // write must leave raw 0 and an empty write text.
        TKorvoVar* v = vars.Items(vars.Add(Var("v", typ, 0x10, 1, 0, 4)));
        TGadgetVarList list;
        list.Add(std::make_unique<TGadgetVar>("C3.v"));
        list.Items(0)->SetKorvoVar(v);
        QCOMPARE(list.WriteNumValue(0, value), ok);
        QCOMPARE(list.Items(0)->WriteReq(), ok);
        QCOMPARE(v->WriteReq(), ok);
        QCOMPARE(v->KorvoValue(), raw);
        QCOMPARE(QString::fromStdString(list.Items(0)->WriteValue()), text);
        // The stored text is converted again the way the read cycle does. For the word row,
        // "70000" must land back on 4464, matching the numeric write.
        if (ok) {
            // The cycle applies the write value text again: it must land on the same raw value.
            TVarValue again;
            QVERIFY(ConvertGadgetWriteValue(typ, list.Items(0)->WriteValue(), again));
            QVERIFY(v->SetValue(again));
            QCOMPARE(v->KorvoValue(), raw);
        }
    }

    void borrowingListFreesNothing()
    {
        TGadgetVarList owner;
        owner.Add(std::make_unique<TGadgetVar>("C1.a=1"));
        owner.Add(std::make_unique<TGadgetVar>("C2.b"));
        {
            // Both lists are built with false and so only borrow entries from owner. Their
            // destruction at the end of this block must leave owner's entries usable.
            TGadgetVarList reads(false), writes(false);
            // C1.a has a write value, so it lands in both reads and writes; C2.b has none.
            QVERIFY(CollectGadgetRequests(1, owner, reads, writes));
            QCOMPARE(reads.Count(), 1);
            QCOMPARE(writes.Count(), 1);
            // NAD 3 has no entries: the call reports false and leaves both lists empty, discarding
            // the previous call's results.
            QVERIFY(!CollectGadgetRequests(3, owner, reads, writes));
            QCOMPARE(reads.Count() + writes.Count(), 0);
            QVERIFY(CollectGadgetRequests(2, owner, reads, writes));
            QCOMPARE(writes.Count(), 0);
            TGadgetVarList owning;
            // An owning list as target is refused, so owner's entries are never placed where they
            // would be freed twice.
            QVERIFY(!CollectGadgetRequests(1, owner, owning, writes));
            QCOMPARE(owning.Count(), 0);
        }
        QCOMPARE(owner.Items(0)->Name(), std::string("a")); // still alive
        // The test deletes b by hand after taking it out with Remove.
        TGadgetVar* b = owner.Items(1);
        QCOMPARE(owner.Remove(b), 1);
        delete b;
    }

    // ---- matching and copying back ----
    void matchAndCopyBack()
    {
        TKorvoVarList vars;
        // The three-element real array is loaded as one list entry per element, level[0] to
        // level[2], which puts speed at index 3. The gadget assertions below rely on this.
        vars.LoadFromStr({"0010 02 3 0 4 global real level", "0020 02 1 0 2 global int speed"}, -1, false);
        TGadgetVarList gadgets;
        gadgets.Add(std::make_unique<TGadgetVar>("C5.level[2]=1.5"));
        gadgets.Add(std::make_unique<TGadgetVar>("C5.level"));        // element 0
        gadgets.Add(std::make_unique<TGadgetVar>("C5.speed=7"));
        gadgets.Add(std::make_unique<TGadgetVar>("C6.speed"));         // another controller
        gadgets.Add(std::make_unique<TGadgetVar>("C5.level[3]"));      // beyond the array
        gadgets.Add(std::make_unique<TGadgetVar>("C5.Speed"));         // names are case-sensitive

        TKorvoVarList selected;
        // A stale entry is placed in selected first. The count of 3 after matching shows it does
        // not survive.
        selected.Add(Var("stale", TKorvoVarTyp::vtBit, 0));
        // Only NAD 5 gadgets are matched. C6.speed, the out-of-range level[3] and the wrongly
        // cased Speed stay unmatched, while the write values 1.5 and 7 are applied to the matched
        // variables.
        AssignKorvoVarsToGadgetVars(5, vars, selected, gadgets);
        QCOMPARE(gadgets.Items(0)->KorvoVar(), vars.Items(2));
        QCOMPARE(gadgets.Items(1)->KorvoVar(), vars.Items(0));
        QCOMPARE(gadgets.Items(2)->KorvoVar(), vars.Items(3));
        QVERIFY(!gadgets.Items(3)->KorvoVar() && !gadgets.Items(4)->KorvoVar() && !gadgets.Items(5)->KorvoVar());
        QCOMPARE(vars.Items(2)->ValueFloat(), 1.5);
        QCOMPARE(vars.Items(3)->KorvoValue(), 7);

        // Copies in variable-list order, carrying the applied write values.
        QCOMPARE(selected.Count(), 3);
        QCOMPARE(selected.Items(0)->ArrayIndex(), 0);
        QCOMPARE(selected.Items(1)->ArrayIndex(), 2);
        QCOMPARE(selected.Items(1)->ValueFloat(), 1.5);
        QCOMPARE(selected.Items(2)->Name(), std::string("speed"));

        // What a read brings into the copies reaches the gadgets' variables.
        selected.Items(0)->SetKorvoValue(std::bit_cast<int32_t>(4.25f));
        selected.Items(2)->SetKorvoValue(0xFFFF);
        CopyValuesToGadgetVars(5, selected, gadgets);
        QCOMPARE(vars.Items(0)->ValueFloat(), 4.25);
        QCOMPARE(vars.Items(3)->ValueFloat(), -1.0);
        QCOMPARE(vars.Items(1)->ValueFloat(), 0.0);
        CopyValuesToGadgetVars(6, selected, gadgets); // no gadget of NAD 6 has a variable
        QCOMPARE(vars.Items(0)->ValueFloat(), 4.25);
    }

    // ---- batching by address ----
    void batchSizes_data()
    {
        // The rows fix the chunk sizes at 200 entries for reads and 100 for writes: 201 writes
        // split as 100, 100, 1.
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("chunk");
        QTest::addColumn<QString>("sizes");
        QTest::newRow("read 0") << 0 << int(kReadVarsChunk) << "";
        QTest::newRow("read 200") << 200 << int(kReadVarsChunk) << "200";
        QTest::newRow("read 201") << 201 << int(kReadVarsChunk) << "200,1";
        QTest::newRow("write 100") << 100 << int(kWriteVarsChunk) << "100";
        QTest::newRow("write 201") << 201 << int(kWriteVarsChunk) << "100,100,1";
    }
    void batchSizes()
    {
        QFETCH(int, count);
        QFETCH(int, chunk);
        QFETCH(QString, sizes);
        TKorvoVarList list;
        // Words sit at even addresses 0, 2, 4 and so on, so entry i is at address 2*i.
        for (int i = 0; i < count; ++i)
            list.Add(Var("w", TKorvoVarTyp::vtWord, 2 * i));
        QStringList got;
        int next = 0;
        // Each batch must begin where the previous one ended. The second read batch for 201
        // entries starts at address 2*200 = 400 and holds only 2-byte variables.
        for (const auto& b : BuildRandomAccessBatches(list, size_t(chunk))) {
            got << QString::number(b.VarCount2);
            QCOMPARE(b.VarCount1 + b.VarCount4, 0);
            QCOMPARE(int(b.Addresses.size()), b.VarCount2);
            QCOMPARE(int(b.Addresses.front()), 2 * next);
            next += b.VarCount2;
        }
        QCOMPARE(got.join(','), sizes);
    }

    // Entries are grouped by size: bits first, then 2-byte, then 4-byte, keeping list order within
    // each group. Timer, counter and the address beyond 16 bits get no address.
    void mixedBatchGroupsBitsFirst()
    {
        TKorvoVarList list;
        list.Add(Var("l", TKorvoVarTyp::vtLong, 0x40, 1, 0, 4));
        list.Add(Var("w", TKorvoVarTyp::vtWord, 0x10));
        list.Add(Var("b", TKorvoVarTyp::vtBit, 0x20, 1, 0, 1));
        list.Add(Var("t", TKorvoVarTyp::vtTimer, 0x50, 1, 0, 4));
        // Element 3 of an int array based at 0x12 is addressed at 0x12 + 3*2 = 0x18, which appears
        // among the 2-byte addresses.
        list.Add(Var("i", TKorvoVarTyp::vtInt, 0x12, 4, 3));          // element 3 of an array
        list.Add(Var("r", TKorvoVarTyp::vtReal, 0x44, 1, 0, 4));
        list.Add(Var("c", TKorvoVarTyp::vtCounter, 0x54, 1, 0, 4));
        list.Add(Var("f", TKorvoVarTyp::vtBit, 0x21, 1, 0, 1));
        list.Add(Var("far", TKorvoVarTyp::vtWord, 0x10000));         // beyond 16-bit addresses

        const auto batches = BuildRandomAccessBatches(list, kReadVarsChunk);
        QCOMPARE(batches.size(), size_t(1));
        const auto& b = batches[0];
        QCOMPARE(b.VarCount1, 2);
        QCOMPARE(b.VarCount2, 2);
        QCOMPARE(b.VarCount4, 2);
        QCOMPARE(b.Addresses, (std::vector<uint16_t>{0x20, 0x21, 0x10, 0x18, 0x40, 0x44}));
        // The chunk spans all nine list entries, including the three that got no address. DataSize
        // is 2*1 + 2*2 + 2*4 = 14 bytes.
        QCOMPARE(b.Chunk.size(), size_t(9));
        QCOMPARE(b.DataSize(), size_t(14));

        // Values packed in the order of the addresses, little-endian.
        list.Items(2)->SetValue(257);   // bit: low byte
        list.Items(7)->SetValue(1);
        list.Items(1)->SetValue(0xBEEF);
        list.Items(4)->SetValue(-2);
        list.Items(0)->SetValue(0x01020304);
        list.Items(5)->SetValue(1.0);
        QCOMPARE(Hex(PackWriteRandomValues(b)), QString("0101EFBEFEFF040302010000803F"));

        // An answer goes back as raw values: 16-bit unsigned, an int then reads signed.
        const auto answer = testsupport::Bytes("00FF 3412 FF80 78563412 0000C03F");
        QVERIFY(!UnpackReadRandomAnswer(b, std::vector<uint8_t>(answer.begin(), answer.end() - 1)));
        QCOMPARE(list.Items(1)->KorvoValue(), 0xBEEF); // a short answer changes nothing
        QVERIFY(UnpackReadRandomAnswer(b, answer));
        QCOMPARE(list.Items(2)->ValueFloat(), 0.0);
        // A read stores the answer byte raw, so a bit variable can read back 255 from FF.
        QCOMPARE(list.Items(7)->ValueFloat(), 255.0);
        QCOMPARE(list.Items(1)->ValueFloat(), double(0x1234));
        // The bytes FF 80 form 0x80FF, which the int variable reads as the signed 16-bit value
        // -32513.
        QCOMPARE(list.Items(4)->ValueFloat(), double(int16_t(0x80FF)));
        QCOMPARE(list.Items(0)->KorvoValue(), 0x12345678);
        QCOMPARE(list.Items(5)->ValueFloat(), 1.5);
    }

    // Each row gives the bytes expected for one value of one type.
    void singleWriteBytes_data()
    {
        QTest::addColumn<int>("typ");
        QTest::addColumn<double>("value");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("bytes");
        auto t = [](TKorvoVarTyp x) { return int(x); };
        QTest::newRow("bit 257") << t(TKorvoVarTyp::vtBit) << 257.0 << true << "01";
        QTest::newRow("int -1") << t(TKorvoVarTyp::vtInt) << -1.0 << true << "FFFF";
        QTest::newRow("word 0x1234") << t(TKorvoVarTyp::vtWord) << double(0x1234) << true << "3412";
        QTest::newRow("long") << t(TKorvoVarTyp::vtLong) << -2.0 << true << "FEFFFFFF";
        QTest::newRow("real 1.0") << t(TKorvoVarTyp::vtReal) << 1.0 << true << "0000803F";
        QTest::newRow("timer nothing") << t(TKorvoVarTyp::vtTimer) << 5.0 << true << "";
        QTest::newRow("long beyond 32 bits") << t(TKorvoVarTyp::vtLong) << 3e9 << false << "";
    }
    void singleWriteBytes()
    {
        QFETCH(int, typ);
        QFETCH(double, value);
        QFETCH(bool, ok);
        QFETCH(QString, bytes);
        auto v = Var("v", TKorvoVarTyp(typ), 0x10);
        // The output starts with a 9 to show that WriteVarBytes replaces the buffer's contents. A
        // timer succeeds with no bytes, and a refused long also leaves it empty.
        std::vector<uint8_t> out{9};
        QCOMPARE(WriteVarBytes(*v, value, out), ok);
        QCOMPARE(Hex(out), bytes);
    }

    // ---- clock sync ----
    void clockValues()
    {
        // Seven name/text pairs come in a fixed order, ending with rtc_write_req=1.
        const auto values = RtcClockValues(2024, 3, 5, 7, 8, 9);
        QStringList got;
        for (const auto& [name, text] : values)
            got << QString::fromStdString(name + "=" + text);
        QCOMPARE(got.join(' '),
                 QString("rtc_year=2024 rtc_month=3 rtc_date=5 rtc_hour=7 rtc_min=8 rtc_sec=9 rtc_write_req=1"));
        // The year is padded to four digits, so 999 becomes "0999".
        QCOMPARE(RtcClockValues(999, 12, 31, 23, 59, 0)[0].second, std::string("0999"));
    }

    // The clock list against the demo controller: every clock variable matched and set.
    void clockListOnDemoController()
    {
        // The clock list builds its full names without the letter prefix a parsed reference has
        // ("5.rtc_year"). Each entry carries NAD 5, no index, and both a read and a write request.
        auto gadgets = BuildRtcGadgetVarList(5, 2024, 3, 5, 7, 8, 9);
        QCOMPARE(gadgets->Count(), 7);
        const TGadgetVar* year = gadgets->Items(0);
        QCOMPARE(year->FullName(), std::string("5.rtc_year"));
        QCOMPARE(year->NAD(), 5);
        QCOMPARE(year->ArrayIndex(), -1);
        QVERIFY(year->ReadReq() && year->WriteReq());

        // All seven clock entries find variables in the demo controller. Their write values arrive
        // in selected in list order, and they fit one write batch as one 1-byte and six 2-byte
        // variables.
        auto vars = DemoList();
        TKorvoVarList selected;
        AssignKorvoVarsToGadgetVars(5, *vars, selected, *gadgets);
        QVERIFY(gadgets->AllTagsOk());
        QCOMPARE(selected.Count(), 7);
        QStringList written;
        for (int i = 0; i < selected.Count(); ++i)
            written << QString::number(selected.Items(i)->ValueInt());
        QCOMPARE(written.join(','), QString("2024,3,5,7,8,9,1"));
        const auto batches = BuildRandomAccessBatches(selected, kWriteVarsChunk);
        QCOMPARE(batches.size(), size_t(1));
        QCOMPARE(batches[0].VarCount1, 1);
        QCOMPARE(batches[0].VarCount2, 6);
    }
};

QTEST_GUILESS_MAIN(TestGadget)
#include "tst_vars_gadget.moc"
