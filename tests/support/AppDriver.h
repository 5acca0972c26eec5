// Driving the desktop program's windows in tests: clicks on list rows and header sections, answers
// to the modal boxes the program opens while a command runs (a modal box runs its own event loop, so
// the answer has to come from a timer), and a fail-safe that closes a modal window nobody will close.
#pragma once

#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QWidget>

#include <functional>
#include <memory>

namespace apptest {

inline void ClickRow(QAbstractItemView* View, int Row, int Column = 0, Qt::KeyboardModifiers Mods = {})
{
    const QRect r = View->visualRect(View->model()->index(Row, Column));
    QTest::mouseClick(View->viewport(), Qt::LeftButton, Mods, r.center());
}

inline void DoubleClickRow(QAbstractItemView* View, int Row, int Column = 0)
{
    const QRect r = View->visualRect(View->model()->index(Row, Column));
    // A double click is a press, a release and a double-click event.
    QTest::mouseClick(View->viewport(), Qt::LeftButton, {}, r.center());
    QTest::mouseDClick(View->viewport(), Qt::LeftButton, {}, r.center());
}

inline void ClickHeader(QTreeView* View, int Section, QPoint Offset = {})
{
    QHeaderView* h = View->header();
    const int x = h->sectionViewportPosition(Section) + h->sectionSize(Section) / 2 + Offset.x();
    QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(x, h->height() / 2 + Offset.y()));
}

// Watches for modal boxes and answers each with the handler (which returns true once it handled
// one). Window types the handler does not know are left alone. Lives until destroyed.
class TModalAnswerer {
public:
    explicit TModalAnswerer(std::function<bool(QWidget*)> Handler) : fHandler(std::move(Handler))
    {
        fTimer.setInterval(20);
        QObject::connect(&fTimer, &QTimer::timeout, [this] {
            if (fLast && !fLast->isVisible())
                fLast = nullptr; // a kept dialog may come again
            QWidget* w = QApplication::activeModalWidget();
            if (w && w != fLast && w->isVisible() && fHandler(w))
                fLast = w;
        });
        fTimer.start();
    }
    ~TModalAnswerer() { fTimer.stop(); }

private:
    std::function<bool(QWidget*)> fHandler;
    QTimer fTimer;
    QPointer<QWidget> fLast;
};

// Ends a test that would otherwise hang in a modal window's own loop until the test runner's limit:
// a modal window still open LimitMs after it appeared, or open at all once the running test has
// failed (a scripted step went wrong and will never close it), is closed and the test fails,
// naming the window. Keep one for the life of the test object.
class TModalFailSafe {
public:
    static constexpr int DefaultLimitMs = 60000;
    // What a dialog closed by the fail-safe returns from exec(): no button gives it.
    static constexpr int ClosedResult = -4242;

    explicit TModalFailSafe(int LimitMs = DefaultLimitMs) : fLimitMs(LimitMs)
    {
        fTimer.setInterval(50);
        QObject::connect(&fTimer, &QTimer::timeout, [this] { Check(); });
        fTimer.start();
    }
    ~TModalFailSafe() { fTimer.stop(); }
    TModalFailSafe(const TModalFailSafe&) = delete;
    TModalFailSafe& operator=(const TModalFailSafe&) = delete;

private:
    void Check()
    {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible()) {
            fWatched = nullptr;
            return;
        }
        if (w != fWatched) {
            fWatched = w;
            fSince.start();
        }
        const bool failed = QTest::currentTestFailed();
        if (!failed && fSince.elapsed() < fLimitMs)
            return;
        const QByteArray message = QByteArray("fail-safe: the modal window ") + w->metaObject()->className() +
                                   " \"" + w->windowTitle().toUtf8() + "\" " +
                                   (failed ? QByteArray("was left open by a failed step")
                                           : "stayed open " + QByteArray::number(fLimitMs / 1000) + " s") +
                                   "; closed" + Said(w);
        fWatched = nullptr;
        if (auto* dialog = qobject_cast<QDialog*>(w))
            dialog->done(ClosedResult);
        else
            w->close();
        if (failed)
            qWarning("%s", message.constData());
        else
            QTest::qFail(message.constData(), __FILE__, __LINE__);
    }

    // What a message box says, so that the failure tells which one nobody answered.
    static QByteArray Said(QWidget* W)
    {
        auto* box = qobject_cast<QMessageBox*>(W);
        return box ? ": " + box->text().toUtf8() : QByteArray();
    }

    int fLimitMs;
    QTimer fTimer;
    QPointer<QWidget> fWatched;
    QElapsedTimer fSince;
};

// Closes every modal window still open after TimeoutMs, so that a box nobody answers ends the
// test with a failure instead of hanging it. Fired() says whether it had to.
class TFailSafe {
public:
    explicit TFailSafe(int TimeoutMs)
    {
        fTimer.setInterval(TimeoutMs);
        QObject::connect(&fTimer, &QTimer::timeout, [this] {
            fFired = true;
            fTimer.setInterval(200);
            if (QWidget* w = QApplication::activeModalWidget())
                w->close();
        });
        fTimer.start();
    }
    ~TFailSafe() { fTimer.stop(); }
    bool Fired() const { return fFired; }

private:
    QTimer fTimer;
    bool fFired = false;
};

// Pumps events until Condition holds or TimeoutMs passed; true when it holds.
inline bool WaitFor(const std::function<bool()>& Condition, int TimeoutMs)
{
    return QTest::qWaitFor(Condition, TimeoutMs);
}

} // namespace apptest
