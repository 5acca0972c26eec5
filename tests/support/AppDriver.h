// Driving the desktop program's windows in tests: clicks on list rows and header sections, and
// answers to the modal boxes the program opens while a command runs (a modal box runs its own event
// loop, so the answer has to come from a timer).
#pragma once

#include <QAbstractItemView>
#include <QApplication>
#include <QHeaderView>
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
