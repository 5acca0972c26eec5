/*
 * A modeless progress window with a caption, a bar and a Cancel button at fixed pixel positions.
 * ShowForm and HideForm bracket one operation, and fInUse tells ShowForm whether it is the first
 * of that operation, the only time Canceled is reset. Marquee mode sets the bar's range to 0..0
 * and keeps the caller's maximum in fNormalMaximum until the normal style returns. A close from
 * the user becomes a Cancel click.
 */
#include "fProgress.h"

#include "uAppCommon.h"

#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

TfmProgress::TfmProgress(QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    QFont designed = font();
    designed.setPixelSize(11);
    setFont(designed);
    setFixedSize(354, 127);
    setModal(false);

    Label1 = new QLabel(this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(8, 12, 338, 25);
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setWordWrap(true);
    Label1->setTextFormat(Qt::PlainText);

    pbProgress = new QProgressBar(this);
    pbProgress->setObjectName(QStringLiteral("pbProgress"));
    pbProgress->setGeometry(8, 47, 338, 25);
    pbProgress->setRange(0, fNormalMaximum);
    pbProgress->setValue(0);
    pbProgress->setTextVisible(false);

    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(271, 94, 75, 25);
    btnCancel->setDefault(true);
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
}

void TfmProgress::ShowForm(const QString& ATitle, const QString& ACaption, bool CancelBtnVisible,
                           TProgressStyle ProgressStyle)
{
    if (!fInUse)
        Canceled = false;
    fInUse = true;
    SetProgressStyle(ProgressStyle);
    pbProgress->setValue(0);
    setWindowTitle(ATitle);
    Label1->setText(ACaption);
    btnCancel->setVisible(CancelBtnVisible);
    // Showing only a hidden window keeps it where it is when a running operation only changes the
    // caption.
    if (!isVisible())
        show();
}

void TfmProgress::HideForm()
{
    hide();
    fInUse = false;
    btnCancel->setVisible(true);
    // The normal style brings back the maximum kept when the marquee began.
    SetProgressStyle(TProgressStyle::psNormal);
}

void TfmProgress::SetProgressStyle(TProgressStyle Style)
{
    // Without this check a second marquee call would keep the 0 maximum of the running bar as the
    // normal one.
    if (Style == fStyle)
        return;
    // A bar with no range is the toolkit's running (marquee) bar; the caller's maximum comes back
    // with the normal style.
    if (Style == TProgressStyle::psMarquee) {
        // A maximum of 0 or less falls back to 100.
        fNormalMaximum = pbProgress->maximum() > 0 ? pbProgress->maximum() : 100;
        pbProgress->setRange(0, 0);
    } else if (pbProgress->maximum() == 0) {
        pbProgress->setRange(0, fNormalMaximum);
    }
    fStyle = Style;
}

void TfmProgress::btnCancelClick()
{
    Canceled = true;
}

void TfmProgress::reject()
{
    // With Cancel hidden or disabled, Escape and the close box do nothing.
    if (btnCancel->isVisible() && btnCancel->isEnabled())
        btnCancelClick();
}

void TfmProgress::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    CenterOnMainForm(*this);
}

void TfmProgress::closeEvent(QCloseEvent* Event)
{
    // A close from the program's own code (not spontaneous) closes; the close box's spontaneous
    // one becomes a Cancel.
    if (!Event->spontaneous()) {
        QDialog::closeEvent(Event);
        return;
    }
    Event->ignore();
    reject();
}
