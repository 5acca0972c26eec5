/*
 * Wraps a precise QTimer whose timeout calls OnTimer only when it is set, so the handler can be
 * assigned or cleared at any time; the timer runs while SetEnabled(true) holds.
 */
#include "platform/Timer.h"

#include <QTimer>

TTimer::TTimer(int intervalMs, bool enabled) : fTimer(std::make_unique<QTimer>())
{
    fTimer->setTimerType(Qt::PreciseTimer);
    fTimer->setInterval(intervalMs);
    QObject::connect(fTimer.get(), &QTimer::timeout, [this] {
        if (OnTimer)
            OnTimer();
    });
    SetEnabled(enabled);
}

TTimer::~TTimer()
{
    fTimer->stop();
}

void TTimer::SetInterval(int ms) { fTimer->setInterval(ms); }
int TTimer::Interval() const { return fTimer->interval(); }

void TTimer::SetEnabled(bool enabled)
{
    if (enabled)
        fTimer->start();
    else
        fTimer->stop();
}

bool TTimer::Enabled() const { return fTimer->isActive(); }
