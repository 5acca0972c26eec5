// What every window of the desktop program shares: the one guard around each handler, the
// program's title, and the rule that centres a dialog over the main window.
#pragma once

#include <QString>

#include <functional>

class QWidget;

// The application's title and the main window's caption start.
inline constexpr const char* AppTitle = "KorvoMBXManager";

// Runs a handler so that no exception crosses the event loop: an error ends the handler and is
// shown in the application's standard error box (owned by Parent); the program goes on. True when
// the handler ran to its end.
bool RunGuarded(QWidget* Parent, const std::function<void()>& Handler);

// The standard error box with the program's title.
void ShowErrorBox(QWidget* Parent, const QString& Text);

// The main window the dialogs centre on; set once by the main window at its creation.
void SetMainForm(QWidget* MainForm);
QWidget* MainForm();

// Left := main Left + (main Width - Form Width) / 2, Top likewise, divisions truncating toward zero,
// a result below 0 set to 0; outer sizes (frame included). Without a main window nothing moves.
void CenterOnMainForm(QWidget& Form);
// The same rule as numbers, for windows not yet shown (their frame is not known then).
int CenteredCoordinate(int MainPos, int MainSize, int FormSize);
