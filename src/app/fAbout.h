// The About box: name, notice, version and the maker's web and e-mail addresses (when the build
// names them) over our background picture. Created once and kept.
#pragma once

#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;

class TfmAbout : public QDialog {
    Q_OBJECT
public:
    explicit TfmAbout(QWidget* Parent = nullptr);

    QLabel* Image1;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* lblVersionNum;
    QLabel* Label5;
    QLabel* Label6;
    QPushButton* btnOK;

    // Opens an address with the system's default handler; replaceable so that a test sees the
    // address without anything being launched.
    std::function<void(const QString& Address)> OpenDocument;

    // The web and e-mail labels; an empty text hides its label.
    void SetAddresses(const QString& Web, const QString& Mail);

    // The address a click on Label5 or Label6 opens: "mailto: " + the text when it holds an at
    // sign, the text itself otherwise.
    static QString AddressOfLabel(const QString& LabelText);

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;
    void showEvent(QShowEvent* Event) override;

private:
    QLabel* NewLabel(const QString& Text, int Top, int Height, int PixelSize, bool Bold);
    void Label5Click(QLabel* Sender);
};
