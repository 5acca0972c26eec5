// The module scan's wait: a modal dialog whose bar follows the time since the module
// communicator connected, closing by itself (Accepted) when the detection time is over, or with
// Rejected on Cancel.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class TMBXCommunicator;

class TfmMBXScanProgress : public QDialog {
    Q_OBJECT
public:
    explicit TfmMBXScanProgress(QWidget* Parent = nullptr);

    bool Canceled = false;
    int32_t TotalWaitTime = 0;            // ms
    TMBXCommunicator* MBXComm = nullptr;  // not owned; its connection start is the wait's start

    // The clock the wait is measured with (steady milliseconds, the clock of the communicator's
    // connection start). A test may shift it to run the wait without connecting.
    std::function<int64_t()> Now;

    QLabel* Label1;
    QProgressBar* pbProgress;
    QPushButton* btnCancel;
    QTimer* Timer1;

    // The bar position for a wait that has run Elapsed ms of TotalWaitTime: rounded to the nearest
    // percent, halves to even, within 0..100; full when there is nothing to wait for.
    static int BarPosition(int64_t Elapsed, int32_t TotalWaitTime);

    ~TfmMBXScanProgress() override;

public slots:
    void reject() override;
    void done(int Result) override;

protected:
    void showEvent(QShowEvent* Event) override;

private:
    static constexpr int StepMs = 50;     // how often the bar moves
    static constexpr int StandInMs = 250; // the timer's period while the tunnel's turns move it
    void Timer1Timer();
    void RideOnTurns(bool On);
    bool fRiding = false;
};
