/*
 * Drives the terminal side of a workflow: one progress line on standard error, redrawn in place
 * with a carriage return and an erase-line escape, and cleared before any note, warning or error
 * is printed, then drawn again after it. The interrupt handler counts Ctrl-C presses, and Progress
 * turns a nonzero count into the running step's Cancel. Warnings are accepted or refused by the
 * AcceptWarnings choice given at construction. Messages are kept whole for MessageSeen and
 * LastMessage, and devices passed to RowStatusChanged are collected for Touched.
 */
#include "cli/CliUser.h"

#include "platform/Platform.h"
#include "platform/os/OsTerminal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>

namespace {

std::atomic<int> gInterrupts{0};

// The second Ctrl-C: the user does not want to wait for the transfer to stop, and the system ends
// the program.
bool OnInterrupt()
{
    // True only for the first interrupt; every later one gets false.
    return gInterrupts.fetch_add(1) == 0;
}

int TerminalWidth()
{
    const int columns = os::TerminalColumns(os::TStdStream::Error);
    // Any width under 20 columns, including one that cannot be read, falls back to 80.
    return columns >= 20 ? columns : 80;
}

} // namespace

void InstallInterruptHandler()
{
    os::InstallInterruptHandler(OnInterrupt);
}

bool InterruptRequested()
{
    return gInterrupts.load() > 0;
}

std::string PlainLines(const std::string& Text)
{
    std::string out;
    for (size_t i = 0; i < Text.size(); ++i) {
        const char c = Text[i];
        // A "\r\n" or "\n\r" pair becomes one line break, but a doubled "\n\n" or "\r\r" stays
        // two: "a\r\nb\n\rc" gives "a\nb\nc".
        if (c == '\r' || c == '\n') {
            const char next = i + 1 < Text.size() ? Text[i + 1] : '\0';
            if ((next == '\r' || next == '\n') && next != c)
                ++i;
            out += '\n';
        } else {
            out += c;
        }
    }
    return out;
}

TCliUser::TCliUser(bool ShowProgress, bool Quiet, bool AcceptWarnings)
    : fShowProgress(ShowProgress), fQuiet(Quiet), fAcceptWarnings(AcceptWarnings)
{
}

TCliUser::~TCliUser()
{
    ClearLine();
}

void TCliUser::ProgressShow(const std::string& Title, const std::string& Text, bool, bool Marquee)
{
    fActive = true;
    // An empty Text falls back to the title; the CancelVisible argument is not used.
    fText = Text.empty() ? Title : Text;
    fMarquee = Marquee;
    fPercent = Marquee ? -1 : 0;
    Draw();
}

void TCliUser::Progress(uint32_t Pos, uint32_t Max, bool& Cancel)
{
    Tick(Pos, Max);
    // Once set, Cancel stays set for the step, and fCancelled keeps it for Cancelled().
    if (InterruptRequested()) {
        Cancel = true;
        fCancelled = true;
    }
}

void TCliUser::Tick(uint32_t Pos, uint32_t Max)
{
    if (!fActive)
        return;
    // Pos is clamped to Max, and an empty range counts as done: Pos 1 of Max 3 gives 33, Pos 5 of
    // Max 3 gives 100, Max 0 gives 100.
    const int percent = Max == 0 ? 100 : int(RoundHalfEven(int64_t(std::min(Pos, Max)) * 100, Max));
    const int64_t now = platform::TickCount();
    // A spinner advances at most every 100 ms; a bar is redrawn only when its whole percent
    // changes.
    if (fMarquee ? now - fLastDraw >= 100 : percent != fPercent) {
        fPercent = fMarquee ? -1 : percent;
        Draw();
    }
}

void TCliUser::ProgressHide()
{
    fActive = false;
    ClearLine();
}

void TCliUser::RowStatusChanged(const TMBXDevice& Device)
{
    // The bar carries the module count; the final statuses are printed by the command.
    fTouched.insert(&Device);
}

void TCliUser::ModulesChanged()
{
}

bool TCliUser::ConfirmWarning(const std::string& Text)
{
    ClearLine();
    std::cerr << "korvombx: warning: " << PlainLines(Text) << "\n";
    if (fAcceptWarnings) {
        if (!fQuiet)
            std::cerr << "korvombx: risk accepted with --yes; continuing\n";
        Draw();
        return true;
    }
    std::cerr << "korvombx: stopped here: accept this risk with --yes to go on\n";
    // The bar is not drawn again after a refusal, since the run stops here.
    fWarningRefused = true;
    fCancelled = true;
    return false;
}

// Every message reaches standard error: the terminal has no boxes, and an information such as
// "Error connecting to Korvo." is still the reason a command did not run.
void TCliUser::ShowMessage(const std::string& Text, TMessageKind)
{
    // Kept unflattened, so MessageSeen compares against the text as the core sent it.
    fMessages.push_back(Text);
    Error(PlainLines(Text));
}

void TCliUser::Note(const std::string& Text)
{
    if (fQuiet)
        return;
    ClearLine();
    std::cerr << "korvombx: " << Text << "\n";
    Draw();
}

void TCliUser::Error(const std::string& Text)
{
    ClearLine();
    std::cerr << "korvombx: " << Text << "\n";
    Draw();
}

bool TCliUser::MessageSeen(const std::string& Text) const
{
    // A message may go on with what it is about on its next lines.
    return std::any_of(fMessages.begin(), fMessages.end(), [&](const std::string& m) {
        // A stored "Error X.\nDetails" matches "Error X.", but not "Error".
        return m == Text || m.rfind(Text + "\n", 0) == 0;
    });
}

void TCliUser::Draw()
{
    // Without a terminal nothing is drawn, so no escape codes reach a redirected stream.
    if (!fShowProgress || !fActive)
        return;
    fLastDraw = platform::TickCount();
    constexpr int barWidth = 24;
    std::string bar;
    if (fPercent < 0) {
        static const char spin[] = {'|', '/', '-', '\\'};
        bar = std::string(" [") + spin[fSpin++ % 4] + "]";
    } else {
        // 50% fills 12 of the 24 cells.
        const int filled = fPercent * barWidth / 100;
        bar = " [" + std::string(size_t(filled), '#') + std::string(size_t(barWidth - filled), '-') + "] " +
              std::to_string(fPercent) + "%";
    }
    std::string text = fText;
    // The text is cut to one column short of the width minus the bar: at 80 columns a full bar "
    // [...] 100%" is 32 characters, which leaves 47 for the text.
    const size_t room = size_t(TerminalWidth() - 1) > bar.size() ? size_t(TerminalWidth() - 1) - bar.size() : 0;
    if (text.size() > room)
        text.resize(room);
    std::cerr << "\r\033[K" << text << bar << std::flush;
    fBarVisible = true;
}

void TCliUser::ClearLine()
{
    // Writes nothing unless a bar is on screen, so notes on a non-terminal get no escape codes.
    if (!fBarVisible)
        return;
    std::cerr << "\r\033[K" << std::flush;
    fBarVisible = false;
}
