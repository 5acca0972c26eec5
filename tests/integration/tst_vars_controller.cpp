// Controller variables over UDP against a virtual controller: batch reads and writes by address,
// the controller record's read cycle with its allocation file, gadget writes, the clock sync and
// damaged allocation archives.
#include "TestSupport.h"
#include "link/uKorvo.h"
#include "sim/DemoAlc.h"
#include "sim/SimCodec.h"
#include "sim/Simulator.h"
#include "vars/uCommunicationVars.h"
#include "vars/uGadgetVars.h"
#include "vars/uKorvoRead.h"

#include <bit>
#include <cstring>

using testsupport::Hex;

namespace {

constexpr uint8_t cmdReadCode = 33, cmdReadRandom = 51, cmdWriteRandom = 52;
constexpr uint32_t kNad = 5;

// One virtual controller on 127.0.0.2, running for the test's lifetime.
struct Controller {
    sim::TSimulator simulator;
    sim::TSimController* ctl = nullptr;

    explicit Controller(sim::SimControllerConfig config = Demo())
    {
        ctl = simulator.AddController(config);
        std::string error;
        if (!ctl || !simulator.Start(&error))
            qFatal("simulator: %s", error.c_str());
    }
    static sim::SimControllerConfig Demo()
    {
        sim::SimControllerConfig c;
        c.nad = kNad;
        c.alcText = sim::kDemoAlcText;
        return c;
    }
    std::vector<uint8_t> Data(uint32_t at, size_t n) const { return ctl->ReadDataMemory(at, n); }
    void SetData(uint32_t at, const std::vector<uint8_t>& bytes) { ctl->WriteDataMemory(at, bytes); }
    // The arguments of the last request the controller served.
    std::string LastArgs() const
    {
        const auto frame = ctl->LastRequest();
        sim::SimRequest r;
        return sim::DecodeRequest(frame.data(), frame.size(), r) ? Hex(r.args) : std::string("?");
    }
};

void Setup(TCommunicator& comm, const std::string& ip = "127.0.0.2")
{
    comm.SetKorvoNAD(kNad);
    comm.SetKorvoIP(ip);
    comm.SetWaitTime(400);
    comm.SetNoRetires(1);
}

std::unique_ptr<TCommunicator> OpenComm()
{
    auto comm = std::make_unique<TCommunicator>();
    if (!comm->Open(""))
        return nullptr;
    Setup(*comm);
    return comm;
}

// A controller record with its variable reader; the reader is what the tests drive.
struct Record {
    TKorvo korvo{int32_t(kNad)};
    TKorvoReader reader{korvo};
    explicit Record(const std::string& ip = "127.0.0.2") { Setup(korvo.Comm(), ip); }
    TKorvoReader* operator->() { return &reader; }
};

TKorvoVar* Var(TKorvoVarTyp typ, int32_t address, int32_t size)
{
    return new TKorvoVar("v", address, size, 1, 0, 0, TKorvoVarScope::vsGlobal, typ, TKorvoVarVisibility::vvUser,
                         TKorvoVarAccessType::vaReadWrite, "", uint8_t(0));
}

std::vector<uint8_t> LE(uint32_t v, int width)
{
    std::vector<uint8_t> b;
    for (int i = 0; i < width; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
    return b;
}

uint32_t FloatBits(float f) { return std::bit_cast<uint32_t>(f); }

// Where the controller keeps its allocation archive (the only file of its program).
constexpr uint32_t kArchiveAddress = sim::kFirstFileAddress;

size_t FindCentral(const std::vector<uint8_t>& z)
{
    for (size_t i = 0; i + 4 <= z.size(); ++i)
        if (z[i] == 'P' && z[i + 1] == 'K' && z[i + 2] == 1 && z[i + 3] == 2)
            return i;
    return 0;
}

enum class Damage { None, Head, Data, HugeSize };

// Damages the archive in the controller's code memory; the program header (and with it the
// transfer date) stays as it is.
void DamageArchive(sim::TSimController& ctl, Damage how)
{
    std::vector<uint8_t> z = ctl.AlcArchive();
    switch (how) {
    case Damage::None:
        break;
    case Damage::Head:
        for (size_t i = 0; i < 40; ++i)
            z[i] = uint8_t(0xA5 ^ i);
        break;
    case Damage::Data:
        for (size_t i = 60; i < 90; ++i)
            z[i] ^= 0x5A;
        break;
    case Damage::HugeSize: {
        const uint32_t huge = 17u * 1024u * 1024u;
        const auto put = [&](size_t at) { std::memcpy(&z[at], LE(huge, 4).data(), 4); };
        put(22);
        put(FindCentral(z) + 24);
        break;
    }
    }
    ctl.WriteCodeMemory(kArchiveAddress, z);
}

} // namespace

Q_DECLARE_METATYPE(TKorvoVarTyp)
Q_DECLARE_METATYPE(Damage)

class TestVarsController : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { REQUIRE_PRIVATE_NETWORK(); }

    // ---- batches by address ----

    void readChunks_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<TKorvoVarTyp>("typ");
        QTest::addColumn<int>("requests");
        QTest::newRow("none") << 0 << TKorvoVarTyp::vtWord << 0;
        QTest::newRow("200 words") << 200 << TKorvoVarTyp::vtWord << 1;
        QTest::newRow("201 words") << 201 << TKorvoVarTyp::vtWord << 2;
        QTest::newRow("timers only") << 3 << TKorvoVarTyp::vtTimer << 0;
    }
    void readChunks()
    {
        QFETCH(int, count);
        QFETCH(TKorvoVarTyp, typ);
        QFETCH(int, requests);
        Controller c;
        auto comm = OpenComm();
        QVERIFY(comm);
        TKorvoVarList list;
        for (int i = 0; i < count; ++i) {
            list.Add(Var(typ, 0x2000 + 2 * i, 2));
            c.SetData(uint32_t(0x2000 + 2 * i), LE(uint32_t(1000 + 7 * i), 2));
        }
        QVERIFY(ReadVars(*comm, &list));
        QCOMPARE(int(c.ctl->RequestCount(cmdReadRandom)), requests);
        if (typ == TKorvoVarTyp::vtWord)
            for (int i = 0; i < count; ++i)
                QCOMPARE(list.Items(i)->ValueInt(), 1000 + 7 * i);
        QVERIFY(!ReadVars(*comm, nullptr));
    }

    // Whatever the list order, bits go first, then 16-bit, then 32-bit values; timers are left out.
    // Reads and writes alike.
    void mixedTypesGroupedBitsFirst()
    {
        Controller c;
        auto comm = OpenComm();
        QVERIFY(comm);
        TKorvoVarList list;
        TKorvoVar* lng = list.Items(list.Add(Var(TKorvoVarTyp::vtLong, 0x40, 4)));
        TKorvoVar* word = list.Items(list.Add(Var(TKorvoVarTyp::vtWord, 0x10, 2)));
        TKorvoVar* bit1 = list.Items(list.Add(Var(TKorvoVarTyp::vtBit, 0x20, 1)));
        TKorvoVar* real = list.Items(list.Add(Var(TKorvoVarTyp::vtReal, 0x44, 4)));
        TKorvoVar* timer = list.Items(list.Add(Var(TKorvoVarTyp::vtTimer, 0x50, 4)));
        TKorvoVar* int16 = list.Items(list.Add(Var(TKorvoVarTyp::vtInt, 0x12, 2)));
        TKorvoVar* bit2 = list.Items(list.Add(Var(TKorvoVarTyp::vtBit, 0x21, 1)));
        timer->SetKorvoValue(77);
        c.SetData(0x10, {0xFE, 0xFF, 0xFE, 0xFF});
        c.SetData(0x20, {1, 0});
        c.SetData(0x40, LE(uint32_t(-5), 4));
        c.SetData(0x44, LE(FloatBits(1.5f), 4));
        c.SetData(0x50, LE(999, 4));

        QVERIFY(ReadVars(*comm, &list));
        QCOMPARE(c.LastArgs(), std::string("020002000200" "20002100" "10001200" "40004400"));
        QCOMPARE(lng->ValueInt(), -5);
        QCOMPARE(word->ValueInt(), 65534);
        QCOMPARE(int16->ValueInt(), -2);
        QCOMPARE(bit1->ValueInt(), 1);
        QCOMPARE(bit2->ValueInt(), 0);
        QCOMPARE(real->ValueFloat(), 1.5);
        QCOMPARE(timer->ValueFloat(), 77.0);

        QVERIFY(bit2->ValueForPLC(1.0));
        QVERIFY(int16->ValueForPLC(-300.0));
        QVERIFY(real->ValueForPLC(-0.25));
        QVERIFY(WriteVars(*comm, &list));
        QCOMPARE(int(c.ctl->RequestCount(cmdWriteRandom)), 1);
        QCOMPARE(c.LastArgs(), std::string("020002000200" "20002100" "10001200" "40004400"
                                           "0101" "FEFF" "D4FE" "FBFFFFFF" "000080BE"));
        QCOMPARE(Hex(c.Data(0x50, 4)), Hex(LE(999, 4)));
        for (int i = 0; i < list.Count(); ++i)
            QVERIFY(!list.Items(i)->WriteReq());
    }

    // A variable whose address lies beyond the 16-bit data memory is never sent: its request stays
    // and the batch reports the failure; the others are written and cleared. A refused batch
    // clears nothing.
    void batchWriteClearsOnlyWhatWentOut()
    {
        Controller c;
        auto comm = OpenComm();
        QVERIFY(comm);
        TKorvoVarList list;
        TKorvoVar* word = list.Items(list.Add(Var(TKorvoVarTyp::vtWord, 0x10, 2)));
        TKorvoVar* far = list.Items(list.Add(Var(TKorvoVarTyp::vtWord, 0x1FFF0, 2)));
        TKorvoVar* timer = list.Items(list.Add(Var(TKorvoVarTyp::vtTimer, 0x20, 4)));
        QVERIFY(word->ValueForPLC(7.0) && far->ValueForPLC(8.0) && timer->ValueForPLC(9.0));
        QVERIFY(!WriteVars(*comm, &list));
        QCOMPARE(Hex(c.Data(0x10, 2)), Hex(LE(7, 2)));
        QVERIFY(!word->WriteReq());
        QVERIFY(far->WriteReq());
        QVERIFY(timer->WriteReq()); // a timer is never transferred, so never written

        TKorvoVarList refused;
        TKorvoVar* edge = refused.Items(refused.Add(Var(TKorvoVarTyp::vtLong, 0xFFFE, 4)));
        QVERIFY(edge->ValueForPLC(1.0));
        QVERIFY(!WriteVars(*comm, &refused));
        QVERIFY(edge->WriteReq());
    }

    void writesInChunksAndSingly()
    {
        Controller c;
        auto comm = OpenComm();
        QVERIFY(comm);
        TKorvoVarList empty;
        QVERIFY(!WriteVars(*comm, &empty));
        QVERIFY(!WriteVars(*comm, nullptr));
        QCOMPARE(int(c.ctl->RequestCount(cmdWriteRandom)), 0);

        TKorvoVarList list;
        for (int i = 0; i < 101; ++i)
            QVERIFY(list.Items(list.Add(Var(TKorvoVarTyp::vtWord, 0x3000 + 2 * i, 2)))->ValueForPLC(double(50 + i)));
        QVERIFY(WriteVars(*comm, &list));
        QCOMPARE(int(c.ctl->RequestCount(cmdWriteRandom)), 2);
        QCOMPARE(Hex(c.Data(0x3000, 2)), Hex(LE(50, 2)));
        QCOMPARE(Hex(c.Data(0x3000 + 200, 2)), Hex(LE(150, 2)));
        QVERIFY(!list.Items(100)->WriteReq());

        std::unique_ptr<TKorvoVar> bit(Var(TKorvoVarTyp::vtBit, 0x60, 1));
        std::unique_ptr<TKorvoVar> real(Var(TKorvoVarTyp::vtReal, 0x64, 4));
        std::unique_ptr<TKorvoVar> far(Var(TKorvoVarTyp::vtLong, 0xFFFF, 4));
        bit->SetWriteReq(true);
        QVERIFY(WriteVar(*comm, bit.get(), 257));
        QVERIFY(!bit->WriteReq());
        QVERIFY(WriteVar(*comm, real.get(), 2.5));
        QCOMPARE(Hex(c.Data(0x60, 1)), std::string("01"));
        QCOMPARE(Hex(c.Data(0x64, 4)), Hex(LE(FloatBits(2.5f), 4)));
        QVERIFY(!WriteVar(*comm, far.get(), 1)); // the controller refuses a value past its memory
        QVERIFY(!WriteVar(*comm, nullptr, 1));
    }

    // ---- the record's read cycle ----

    // The allocation file is loaded by the first cycle, not by the second on the same program, and
    // again after a new program transfer; the gadgets then refer to the new list.
    void readCycleLoadsAllocationOncePerProgram()
    {
        Controller c;
        auto k = Record();
        TGadgetVarList gadgets;
        TGadgetVar* speed = gadgets.Items(gadgets.Add(new TGadgetVar("C5.speed")));
        c.SetData(0x10, LE(uint32_t(-2), 2));

        auto cycle = [&] {
            const uint64_t before = c.ctl->RequestCount(cmdReadCode);
            k->Read(gadgets);
            return int(c.ctl->RequestCount(cmdReadCode) - before);
        };
        const int first = cycle();
        QCOMPARE(k->ProgramState(), TProgramState::psRun);
        QVERIFY(k.korvo.PingOK() && k->ProgramOK() && k->AlcOK() && k->RunOK());
        QCOMPARE(k->KorvoVarList().Count(), 44);
        double v = 0;
        QVERIFY(gadgets.ReadNumValue(0, v));
        QCOMPARE(v, -2.0);

        const int second = cycle();
        QVERIFY2(second < first - 2, qPrintable(QString("%1 then %2 code reads").arg(first).arg(second)));
        QCOMPARE(k->ProgramState(), TProgramState::psRun);
        QCOMPARE(k->KorvoVarList().Count(), 44);
        // The communicator's own list readers: per element and per line.
        auto perElement = GetAlcVarList(k.korvo.Comm());
        auto perLine = GetAlcVarListArraysAsSingleVar(k.korvo.Comm());
        QVERIFY(perElement && perLine);
        QCOMPARE(perElement->Count(), 44);
        QCOMPARE(perLine->Count(), 25);

        c.ctl->NewProgramTransfer(std::string(sim::kDemoAlcText) + "0400 02 1 0 2 global word added New\n");
        c.SetData(0x10, LE(123, 2));
        QVERIFY(cycle() > second);
        QCOMPARE(k->ProgramState(), TProgramState::psRun);
        QCOMPARE(k->KorvoVarList().Count(), 45);
        QCOMPARE(speed->KorvoVar(), k->KorvoVarList().FindByName("speed"));
        QVERIFY(gadgets.ReadNumValue(0, v));
        QCOMPARE(v, 123.0);

        // A new program whose archive is damaged: the gadgets lose their (freed) variables.
        c.ctl->NewProgramTransfer();
        DamageArchive(*c.ctl, Damage::Data);
        k->Read(gadgets);
        QCOMPARE(k->ErrorS, std::string("ALC data not found!"));
        QVERIFY(!speed->KorvoVar());
        QVERIFY(!gadgets.AllTagsOk());
        // Repaired without a new transfer date: the next cycle loads it all the same.
        DamageArchive(*c.ctl, Damage::None);
        k->Read(gadgets);
        QCOMPARE(k->ProgramState(), TProgramState::psRun);
        QVERIFY(k->AlcOK());
        QVERIFY(gadgets.AllTagsOk());
    }

    // A reload of the record's allocation file (a clock sync after a new program, or ReadALC
    // itself) frees the variables that another gadget list matched earlier: that list must not
    // reach them any more, and its next cycle matches it again.
    void reloadLeavesNoGadgetOnAFreedVariable_data()
    {
        QTest::addColumn<bool>("throughClockSync");
        QTest::newRow("clock sync after a new program") << true;
        QTest::newRow("ReadALC") << false;
    }
    void reloadLeavesNoGadgetOnAFreedVariable()
    {
        QFETCH(bool, throughClockSync);
        Controller c;
        auto k = Record();
        c.SetData(0x10, LE(77, 2));
        TGadgetVarList gadgets;
        gadgets.Add(new TGadgetVar("C5.speed"));
        gadgets.Add(new TGadgetVar("C5.level[2]"));
        k->Read(gadgets);
        QVERIFY(gadgets.AllTagsOk());

        if (throughClockSync) {
            c.ctl->NewProgramTransfer();
            QVERIFY(k->SyncRTCWithPC(platform::TDateTime{2024, 3, 5, 7, 8, 9, 500}));
        } else {
            QVERIFY(k->ReadALC());
        }
        double v = 0;
        for (int i = 0; i < gadgets.Count(); ++i) {
            // Reads through the reference first, so that AddressSanitizer sees any use of freed memory.
            const bool read = gadgets.ReadNumValue(i, v);
            const TKorvoVar* bound = gadgets.Items(i)->KorvoVar();
            QCOMPARE(read, bound != nullptr);
            QVERIFY2(!bound || k->KorvoVarList().IndexOf(bound) >= 0, "a gadget still points at a freed variable");
        }

        c.SetData(0x10, LE(78, 2));
        k->Read(gadgets);
        QVERIFY(gadgets.AllTagsOk());
        QVERIFY(gadgets.ReadNumValue(0, v));
        QCOMPARE(v, 78.0);
    }

    void gadgetWritesLandInDataMemory()
    {
        Controller c;
        auto k = Record();
        c.SetData(0x1C, LE(4242, 2));
        TGadgetVarList gadgets;
        for (const char* text : {"C5.pump_on=257", "C5.speed=-300", "C5.level[2]=12.5", "C5.pieces", "C6.speed=1"})
            gadgets.Add(new TGadgetVar(text));
        k->Read(gadgets);
        QCOMPARE(k->ProgramState(), TProgramState::psRun);
        QCOMPARE(Hex(c.Data(0x12, 1)), std::string("01"));
        QCOMPARE(Hex(c.Data(0x10, 2)), Hex(LE(uint32_t(-300), 2)));
        QCOMPARE(Hex(c.Data(0x34 + 8, 4)), Hex(LE(FloatBits(12.5f), 4)));
        double v = 0;
        QVERIFY(gadgets.ReadNumValue("C5.pump_on=257", v));
        QCOMPARE(v, 1.0);
        QVERIFY(gadgets.ReadNumValue("C5.pieces", v));
        QCOMPARE(v, 4242.0);
        for (int i = 0; i < 4; ++i)
            QVERIFY(!gadgets.Items(i)->WriteReq());
        QVERIFY(gadgets.Items(4)->WriteReq()); // another controller's gadget is left alone
        QVERIFY(!gadgets.Items(4)->KorvoVar());
        QCOMPARE(int(c.ctl->RequestCount(cmdWriteRandom)), 1);
    }

    // A write value the variable's type refuses writes nothing: the stale value the PC last read
    // must not overwrite what the program has set since.
    void refusedWriteValueWritesNothing()
    {
        Controller c;
        auto k = Record();
        TGadgetVarList gadgets;
        gadgets.Add(new TGadgetVar("C5.pump_on"));
        k->Read(gadgets);
        QCOMPARE(Hex(c.Data(0x12, 1)), std::string("00"));
        c.SetData(0x12, {1}); // the program switches the pump on
        c.ctl->ResetCounters();
        TGadgetVarList writes;
        writes.Add(new TGadgetVar("C5.pump_on=2")); // a bit takes 0 or 1 only
        k->Read(writes);
        QCOMPARE(Hex(c.Data(0x12, 1)), std::string("01"));
        QCOMPARE(int(c.ctl->RequestCount(cmdWriteRandom)), 0);
    }

    // Numeric writes through the gadget list reach the controller as the variable's type takes
    // them, and a write request is cleared only once its value went out.
    void numericWritesReachTheController()
    {
        Controller c;
        auto k = Record();
        TGadgetVarList gadgets;
        TGadgetVar* speed = gadgets.Items(gadgets.Add(new TGadgetVar("C5.speed")));
        TGadgetVar* pump = gadgets.Items(gadgets.Add(new TGadgetVar("C5.pump_on")));
        k->Read(gadgets);
        QCOMPARE(k->ProgramState(), TProgramState::psRun);
        QVERIFY(gadgets.WriteNumValue(0, 12.5));
        QVERIFY(!gadgets.WriteNumValue(1, 2.0)); // a bit takes 0 or 1: refused at once
        QVERIFY(!pump->WriteReq());
        k->Read(gadgets);
        QCOMPARE(k->ProgramState(), TProgramState::psRun);
        QVERIFY(k->ErrorS.empty() && k->WriteOK());
        QCOMPARE(Hex(c.Data(0x10, 2)), Hex(LE(12, 2)));
        QCOMPARE(Hex(c.Data(0x12, 1)), std::string("00"));
        QVERIFY(!speed->WriteReq());
        QCOMPARE(int(c.ctl->RequestCount(cmdWriteRandom)), 1);
    }

    // A write the cycle cannot make keeps its request and the cycle reports it.
    void unwritableWriteIsReported_data()
    {
        QTest::addColumn<QString>("gadget");
        QTest::addColumn<bool>("sent");
        QTest::newRow("value the type refuses") << "C5.pump_on=2" << false;
        QTest::newRow("no such variable") << "C5.nothing=1" << false;
        QTest::newRow("controller refuses the write") << "C5.edge=5" << true;
    }
    void unwritableWriteIsReported()
    {
        QFETCH(QString, gadget);
        QFETCH(bool, sent);
        auto config = Controller::Demo();
        config.alcText += "FFFE 02 1 0 4 global long edge\n";
        Controller c(config);
        auto k = Record();
        TGadgetVarList gadgets;
        TGadgetVar* g = gadgets.Items(gadgets.Add(new TGadgetVar(gadget.toStdString())));
        g->SetReadReq(false);
        gadgets.Add(new TGadgetVar("C5.speed")); // something to read
        k->Read(gadgets);
        QCOMPARE(k->ErrorS, std::string("Error writing vars"));
        QVERIFY(!k->WriteOK());
        QVERIFY(g->WriteReq());
        QCOMPARE(c.ctl->RequestCount(cmdWriteRandom) > 0, sent);
        // The reads were still made.
        QCOMPARE(k->ProgramState(), TProgramState::psRun);
        double v = 0;
        QVERIFY(gadgets.ReadNumValue(1, v));
    }

    void syncRtcWithoutClockVariablesFails()
    {
        auto config = Controller::Demo();
        config.alcText = ";CPU Korvo-2 no clock\n0012  02    1     0      1    global bit         pump_on        Pump running\n";
        Controller c(config);
        auto k = Record();
        QVERIFY(!k->SyncRTCWithPC(platform::TDateTime{2024, 3, 5, 7, 8, 9, 500}));
        QCOMPARE(k->ProgramState(), TProgramState::psRun);
    }

    void syncRtcWithPC()
    {
        Controller c;
        auto k = Record();
        QVERIFY(k->SyncRTCWithPC(platform::TDateTime{2024, 3, 5, 7, 8, 9, 500}));
        std::vector<uint8_t> expected;
        for (uint32_t n : {2024u, 3u, 5u, 7u, 8u, 9u})
            for (uint8_t b : LE(n, 2))
                expected.push_back(b);
        expected.push_back(1);
        QCOMPARE(Hex(c.Data(0x100, 13)), Hex(expected));
        QCOMPARE(int(c.ctl->RequestCount(cmdWriteRandom)), 1);
        QCOMPARE(int(c.ctl->RequestCount(cmdReadRandom)), 1);
    }

    void readCycleErrors_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<bool>("withProgram");
        QTest::addColumn<Damage>("damage");
        QTest::addColumn<QString>("alcExtra");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("unpackError"); // start of the archive reader's reason
        const QString ip = "127.0.0.2";
        QTest::newRow("no controller") << "127.0.0.9" << true << Damage::None << "" << "PLC not responding!" << "";
        QTest::newRow("no program") << ip << false << Damage::None << "" << "PLC has no program!" << "";
        QTest::newRow("archive head garbage")
            << ip << true << Damage::Head << "" << "ALC data not found!" << "CRC Error in \"program.alc\".";
        QTest::newRow("archive data corrupt")
            << ip << true << Damage::Data << "" << "ALC data not found!" << "CRC Error in \"program.alc\".";
        QTest::newRow("stated size 17 MiB")
            << ip << true << Damage::HugeSize << "" << "ALC data not found!" << "Entry \"program.alc\" is too large";
        QTest::newRow("read refused") << ip << true << Damage::None << "FFFE 02 1 0 4 global long edge\n"
                                      << "Error reading vars" << "";
    }
    void readCycleErrors()
    {
        QFETCH(QString, ip);
        QFETCH(bool, withProgram);
        QFETCH(Damage, damage);
        QFETCH(QString, alcExtra);
        QFETCH(QString, error);
        QFETCH(QString, unpackError);
        auto config = Controller::Demo();
        config.withProgram = withProgram;
        config.alcText += alcExtra.toStdString();
        Controller c(config);
        DamageArchive(*c.ctl, damage);
        auto k = Record(ip.toStdString());
        TGadgetVarList gadgets;
        gadgets.Add(new TGadgetVar("C5.edge"));
        gadgets.Add(new TGadgetVar("C5.speed"));
        k->Read(gadgets);
        QCOMPARE(QString::fromStdString(k->ErrorS), error);
        QCOMPARE(k->ProgramState(), TProgramState::psSocketInit);
        QVERIFY(!k.korvo.PingOK() && !k->ProgramOK() && !k->AlcOK() && !k->RunOK());
        if (error == "ALC data not found!") {
            QCOMPARE(k->KorvoVarList().Count(), 0);
            std::string why;
            QVERIFY(!GetAlcVarList(k.korvo.Comm(), &why));
            QVERIFY2(QString::fromStdString(why).startsWith(unpackError), why.c_str());
        }
    }
};

QTEST_GUILESS_MAIN(TestVarsController)
#include "tst_vars_controller.moc"
