// Asks for the first of a run of consecutive new NADs. Created once and kept, so the value typed
// last is offered again next time.
#pragma once

#include <QDialog>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

// Up-down buttons attached to an edit: they step a position within Min..Max and write it into the
// edit; the position follows the edit's text while that holds a number within the range. The
// arrow keys in the edit step it too.
class TUpDown : public QWidget {
public:
    TUpDown(QWidget* Parent, int Min, int Max, int Position);

    void Associate(QLineEdit* Edit);
    int Position() const { return fPosition; }
    void SetPosition(int Value);
    int Min() const { return fMin; }
    int Max() const { return fMax; }

    QToolButton* btnUp;
    QToolButton* btnDown;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;

private:
    void Step(int Delta);
    void FollowText(const QString& Text);

    QLineEdit* fEdit = nullptr;
    int fMin, fMax, fPosition;
};

class TfmAutofill : public QDialog {
    Q_OBJECT
public:
    explicit TfmAutofill(QWidget* Parent = nullptr);

    QLabel* Label1;
    QLabel* Label2;
    QLineEdit* edFirstNAD;
    TUpDown* UpDown1;
    QPushButton* btnOk;
    QPushButton* Button2;

    // The first NAD chosen: the up-down's position.
    int FirstNAD() const { return UpDown1->Position(); }

protected:
    void showEvent(QShowEvent* Event) override;

private:
    void edFirstNADChange();
};

// The edit's text as a decimal integer (blanks before it and a sign accepted, nothing after it),
// -1 when it does not convert.
int EditTextToInt(const QString& Text);
