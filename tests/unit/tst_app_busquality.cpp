// The bus quality figures without a link: quality and lamp from the answer frames counted, the
// Ethernet quality and speed with their rounding, the Ethernet lamp, the gauge angle, the quality cell's layout, and the needle and the two-tone text
// as the window paints them.
#include "TestSupport.h"
#include "fBusTest.h"
#include "operations/BusQualityMeter.h"
#include "presentation/BusQualityView.h"

#include <QImage>
#include <QPainter>

#include <cmath>

namespace {

// Packed frames as the controller returns them: length, 29-bit identifier shifted left by 3, data.
std::vector<uint8_t> Frames(uint32_t Type, uint32_t NAD, int Count, std::vector<uint8_t> Data = {0})
{
    std::vector<uint8_t> out;
    const uint32_t id = (Type + NAD) << 3;
    for (int i = 0; i < Count; ++i) {
        out.insert(out.end(), {uint8_t(Data.size()), uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)});
        out.insert(out.end(), Data.begin(), Data.end());
    }
    return out;
}

constexpr uint32_t InfoMore = 0x15000000;
constexpr uint32_t InfoLast = 0x17000000;

bool Reddish(QRgb c)
{
    return qRed(c) > 120 && qGreen(c) < 80 && qBlue(c) < 80;
}

} // namespace

Q_DECLARE_METATYPE(TQualityLamp)

class TestBusQualityFigures : public QObject {
    Q_OBJECT

private slots:
    // Frames counted in the ring (all in one cycle here) against quality, text and lamp.
    void qualityAndLamp_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<double>("quality");
        QTest::addColumn<QString>("text");
        QTest::addColumn<TQualityLamp>("lamp");
        QTest::newRow("none") << 0 << 0.0 << "0%" << TQualityLamp::qlRed;
        QTest::newRow("one request answered") << 3 << 2.0 << "2%" << TQualityLamp::qlRed;
        QTest::newRow("90 frames: exactly 60 % is red") << 90 << 60.0 << "60%" << TQualityLamp::qlRed;
        QTest::newRow("91 frames: yellow") << 91 << 91 * 100.0 / 150 << "61%" << TQualityLamp::qlYellow;
        QTest::newRow("120 frames: exactly 80 % is yellow") << 120 << 80.0 << "80%" << TQualityLamp::qlYellow;
        QTest::newRow("121 frames: green") << 121 << 121 * 100.0 / 150 << "81%" << TQualityLamp::qlGreen;
        QTest::newRow("150 frames: full") << 150 << 100.0 << "100%" << TQualityLamp::qlGreen;
        QTest::newRow("more than 150 still 100 %") << 250 << 100.0 << "100%" << TQualityLamp::qlGreen;
    }
    void qualityAndLamp()
    {
        QFETCH(int, frames);
        QFETCH(double, quality);
        QFETCH(QString, text);
        QFETCH(TQualityLamp, lamp);
        TCommunicator comm; // never opened: the meter is driven by hand
        TBusQualityMeter meter(comm);
        TMBXDevice module(12);
        meter.Start({&module});
        meter.Stop();
        meter.PrepareMBXMessages();
        const std::vector<uint8_t> answer = Frames(InfoMore, 12, frames);
        meter.CountAnswers(answer.data(), int(answer.size()));
        meter.UpdateQuality();
        QCOMPARE(meter.Rows()[0].Quality, quality);
        QCOMPARE(QString::fromStdString(PercentText(meter.Rows()[0].Quality)), text);
        QCOMPARE(QualityLamp(meter.Rows()[0].Quality), lamp);
        QCOMPARE(meter.BusQuality(), quality);
    }

    // Two rows of one NAD both count every answer; queueing the request clears only the first
    // row's slot, so answers that came before it still count for the second.
    void twoRowsWithOneNAD()
    {
        TCommunicator comm;
        TBusQualityMeter meter(comm);
        TMBXDevice first(40), second(40), other(41);
        meter.Start({&first, &second, &other});
        meter.Stop();
        const std::vector<uint8_t> early = Frames(InfoLast, 40, 3);
        meter.CountAnswers(early.data(), int(early.size()));
        meter.PrepareMBXMessages();
        QCOMPARE(meter.BytesToSend(), 15); // one request per row, also for the shared NAD
        const std::vector<uint8_t> answer = Frames(InfoMore, 40, 3);
        meter.CountAnswers(answer.data(), int(answer.size()));
        meter.UpdateQuality();
        QCOMPARE(meter.Rows()[0].Quality, 2.0);
        QCOMPARE(meter.Rows()[1].Quality, 4.0);
        QCOMPARE(meter.Rows()[2].Quality, 0.0);
        QCOMPARE(meter.BusQuality(), 2.0);
    }

    // The Ethernet figures of one cycle from its exchanges: answered, attempted and the cycle's
    // length, each figure to the nearest whole number with halves to the even one.
    void ethernetFigures_data()
    {
        QTest::addColumn<int>("answered");
        QTest::addColumn<int>("attempted");
        QTest::addColumn<int>("intervalMs");
        QTest::addColumn<int>("quality");
        QTest::addColumn<int>("speed");
        QTest::newRow("every exchange answered") << 6 << 6 << 120 << 100 << 50;
        QTest::newRow("1 of 8: 12.5 % to even 12") << 1 << 8 << 125 << 12 << 8;
        QTest::newRow("3 of 8: 37.5 % to even 38") << 3 << 8 << 125 << 38 << 24;
        QTest::newRow("5 of 6: 83.3 % down") << 5 << 6 << 121 << 83 << 41;
        QTest::newRow("2 of 3: 66.7 % up, 16.7/s up") << 2 << 3 << 120 << 67 << 17;
        QTest::newRow("speed 2.5/s to even 2") << 5 << 6 << 2000 << 83 << 2;
        QTest::newRow("speed 3.5/s to even 4, 87.5 % to even 88") << 7 << 8 << 2000 << 88 << 4;
        QTest::newRow("none answered") << 0 << 6 << 120 << 0 << 0;
        QTest::newRow("nothing attempted") << 0 << 0 << 120 << 0 << 0;
        QTest::newRow("no time passed") << 3 << 3 << 0 << 100 << 0;
    }
    void ethernetFigures()
    {
        QFETCH(int, answered);
        QFETCH(int, attempted);
        QFETCH(int, intervalMs);
        QFETCH(int, quality);
        QFETCH(int, speed);
        const TEthFigures f = EthFigures(answered, attempted, intervalMs);
        QCOMPARE(f.Quality, quality);
        QCOMPARE(f.Speed, speed);
    }

    void ethernetLamp_data()
    {
        QTest::addColumn<int>("quality");
        QTest::addColumn<TQualityLamp>("lamp");
        QTest::newRow("100") << 100 << TQualityLamp::qlGreen;
        QTest::newRow("99") << 99 << TQualityLamp::qlRed;
        QTest::newRow("0") << 0 << TQualityLamp::qlRed;
    }
    void ethernetLamp()
    {
        QFETCH(int, quality);
        QFETCH(TQualityLamp, lamp);
        QCOMPARE(EthQualityLamp(quality), lamp);
        QCOMPARE(BusErrorLamp(true), TQualityLamp::qlRed);
        QCOMPARE(BusErrorLamp(false), TQualityLamp::qlGray);
    }

    void gaugeAngle_data()
    {
        QTest::addColumn<double>("quality");
        QTest::addColumn<double>("angle");
        QTest::newRow("0 %: up left") << 0.0 << 45.0;
        QTest::newRow("50 %: straight up") << 50.0 << 90.0;
        QTest::newRow("100 %: up right") << 100.0 << 135.0;
        QTest::newRow("below the scale") << -3.0 << 45.0;
        QTest::newRow("above the scale") << 140.0 << 135.0;
    }
    void gaugeAngle()
    {
        QFETCH(double, quality);
        QFETCH(double, angle);
        QCOMPARE(GaugeNeedleAngle(quality), angle);
    }

    // The needle drawn by the window points where the angle says: its tip region is red.
    void needlePointsAlongTheScale_data()
    {
        QTest::addColumn<double>("quality");
        QTest::addColumn<QPoint>("nearTip"); // from the pivot, 80 pixels out
        QTest::newRow("0 %") << 0.0 << QPoint(-57, -57);
        QTest::newRow("50 %") << 50.0 << QPoint(0, -80);
        QTest::newRow("100 %") << 100.0 << QPoint(57, -57);
    }
    void needlePointsAlongTheScale()
    {
        QFETCH(double, quality);
        QFETCH(QPoint, nearTip);
        QImage image(260, 200, QImage::Format_ARGB32);
        image.fill(Qt::white);
        {
            QPainter p(&image);
            TfmBusTest::DrawGaugeNeedle(129, 144, 87, p, GaugeNeedleAngle(quality));
        }
        const QPoint pivot(129, 144);
        QVERIFY(Reddish(image.pixel(pivot + nearTip)));
        QVERIFY(Reddish(image.pixel(pivot + nearTip / 2)));
        // Nothing on the opposite side of the pivot.
        QCOMPARE(image.pixel(pivot - nearTip / 2), qRgb(255, 255, 255));
    }

    void qualityCellLayout()
    {
        const TCellRect cell{100, 40, 320, 58}; // 220 wide, 18 high
        const TQualityCellLayout l = QualityCellLayout(cell, 50.0, 21, 13, 16);
        QCOMPARE(l.LampX, 320 - 16 - 1);
        QCOMPARE(l.LampY, 40);
        QCOMPARE(l.Bar.Left, 102);
        QCOMPARE(l.Bar.Top, 42);
        QCOMPARE(l.Bar.Right, 100 + 100 + 2);
        QCOMPARE(l.Bar.Bottom, 56);
        QCOMPARE(l.TextX, 100 + (200 - 21) / 2);
        QCOMPARE(l.TextY, 40 + (18 - 13) / 2);
        QCOMPARE(QualityCellLayout(cell, 0.0, 21, 13, 16).Bar.Right, 102);   // an empty bar
        QCOMPARE(QualityCellLayout(cell, 100.0, 21, 13, 16).Bar.Right, 302); // stops short of the lamp
        QCOMPARE(BusErrorLampLeft({0, 0, 80, 18}, 16), 32);
    }

    // Over the bar the text is white, beside it black.
    void twoToneText()
    {
        QImage image(120, 20, QImage::Format_ARGB32);
        image.fill(Qt::white);
        const QRect bar(0, 0, 40, 20);
        {
            QPainter p(&image);
            p.fillRect(bar, QColor(0, 128, 0));
            QFont f = p.font();
            f.setPixelSize(14);
            p.setFont(f);
            TfmBusTest::DrawTwoToneText(p, 20, 2, bar, QStringLiteral("888888"));
        }
        int whiteOnBar = 0, darkOnBar = 0, darkBeside = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb c = image.pixel(x, y);
                const bool dark = qRed(c) < 60 && qGreen(c) < 60 && qBlue(c) < 60;
                if (bar.contains(x, y)) {
                    whiteOnBar += qRed(c) > 200 && qGreen(c) > 200;
                    darkOnBar += dark;
                } else {
                    darkBeside += dark;
                }
            }
        QVERIFY(whiteOnBar > 10);
        QCOMPARE(darkOnBar, 0);
        QVERIFY(darkBeside > 10);
    }
};

QTEST_MAIN(TestBusQualityFigures)
#include "tst_app_busquality.moc"
