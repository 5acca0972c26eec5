#include "fMBXScanProgress.h"

#include "modulebus/uMBXComm.h"
#include "platform/Platform.h"
#include "uAppCommon.h"
#include "operations/Operations.h"
#include "session/WorkflowSession.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

TfmMBXScanProgress::TfmMBXScanProgress(QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      Now(&platform::TickCount)
{
    QFont designed = font();
    designed.setPixelSize(11);
    setFont(designed);
    setWindowTitle(QStringLiteral("Scanning"));
    setFixedSize(356, 122);
    setModal(true);

    Label1 = new QLabel(QStringLiteral("Scanning MBX modules..."), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(8, 10, 340, 25);
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setWordWrap(true);

    pbProgress = new QProgressBar(this);
    pbProgress->setObjectName(QStringLiteral("pbProgress"));
    pbProgress->setGeometry(8, 43, 340, 25);
    pbProgress->setRange(0, 100);
    pbProgress->setValue(0);
    pbProgress->setTextVisible(false);
    // Drawn plainly: the toolkit's own bar strokes its chunk with many short lines, which it
    // spreads over helper threads, and this bar moves all through a scan's listening.
    pbProgress->setStyleSheet(QStringLiteral(
        "QProgressBar { border: 1px solid palette(mid); border-radius: 2px; background: palette(base); }"
        "QProgressBar::chunk { border-radius: 1px; background: palette(highlight); }"));

    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(273, 89, 75, 25);
    btnCancel->setDefault(true);
    connect(btnCancel, &QPushButton::clicked, this, &TfmMBXScanProgress::reject);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(StepMs);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    Timer1->start();
}

int TfmMBXScanProgress::BarPosition(int64_t Elapsed, int32_t TotalWaitTime)
{
    if (TotalWaitTime <= 0)
        return 100;
    const int64_t percent = RoundHalfEven(std::max<int64_t>(Elapsed, 0) * 100, TotalWaitTime);
    return int(std::min<int64_t>(percent, 100));
}

void TfmMBXScanProgress::Timer1Timer()
{
    const int64_t start = MBXComm ? MBXComm->ConnectionStartTime() : 0;
    const int64_t elapsed = Now() - start;
    pbProgress->setValue(BarPosition(elapsed, TotalWaitTime));
    if (elapsed >= TotalWaitTime)
        accept();
}

void TfmMBXScanProgress::reject()
{
    // The Cancel button, Esc and the close box all end the wait as a cancel.
    Canceled = true;
    QDialog::reject();
}

void TfmMBXScanProgress::done(int Result)
{
    // Nothing more to measure once the dialog has its result.
    Timer1->stop();
    RideOnTurns(false);
    QDialog::done(Result);
}

TfmMBXScanProgress::~TfmMBXScanProgress()
{
    RideOnTurns(false);
}

// While the tunnel turns, its turns move the bar, so the wait adds no wake-up of its own; the
// timer, slowed down, only stands in should they stop.
void TfmMBXScanProgress::RideOnTurns(bool On)
{
    if (!MBXComm)
        return;
    TOBusMBXTunneller& tunnel = MBXComm->OBusMBXTunneller();
    if (!On) {
        if (fRiding)
            tunnel.OnTurn = nullptr;
        fRiding = false;
        Timer1->setInterval(StepMs);
        return;
    }
    if (!tunnel.TimerActive())
        return;
    fRiding = true;
    Timer1->setInterval(StandInMs);
    tunnel.OnTurn = [this, last = int64_t(0)]() mutable {
        const int64_t now = Now();
        if (now - last >= StepMs) {
            last = now;
            Timer1Timer();
        }
    };
}

void TfmMBXScanProgress::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    CenterOnMainForm(*this);
    // The timer runs from creation, and the caller's connect pumps messages before the dialog is
    // shown: a tick then may already have ended the wait (measured from an earlier connection).
    // The wait shown is measured again from the connection that is current now.
    if (!Timer1->isActive())
        Timer1->start();
    RideOnTurns(true);
}
