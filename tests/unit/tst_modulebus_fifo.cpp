// Byte FIFO: every scripted sequence runs against a plain deque as the model, so order, counts and
// the untouched state after an overflow are checked after each step.
#include "TestSupport.h"
#include "modulebus/LumFifoBuffer.h"

#include <deque>
#include <random>
#include <sstream>

namespace {

// Runs a script of steps separated by blanks:
//   wN  write N bytes (a running counter gives each byte its value)
//   oN  write N bytes, expecting the overflow exception and no change
//   rN  read up to N bytes      pN  peek up to N bytes
//   uN  DataUsed(N)             c   Clear
// After every step DataLength and FreeSpace must match the model; reads and peeks must deliver
// exactly the model's front bytes.
void RunScript(int capacity, const std::string& script)
{
    TLumFifoBuffer fifo(capacity);
    std::deque<uint8_t> model;
    uint8_t next = 1;
    std::istringstream steps(script);
    std::string step;
    while (steps >> step) {
        const char op = step[0];
        const int n = step.size() > 1 ? std::stoi(step.substr(1)) : 0;
        std::vector<uint8_t> buf(size_t(std::max(n, 0)) + 1, 0xEE);
        switch (op) {
        case 'w':
        case 'o': {
            std::vector<uint8_t> data(size_t(std::max(n, 0)));
            for (auto& b : data)
                b = next++;
            bool overflow = false;
            try {
                fifo.WriteBuffer(data.data(), n);
            } catch (const ELumFifoBufferOverflow&) {
                overflow = true;
            }
            QVERIFY2(overflow == (op == 'o'), step.c_str());
            if (!overflow && n > 0)
                model.insert(model.end(), data.begin(), data.end());
            break;
        }
        case 'r':
        case 'p': {
            const int got = op == 'r' ? fifo.ReadBuffer(buf.data(), n) : fifo.PeekBuffer(buf.data(), n);
            const int expected = std::max(0, std::min<int>(n, int(model.size())));
            QCOMPARE(got, expected);
            for (int i = 0; i < got; ++i)
                QCOMPARE(buf[size_t(i)], model[size_t(i)]);
            QCOMPARE(buf[size_t(got)], uint8_t(0xEE)); // nothing copied beyond the count
            if (op == 'r')
                model.erase(model.begin(), model.begin() + got);
            break;
        }
        case 'u': {
            fifo.DataUsed(n);
            const int used = std::max(0, std::min<int>(n, int(model.size())));
            model.erase(model.begin(), model.begin() + used);
            break;
        }
        case 'c':
            fifo.Clear();
            model.clear();
            break;
        default:
            QFAIL(("bad step " + step).c_str());
        }
        QCOMPARE(fifo.DataLength(), int(model.size()));
        QCOMPARE(fifo.FreeSpace(), fifo.Capacity() - int(model.size()));
    }
    // Whatever is left comes out in order.
    std::vector<uint8_t> rest(model.size() + 1);
    QCOMPARE(fifo.ReadBuffer(rest.data(), int(rest.size())), int(model.size()));
    for (size_t i = 0; i < model.size(); ++i)
        QCOMPARE(rest[i], model[i]);
}

} // namespace

class TestFifo : public QObject {
    Q_OBJECT
private slots:
    void scripts_data()
    {
        QTest::addColumn<int>("capacity");
        QTest::addColumn<QString>("script");
        QTest::newRow("exact fill, then one more overflows") << 8 << "w8 o1 r8 w8";
        QTest::newRow("overflow leaves state intact") << 8 << "w6 r2 o5 r1 w5 o1 r8";
        QTest::newRow("zero and negative writes") << 8 << "w0 w-3 w2 w0 r2";
        QTest::newRow("write ending at the end, next at 0") << 8 << "w5 r5 w3 w4 r7";
        QTest::newRow("read spanning the end") << 8 << "w6 r4 w5 r7";
        QTest::newRow("read ending exactly at the end") << 8 << "w8 r8 w3 r3";
        QTest::newRow("empty read") << 8 << "r4 p4 u4 r0 r-1";
        QTest::newRow("read more than held") << 8 << "w3 r10 r10";
        QTest::newRow("peek then read the same") << 8 << "w5 p3 r3 p9 r9";
        QTest::newRow("peek then dataused across the end") << 8 << "w6 r4 w5 p7 u7 w7 r7";
        QTest::newRow("dataused to the end, then write") << 8 << "w8 u8 w8 r8";
        QTest::newRow("dataused more than held, or nothing") << 8 << "w3 u0 u-2 u10 w8 r8";
        QTest::newRow("clear whatever was held") << 8 << "w6 r4 w5 c w8 r8";
        QTest::newRow("capacity 0") << 0 << "w0 o1 r1 p1 u1 c";
        QTest::newRow("capacity 1") << 1 << "w1 o1 r1 w1 p1 u1 w1 r1";
        QTest::newRow("frame-sized records wrap") << 40 << "w13 w13 w13 r13 w13 r13 r13 w13 w13 o13 r26 r13";
    }
    void scripts()
    {
        QFETCH(int, capacity);
        QFETCH(QString, script);
        RunScript(capacity, script.toStdString());
    }

    void seededRandomSteps()
    {
        // Long random mix of all operations on an odd capacity, so that every split of a run
        // across the end of the block occurs.
        std::mt19937 rng(20240517);
        std::ostringstream script;
        const int capacity = 13;
        int held = 0;
        for (int i = 0; i < 4000; ++i) {
            const int n = int(rng() % 16);
            switch (rng() % 5) {
            case 0:
            case 1:
                if (n <= capacity - held) {
                    script << 'w' << n << ' ';
                    held += n;
                } else {
                    script << 'o' << n << ' ';
                }
                break;
            case 2:
                script << 'r' << n << ' ';
                held = std::max(0, held - n);
                break;
            case 3:
                script << 'p' << n << ' ';
                break;
            default:
                script << 'u' << n << ' ';
                held = std::max(0, held - n);
                break;
            }
            if (i % 997 == 996) {
                script << "c ";
                held = 0;
            }
        }
        RunScript(capacity, script.str());
    }

    void overflowException()
    {
        TLumFifoBuffer fifo(4);
        const uint8_t data[5] = {1, 2, 3, 4, 5};
        try {
            fifo.WriteBuffer(data, 5);
            QFAIL("no exception");
        } catch (const EKorvoError& e) { // the program's general class catches it
            QCOMPARE(std::string(e.what()), std::string("TLumFifoBuffer.WriteBuffer - Buffer overflow."));
            QVERIFY(dynamic_cast<const ELumFifoBuffer*>(&e));
        }
        QCOMPARE(fifo.DataLength(), 0);
    }

    void tunnelSizedQueue()
    {
        // The tunnel's queues are 0x418000 bytes; filling one completely must work.
        TLumFifoBuffer fifo(0x418000);
        std::vector<uint8_t> block(0x418000 / 4, 0x5A);
        for (int i = 0; i < 4; ++i)
            fifo.WriteBuffer(block.data(), int(block.size()));
        QCOMPARE(fifo.FreeSpace(), 0);
        QCOMPARE(fifo.ReadBuffer(block.data(), int(block.size())), int(block.size()));
        QCOMPARE(fifo.DataLength(), 3 * int(block.size()));
    }
};

QTEST_GUILESS_MAIN(TestFifo)
#include "tst_modulebus_fifo.moc"
