/*
 * Answers terminal questions for the three standard descriptors with isatty and the TIOCGWINSZ
 * window size. Ctrl-C is routed through a SIGINT action that calls the handler kept in an atomic
 * global. When the handler declines, the signal is raised again with the default action.
 * TInputEchoOff clears ECHO on standard input and keeps the old termios settings only when the
 * change took. Its destructor restores exactly those settings.
 */
#include "platform/os/OsTerminal.h"

#include <atomic>
#include <csignal>

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace os {

namespace {

int Descriptor(TStdStream stream)
{
    switch (stream) {
    case TStdStream::Input:
        return STDIN_FILENO;
    case TStdStream::Output:
        return STDOUT_FILENO;
    case TStdStream::Error:
        break;
    }
    // TStdStream::Error, and any value outside the enum, map to standard error.
    return STDERR_FILENO;
}

// Atomic because the signal handler reads it while other code may store a new one.
std::atomic<TInterruptHandler> gInterruptHandler{nullptr};

extern "C" void OnInterruptSignal(int)
{
    const TInterruptHandler handler = gInterruptHandler.load();
    if (handler && handler())
        return;
    // The system's own action: the program ends as if no handler had been installed.
    std::signal(SIGINT, SIG_DFL);
    // With the default action back in place, this second SIGINT ends the process.
    std::raise(SIGINT);
}

} // namespace

bool IsTerminal(TStdStream stream)
{
    return ::isatty(Descriptor(stream)) == 1;
}

int TerminalColumns(TStdStream stream)
{
    winsize ws{};
    if (::ioctl(Descriptor(stream), TIOCGWINSZ, &ws) != 0)
        return 0;
    return ws.ws_col;
}

int TerminalRows(TStdStream stream)
{
    winsize ws{};
    if (::ioctl(Descriptor(stream), TIOCGWINSZ, &ws) != 0)
        return 0;
    return ws.ws_row;
}

void InstallInterruptHandler(TInterruptHandler handler)
{
    // Stored before sigaction, so a signal that arrives right after installation already finds the
    // handler.
    gInterruptHandler.store(handler);
    struct sigaction sa{};
    sa.sa_handler = OnInterruptSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART resumes most system calls cut short by Ctrl-C instead of failing them with EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
}

struct TInputEchoOff::TSaved {
    termios settings{};
};

TInputEchoOff::TInputEchoOff()
{
    termios saved{};
    // When there is no terminal or its settings cannot be read, fSaved stays null and the
    // destructor does nothing.
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved) != 0)
        return;
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    // TCSAFLUSH discards typed input not yet read, so nothing echoed earlier is taken as the
    // hidden entry.
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0)
        return;
    fSaved = std::make_unique<TSaved>();
    fSaved->settings = saved;
}

TInputEchoOff::~TInputEchoOff()
{
    if (fSaved)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &fSaved->settings);
}

} // namespace os
