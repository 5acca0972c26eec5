// A user-interface timer: fires on the thread that created it, from the toolkit's event loop
// (and so also from inside ProcessMessages during a wait).
#pragma once

#include <functional>
#include <memory>

class QTimer;

class TTimer {
public:
    explicit TTimer(int intervalMs = 1000, bool enabled = false);
    ~TTimer();
    TTimer(const TTimer&) = delete;
    TTimer& operator=(const TTimer&) = delete;

    void SetInterval(int ms);
    int Interval() const;
    void SetEnabled(bool enabled);
    bool Enabled() const;

    std::function<void()> OnTimer;

private:
    std::unique_ptr<QTimer> fTimer;
};
