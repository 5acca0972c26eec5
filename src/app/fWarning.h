// The risk confirmation: the user must tick " I understand the risk" before "&Ok" can be pressed;
// every other way out is Cancel.
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;

class TfmWarningDlg : public QDialog {
    Q_OBJECT
public:
    explicit TfmWarningDlg(QWidget* Parent = nullptr);

    QLabel* Image1;
    QLabel* lblText;
    QCheckBox* cbConfirm;
    QPushButton* btnYes;
    QPushButton* btnNo;

    // The message; its line breaks may be written "\r\n", "\n\r", "\n" or "\r".
    void SetText(const QString& Text);

protected:
    void showEvent(QShowEvent* Event) override;

private:
    void cbConfirmClick();
    void FitText();
};

// Line breaks of any of the forms above as one "\n" each.
QString NormalizeLineBreaks(const QString& Text);

// Shows the warning modally over the main window: 1 when the user ticked the box and pressed
// "&Ok", 2 for every other ending (Cancel, Esc, Enter, the close box).
int ShowWarningDlg(const QString& Text);
