/*
 * A modal risk warning: a critical icon, the message, a confirmation box and Ok and Cancel buttons
 * at fixed pixel positions. Ok stays disabled until the box is ticked. SetText puts the message
 * in, and FitText grows the dialog downwards when the text needs more room. ShowWarningDlg builds
 * one on the stack and maps its ending to 1 or 2.
 */
#include "fWarning.h"

#include "uAppCommon.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

namespace {
// These are the values ShowWarningDlg returns; ResultOk is also the done() code of the Ok button,
// kept apart from QDialog's Rejected code 0.
constexpr int ResultOk = 1;
constexpr int ResultCancel = 2;
constexpr int DesignedTextHeight = 57;
}

TfmWarningDlg::TfmWarningDlg(QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    // The fixed geometry below was laid out for an 11-pixel font.
    QFont designed = font();
    designed.setPixelSize(11);
    setFont(designed);
    setWindowTitle(QStringLiteral("Warning"));
    setFixedSize(353, 133);
    setModal(true);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(8, 8, 50, 50);
    Image1->setAlignment(Qt::AlignCenter);
    Image1->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical, nullptr, this).pixmap(QSize(48, 48)));

    lblText = new QLabel(this);
    lblText->setObjectName(QStringLiteral("lblText"));
    lblText->setGeometry(72, 8, 265, DesignedTextHeight);
    lblText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblText->setWordWrap(true);
    lblText->setTextFormat(Qt::PlainText);

    cbConfirm = new QCheckBox(QStringLiteral(" I understand the risk"), this);
    cbConfirm->setObjectName(QStringLiteral("cbConfirm"));
    cbConfirm->setGeometry(72, 72, 265, 17);
    connect(cbConfirm, &QCheckBox::clicked, this, [this] { cbConfirmClick(); });

    btnYes = new QPushButton(QStringLiteral("&Ok"), this);
    btnYes->setObjectName(QStringLiteral("btnYes"));
    btnYes->setGeometry(182, 100, 75, 25);
    btnYes->setEnabled(false);
    connect(btnYes, &QPushButton::clicked, this, [this] { done(ResultOk); });

    btnNo = new QPushButton(QStringLiteral("&Cancel"), this);
    btnNo->setObjectName(QStringLiteral("btnNo"));
    btnNo->setGeometry(263, 100, 75, 25);
    // Cancel is the default button, so Enter ends the dialog as Cancel.
    btnNo->setDefault(true);
    connect(btnNo, &QPushButton::clicked, this, &QDialog::reject);

    setTabOrder(cbConfirm, btnYes);
    setTabOrder(btnYes, btnNo);
}

QString NormalizeLineBreaks(const QString& Text)
{
    // Order matters: the two-character forms are replaced first, so "a\r\nb" becomes "a\nb" rather
    // than two breaks.
    QString text = Text;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QStringLiteral("\n\r"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

void TfmWarningDlg::SetText(const QString& Text)
{
    lblText->setText(NormalizeLineBreaks(Text));
    FitText();
}

void TfmWarningDlg::FitText()
{
    // The designed box holds four lines of the designed font; the system's sans font is wider, so
    // a long message may need a line more. The dialog then grows downwards rather than cut the
    // question off.
    const int needed = qMax(DesignedTextHeight, lblText->heightForWidth(lblText->width()));
    // Example: a text needing 70 pixels gives extra 13, so the label becomes 70 high, the box and
    // buttons move 13 down and the dialog becomes 146 high. A later, shorter text gives a negative
    // extra and shrinks the dialog back, but never below 57.
    const int extra = needed - lblText->height();
    if (extra == 0)
        return;
    lblText->resize(lblText->width(), needed);
    for (QWidget* below : {static_cast<QWidget*>(cbConfirm), static_cast<QWidget*>(btnYes), static_cast<QWidget*>(btnNo)})
        below->move(below->x(), below->y() + extra);
    setFixedSize(width(), height() + extra);
}

void TfmWarningDlg::cbConfirmClick()
{
    // Ok follows the box's current state.
    btnYes->setEnabled(cbConfirm->isChecked());
}

void TfmWarningDlg::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    // The dialog is centred after the base handler has run, on each showing.
    CenterOnMainForm(*this);
}

int ShowWarningDlg(const QString& Text)
{
    TfmWarningDlg dialog(MainForm());
    dialog.SetText(Text);
    // Rejected (0) comes from Esc and the close box as well as from "&Cancel".
    return dialog.exec() == ResultOk ? ResultOk : ResultCancel;
}
