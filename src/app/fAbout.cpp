#include "fAbout.h"

#include "modules/uMBXHelper.h"
#include "uAppCommon.h"
#include "uPictures.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>

#include <utility>

// The maker's addresses come from the build (KORVO_MAKER_WEB, KORVO_MAKER_EMAIL); a build without
// them shows none rather than an address that leads nowhere.
#ifndef KORVO_MAKER_WEB
#define KORVO_MAKER_WEB ""
#endif
#ifndef KORVO_MAKER_EMAIL
#define KORVO_MAKER_EMAIL ""
#endif

namespace {
const QColor TextGrey(128, 128, 128);
// Labels sit right-aligned against this right edge, on the right half of the box.
constexpr int TextLeft = 200;
constexpr int TextRight = 442;
} // namespace

TfmAbout::TfmAbout(QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      OpenDocument([](const QString& Address) { QDesktopServices::openUrl(QUrl(Address)); })
{
    QFont designed = font();
    designed.setPixelSize(11);
    setFont(designed);
    setWindowTitle(QStringLiteral("About"));
    setFixedSize(458, 253);
    setModal(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    setAutoFillBackground(true);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(0, 0, 458, 253);
    Image1->setPixmap(AboutBackground());

    Label1 = NewLabel(QStringLiteral("KorvoMBXManager"), 24, 36, 28, true);
    Label2 = NewLabel(QStringLiteral("\u00A9 the KorvoMBXManager developers"), 64, 16, 11, false);
    lblVersionNum = NewLabel(QStringLiteral("0.0.0"), 112, 26, 19, true);
    lblVersionNum->setText(QString::fromStdString(VersionText(3)));
    Label5 = NewLabel(QString(), 158, 16, 11, false);
    Label6 = NewLabel(QString(), 176, 16, 11, false);
    for (QLabel* link : {Label5, Label6}) {
        link->setCursor(Qt::PointingHandCursor);
        link->installEventFilter(this);
    }
    SetAddresses(QString::fromUtf8(KORVO_MAKER_WEB), QString::fromUtf8(KORVO_MAKER_EMAIL));

    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(367, 216, 75, 25);
    btnOK->setDefault(true);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
}

QLabel* TfmAbout::NewLabel(const QString& Text, int Top, int Height, int PixelSize, bool Bold)
{
    auto* label = new QLabel(Text, this);
    label->setGeometry(TextLeft, Top, TextRight - TextLeft, Height);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setTextFormat(Qt::PlainText);
    QFont f = label->font();
    f.setPixelSize(PixelSize);
    f.setBold(Bold);
    label->setFont(f);
    QPalette grey = label->palette();
    grey.setColor(QPalette::WindowText, TextGrey);
    label->setPalette(grey);
    // A text wider than the right half (the name, in a wide system font) reaches further left
    // rather than being cut; the picture keeps that part light.
    const int width = qMax(TextRight - TextLeft, label->sizeHint().width());
    label->setGeometry(TextRight - width, Top, width, Height);
    return label;
}

void TfmAbout::SetAddresses(const QString& Web, const QString& Mail)
{
    for (auto [link, text] : {std::pair{Label5, Web}, std::pair{Label6, Mail}}) {
        link->setText(text);
        // As wide as its text, so that only the address itself is a link; no text, no link.
        const int width = qMin(link->sizeHint().width(), TextRight - TextLeft);
        link->setGeometry(TextRight - width, link->y(), width, link->height());
        link->setVisible(!text.isEmpty());
    }
}

QString TfmAbout::AddressOfLabel(const QString& LabelText)
{
    if (LabelText.contains(QLatin1Char('@')))
        return QStringLiteral("mailto: ") + LabelText;
    return LabelText;
}

void TfmAbout::Label5Click(QLabel* Sender)
{
    if (OpenDocument)
        OpenDocument(AddressOfLabel(Sender->text()));
}

bool TfmAbout::eventFilter(QObject* Watched, QEvent* Event)
{
    // A click: the left button released over the label it was pressed on.
    if ((Watched == Label5 || Watched == Label6) && Event->type() == QEvent::MouseButtonRelease) {
        auto* label = static_cast<QLabel*>(Watched);
        const auto* mouse = static_cast<QMouseEvent*>(Event);
        if (mouse->button() == Qt::LeftButton && label->rect().contains(mouse->position().toPoint())) {
            RunGuarded(this, [&] { Label5Click(label); });
            return true;
        }
    }
    return QDialog::eventFilter(Watched, Event);
}

void TfmAbout::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    CenterOnMainForm(*this);
    btnOK->setFocus();
}
