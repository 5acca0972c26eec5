/*
 * Holds the main window that dialogs centre on, the program's error box, and the guard that turns
 * a handler's exception into that box.
 */
#include "uAppCommon.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <exception>

namespace {
// Being a QPointer, it makes MainForm return null once the main window is destroyed.
QPointer<QWidget> gMainForm;
}

void ShowErrorBox(QWidget* Parent, const QString& Text)
{
    QMessageBox::critical(Parent, QString::fromUtf8(AppTitle), Text);
}

bool RunGuarded(QWidget* Parent, const std::function<void()>& Handler)
{
    try {
        Handler();
        return true;
    } catch (const std::exception& e) {
        ShowErrorBox(Parent, QString::fromUtf8(e.what()));
    } catch (...) {
        ShowErrorBox(Parent, QStringLiteral("Unexpected error."));
    }
    return false;
}

void SetMainForm(QWidget* Form)
{
    gMainForm = Form;
}

QWidget* MainForm()
{
    return gMainForm.data();
}

// Example: a main window at 100 and 800 wide with a form 300 wide gives 350; a main window at 0
// and 200 wide with a form 400 wide gives -100, which becomes 0.
int CenteredCoordinate(int MainPos, int MainSize, int FormSize)
{
    // C++ division truncates toward zero, as the rule wants.
    const int pos = MainPos + (MainSize - FormSize) / 2;
    return pos < 0 ? 0 : pos;
}

void CenterOnMainForm(QWidget& Form)
{
    QWidget* main = MainForm();
    if (!main || main == &Form)
        return;
    const QRect m = main->frameGeometry();
    const QRect f = Form.frameGeometry();
    Form.move(CenteredCoordinate(m.left(), m.width(), f.width()), CenteredCoordinate(m.top(), m.height(), f.height()));
}
