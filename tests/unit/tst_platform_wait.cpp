// The event loop's wait with an upper bound: it ends with the first event or at its bound, and a
// wait never ends later than it asked for because of one before it.
#include "TestSupport.h"
#include "platform/Platform.h"

#include <QElapsedTimer>
#include <QTimer>

class TestWait : public QObject {
    Q_OBJECT

private slots:
    void endsAtItsBoundWithNothingToDo()
    {
        QElapsedTimer clock;
        clock.start();
        platform::ProcessMessagesWaiting(30);
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed()) + " ms"));
    }

    void endsWithTheFirstEvent()
    {
        bool fired = false;
        QTimer::singleShot(20, [&fired] { fired = true; });
        QElapsedTimer clock;
        clock.start();
        while (!fired && clock.elapsed() < 5000)
            platform::ProcessMessagesWaiting(20000);
        QVERIFY(fired);
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed()) + " ms"));
    }

    // A long wait that an event ended early leaves its bound behind; a shorter wait after it (or a
    // loop of them) still ends at its own bound, not at the long one's.
    void shortWaitAfterALongOneEndsInTime()
    {
        const QList<int> shortWaits{50, 5, 1};
        for (int shortMs : shortWaits) {
            bool fired = false;
            QTimer::singleShot(10, [&fired] { fired = true; });
            QElapsedTimer clock;
            clock.start();
            while (!fired && clock.elapsed() < 5000)
                platform::ProcessMessagesWaiting(4000);
            QVERIFY(fired);
            clock.restart();
            for (int i = 0; i < 3; ++i)
                platform::ProcessMessagesWaiting(shortMs);
            QVERIFY2(clock.elapsed() < 2000,
                     qPrintable(QString("3 waits of %1 ms took %2 ms").arg(shortMs).arg(clock.elapsed())));
        }
    }

    // An event handler that waits in turn: both waits end, each by its own bound.
    void waitInsideAWait()
    {
        qint64 innerMs = -1;
        QTimer::singleShot(10, [&innerMs] {
            QElapsedTimer inner;
            inner.start();
            platform::ProcessMessagesWaiting(30);
            innerMs = inner.elapsed();
        });
        QElapsedTimer clock;
        clock.start();
        while (innerMs < 0 && clock.elapsed() < 5000)
            platform::ProcessMessagesWaiting(3000);
        QVERIFY(innerMs >= 0);
        QVERIFY2(innerMs < 1500, qPrintable(QString::number(innerMs) + " ms inside"));
        clock.restart();
        platform::ProcessMessagesWaiting(30);
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed()) + " ms after"));
    }
};

QTEST_GUILESS_MAIN(TestWait)
#include "tst_platform_wait.moc"
