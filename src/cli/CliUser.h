// korvombx's side of the session: a progress bar on standard error (only on a terminal), Ctrl-C
// turned into the Cancel of the running step, risk warnings answered by --yes, and messages.
#pragma once

#include "operations/Operations.h"
#include "session/WorkflowSession.h"

#include <set>
#include <string>
#include <vector>

// Ctrl-C handling: the first SIGINT sets a flag that Progress turns into Cancel; a second one ends
// the program at once.
void InstallInterruptHandler();
bool InterruptRequested();

class TCliUser : public IWorkflowUser {
public:
    // ShowProgress: draw the bar (standard error is a terminal and --quiet is off). Quiet: no notes.
    TCliUser(bool ShowProgress, bool Quiet, bool AcceptWarnings);
    ~TCliUser() override;

    void ProgressShow(const std::string& Title, const std::string& Text, bool CancelVisible, bool Marquee) override;
    void Progress(uint32_t Pos, uint32_t Max, bool& Cancel) override;
    void ProgressHide() override;
    void RowStatusChanged(const TMBXDevice& Device) override;
    void ModulesChanged() override;
    bool ConfirmWarning(const std::string& Text) override;
    void ShowMessage(const std::string& Text, TMessageKind Kind) override;

    // A note for the user on standard error (left out with --quiet); clears the bar first.
    void Note(const std::string& Text);
    // An error for the user on standard error, always shown.
    void Error(const std::string& Text);

    // The user cancelled: Ctrl-C reached a Cancel, or a warning was not accepted.
    bool Cancelled() const { return fCancelled || InterruptRequested(); }
    bool WarningRefused() const { return fWarningRefused; }
    // A message with this text, or with this first line, was shown.
    bool MessageSeen(const std::string& Text) const;
    // The last message shown; empty before the first.
    std::string LastMessage() const { return fMessages.empty() ? std::string() : fMessages.back(); }

    // Which modules a run has touched: a module whose status the run never set was not reached
    // (the run refused or stopped before it).
    void BeginRun() { fTouched.clear(); }
    bool Touched(const TMBXDevice* Device) const { return fTouched.count(Device) != 0; }

    // Called from long waits of the front end itself (the bus-quality measurement).
    void Tick(uint32_t Pos, uint32_t Max);

private:
    void Draw();
    void ClearLine();

    bool fShowProgress;
    bool fQuiet;
    bool fAcceptWarnings;
    bool fCancelled = false;
    bool fWarningRefused = false;
    bool fBarVisible = false;
    bool fActive = false;
    bool fMarquee = false;
    std::string fText;
    int fPercent = -1;
    int fSpin = 0;
    int64_t fLastDraw = 0;
    std::vector<std::string> fMessages;
    std::set<const TMBXDevice*> fTouched;
};

// A warning text on one line per line: the program's texts mix "\r\n" and "\n\r".
std::string PlainLines(const std::string& Text);
