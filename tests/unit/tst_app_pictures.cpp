// The program's pictures are compiled in at their sizes: lamps that show their colour inside a
// transparent corner, the logo, the About background and the arrow glyphs.
#include "uPictures.h"

#include <QImage>
#include <QtTest>

class TestAppPictures : public QObject {
    Q_OBJECT
private slots:
    void lamps_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("colour");
        QTest::newRow("grey") << 0 << "grey";
        QTest::newRow("green") << 1 << "green";
        QTest::newRow("red") << 2 << "red";
        QTest::newRow("yellow") << 3 << "yellow";
        QTest::newRow("orange") << 4 << "orange";
    }
    void lamps()
    {
        QFETCH(int, index);
        QFETCH(QString, colour);
        const QImage lamp = LedPicture(index).toImage();
        QCOMPARE(lamp.size(), QSize(16, 16));
        QVERIFY(lamp.hasAlphaChannel());
        QCOMPARE(qAlpha(lamp.pixel(0, 0)), 0); // round, not square
        QCOMPARE(qAlpha(lamp.pixel(15, 15)), 0);
        // Below the reflection the lens shows the lamp's own colour.
        const QColor c = lamp.pixelColor(9, 10);
        QCOMPARE(c.alpha(), 255);
        const int r = c.red(), g = c.green(), b = c.blue();
        if (colour == "grey")
            QVERIFY(qAbs(r - g) < 16 && qAbs(g - b) < 16);
        else if (colour == "green")
            QVERIFY(g > 2 * r && g > 2 * b);
        else if (colour == "red")
            QVERIFY(r > 2 * g && r > 2 * b);
        else if (colour == "yellow")
            QVERIFY(r > 2 * b && g > 2 * b && qAbs(r - g) < 60);
        else
            QVERIFY(r > g + 40 && g > 2 * b);
    }

    void lampOutsideTheListIsEmpty()
    {
        QVERIFY(LedPicture(-1).isNull());
        QVERIFY(LedPicture(LedCount).isNull());
    }

    void otherPictures()
    {
        QCOMPARE(LogoPicture().size(), QSize(111, 26));
        QCOMPARE(AboutBackground().size(), QSize(458, 253));
        QCOMPARE(ArrowUpIcon().pixmap(16, 16).size(), QSize(16, 16));
        QCOMPARE(ArrowDownIcon().pixmap(16, 16).size(), QSize(16, 16));
        // Up and down are different pictures.
        QVERIFY(ArrowUpIcon().pixmap(16, 16).toImage() != ArrowDownIcon().pixmap(16, 16).toImage());
    }
};

QTEST_MAIN(TestAppPictures)
#include "tst_app_pictures.moc"
