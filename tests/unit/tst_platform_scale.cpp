// Proportional arithmetic: the shared table of cases (the largest values among them), and a sweep
// against the compiler's 128-bit integers where it has them.
#include "ScaleCases.h"
#include "TestSupport.h"
#include "platform/Platform.h"

#include <random>

namespace {

#ifdef __SIZEOF_INT128__
// The rule written out once more in the widest arithmetic there is.
uint32_t Reference(uint64_t position, uint64_t count, uint64_t max)
{
    if (count == 0)
        return uint32_t(max);
    const unsigned __int128 product = static_cast<unsigned __int128>(position) * max;
    unsigned __int128 q = product / count;
    const unsigned __int128 r = product % count;
    if (2 * r > count || (2 * r == count && (q & 1)))
        ++q;
    return uint32_t(q);
}

// Values crowded at the edges: small numbers, powers of two and their neighbours, the largest.
uint64_t EdgeValue(std::mt19937_64& random)
{
    switch (random() % 4) {
    case 0:
        return random() % 1000;
    case 1: {
        const uint64_t power = uint64_t(1) << (random() % 64);
        return power + (random() % 3) - 1;
    }
    case 2:
        return UINT64_MAX - random() % 1000;
    default:
        return random();
    }
}
#endif

} // namespace

class TestScale : public QObject {
    Q_OBJECT
private slots:
    void table_data()
    {
        QTest::addColumn<quint64>("position");
        QTest::addColumn<quint64>("count");
        QTest::addColumn<quint64>("max");
        QTest::addColumn<quint32>("expected");
        for (const TScaleCase& c : ScaleCases)
            QTest::newRow(c.name) << quint64(c.position) << quint64(c.count) << quint64(c.max) << quint32(c.expected);
    }
    void table()
    {
        QFETCH(quint64, position);
        QFETCH(quint64, count);
        QFETCH(quint64, max);
        QFETCH(quint32, expected);
        QCOMPARE(platform::ScaleRoundHalfEven(position, count, max), expected);
    }

    void sweepAgainstWideIntegers()
    {
#ifdef __SIZEOF_INT128__
        std::mt19937_64 random(24);
        for (int i = 0; i < 200000; ++i) {
            const uint64_t position = EdgeValue(random), count = EdgeValue(random), max = EdgeValue(random);
            const uint32_t got = platform::ScaleRoundHalfEven(position, count, max);
            if (got != Reference(position, count, max))
                QFAIL(qPrintable(QString("%1 / %2 * %3: %4, expected %5")
                                     .arg(position).arg(count).arg(max).arg(got).arg(Reference(position, count, max))));
        }
#else
        QSKIP("this compiler has no 128-bit integers to compare with");
#endif
    }
};

QTEST_GUILESS_MAIN(TestScale)
#include "tst_platform_scale.moc"
