/*
 * Holds the Auto fill dialog, which asks for a first NAD, and the up-down control beside its edit.
 * TUpDown keeps a clamped position and writes it into its edit, while the edit's textChanged feeds
 * valid numbers back into the position. The dialog watches the same textChanged signal and enables
 * Ok only for a number within the up-down's range, so the position read by FirstNAD matches what
 * the user confirmed.
 */
#include "fAutofill.h"

#include "uAppCommon.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

int EditTextToInt(const QString& Text)
{
    // Only plain spaces are skipped here, and the remaining text must not end in a blank.
    // Examples: "  42" gives 42, while "42 ", "" and "4x" give -1. A typed "-1" also gives -1,
    // which every range starting at 1 rejects anyway.
    qsizetype start = 0;
    while (start < Text.size() && Text.at(start) == QLatin1Char(' '))
        ++start;
    const QStringView digits = QStringView(Text).mid(start);
    if (digits.isEmpty() || digits.back().isSpace())
        return -1;
    bool ok = false;
    const int value = digits.toInt(&ok, 10);
    return ok ? value : -1;
}

TUpDown::TUpDown(QWidget* Parent, int Min, int Max, int Position)
    : QWidget(Parent), fMin(Min), fMax(Max), fPosition(Position)
{
    btnUp = new QToolButton(this);
    btnUp->setArrowType(Qt::UpArrow);
    btnDown = new QToolButton(this);
    btnDown->setArrowType(Qt::DownArrow);
    for (QToolButton* button : {btnUp, btnDown}) {
        // Holding a button down repeats the step. NoFocus keeps the keyboard focus in the edit.
        button->setAutoRepeat(true);
        button->setFocusPolicy(Qt::NoFocus);
    }
    connect(btnUp, &QToolButton::clicked, this, [this] { Step(+1); });
    connect(btnDown, &QToolButton::clicked, this, [this] { Step(-1); });
}

void TUpDown::Associate(QLineEdit* Edit)
{
    // The filter catches the arrow keys, and the connection lets typing move the position. Setting
    // the text last runs FollowText and any earlier textChanged handlers with the starting
    // position.
    fEdit = Edit;
    fEdit->installEventFilter(this);
    connect(fEdit, &QLineEdit::textChanged, this, [this](const QString& Text) { FollowText(Text); });
    fEdit->setText(QString::number(fPosition));
}

void TUpDown::SetPosition(int Value)
{
    // The position is clamped, so 30005 with a maximum of 30000 becomes 30000. Writing the text
    // fires textChanged, which calls FollowText with the same value.
    fPosition = qBound(fMin, Value, fMax);
    if (fEdit)
        fEdit->setText(QString::number(fPosition));
}

void TUpDown::Step(int Delta)
{
    SetPosition(fPosition + Delta);
    // Selecting the text lets the next digit typed replace the stepped number.
    if (fEdit)
        fEdit->selectAll();
}

void TUpDown::FollowText(const QString& Text)
{
    const int value = EditTextToInt(Text);
    // Text that does not convert, or lies out of range, leaves the last valid position in place.
    if (value >= fMin && value <= fMax)
        fPosition = value;
}

bool TUpDown::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Watched == fEdit && Event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(Event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            Step(key == Qt::Key_Up ? +1 : -1);
            return true;
        }
    }
    return QWidget::eventFilter(Watched, Event);
}

void TUpDown::resizeEvent(QResizeEvent*)
{
    // The height is split between the two buttons, and the lower one takes any odd pixel: height
    // 21 gives Up 10 px and Down 11 px.
    const int upper = height() / 2;
    btnUp->setGeometry(0, 0, width(), upper);
    btnDown->setGeometry(0, upper, width(), height() - upper);
}

TfmAutofill::TfmAutofill(QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    QFont designed = font();
    designed.setPixelSize(11);
    setFont(designed);
    setWindowTitle(QStringLiteral("Auto fill"));
    setFixedSize(237, 105);
    setModal(true);

    Label1 = new QLabel(QStringLiteral("Fill with consecutive numbers:"), this);
    Label1->setGeometry(8, 8, 221, 17);

    Label2 = new QLabel(QStringLiteral("First NAD:"), this);
    Label2->setGeometry(8, 38, 60, 17);

    edFirstNAD = new QLineEdit(this);
    edFirstNAD->setObjectName(QStringLiteral("edFirstNAD"));
    edFirstNAD->setGeometry(72, 36, 81, 21);

    // The range is 1..30000, starting at 100.
    UpDown1 = new TUpDown(this, 1, 30000, 100);
    UpDown1->setObjectName(QStringLiteral("UpDown1"));
    UpDown1->setGeometry(153, 36, 16, 21);

    btnOk = new QPushButton(QStringLiteral("&Ok"), this);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnOk->setGeometry(73, 72, 75, 25);
    btnOk->setDefault(true);
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);

    Button2 = new QPushButton(QStringLiteral("&Cancel"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(154, 72, 75, 25);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);

    // This is connected before Associate so that the initial "100" already passes through
    // edFirstNADChange and enables Ok.
    connect(edFirstNAD, &QLineEdit::textChanged, this, [this] { edFirstNADChange(); });
    UpDown1->Associate(edFirstNAD); // writes the initial "100"

    setTabOrder(edFirstNAD, btnOk);
    setTabOrder(btnOk, Button2);
}

void TfmAutofill::edFirstNADChange()
{
    // Only a value the up-down can take may be confirmed: the first NAD used is its position, and
    // a number beyond its range would silently give the last position instead.
    const int value = EditTextToInt(edFirstNAD->text());
    btnOk->setEnabled(value >= UpDown1->Min() && value <= UpDown1->Max());
}

void TfmAutofill::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    CenterOnMainForm(*this);
    edFirstNAD->setFocus();
    edFirstNAD->selectAll();
}
