/*
 * Implements the same terminal questions over the Windows standard handles. A handle counts as a
 * terminal only when it has a console mode. Output and error consoles are also switched to
 * virtual-terminal processing, and one that refuses counts as no terminal. Sizes come from the
 * visible window of the screen buffer. Ctrl-C and Ctrl-Break go through a console control handler
 * that calls an atomically stored function. TInputEchoOff clears ENABLE_ECHO_INPUT and remembers
 * the handle and the old mode so its destructor can restore them.
 */
#include "platform/os/OsTerminal.h"
#include "platform/os/OsWindows.h"

#include <atomic>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
// Defined here for SDK headers that lack this console mode flag.
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace os {

namespace {

HANDLE Handle(TStdStream stream)
{
    switch (stream) {
    case TStdStream::Input:
        return ::GetStdHandle(STD_INPUT_HANDLE);
    case TStdStream::Output:
        return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case TStdStream::Error:
        break;
    }
    return ::GetStdHandle(STD_ERROR_HANDLE);
}

// Atomic because the system calls OnConsoleControl on a thread of its own.
std::atomic<TInterruptHandler> gInterruptHandler{nullptr};

BOOL WINAPI OnConsoleControl(DWORD event)
{
    // Close, logoff and shutdown events return FALSE and go on to the next handler in the chain.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    const TInterruptHandler handler = gInterruptHandler.load();
    // FALSE hands the event on to the system's handler, which ends the program.
    return handler && handler() ? TRUE : FALSE;
}

} // namespace

bool IsTerminal(TStdStream stream)
{
    const HANDLE h = Handle(stream);
    DWORD mode = 0;
    // Only a console has a console mode: a pipe, a file and the NUL device have none.
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode))
        return false;
    // Input needs no escape sequences, and an output console that already has the flag needs no
    // change.
    if (stream == TStdStream::Input || (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return true;
    // The switched mode is never undone here, so it lasts for the rest of the process.
    return ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int TerminalColumns(TStdStream stream)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(Handle(stream), &info))
        return 0;
    // Measures the visible window, not the whole buffer: Left 0 and Right 119 give 120 columns.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

int TerminalRows(TStdStream stream)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(Handle(stream), &info))
        return 0;
    // Top 0 and Bottom 29 give 30 rows.
    return info.srWindow.Bottom - info.srWindow.Top + 1;
}

void InstallInterruptHandler(TInterruptHandler handler)
{
    // Stored before registration, so the first event already finds the handler.
    gInterruptHandler.store(handler);
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

struct TInputEchoOff::TSaved {
    HANDLE input = nullptr;
    DWORD mode = 0;
};

TInputEchoOff::TInputEchoOff()
{
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == nullptr || input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &mode))
        return;
    // When the mode cannot be set, fSaved stays null and nothing is restored later.
    if (!::SetConsoleMode(input, mode & ~DWORD(ENABLE_ECHO_INPUT)))
        return;
    fSaved = std::make_unique<TSaved>();
    fSaved->input = input;
    // The destructor restores this mode on the same handle it was taken from.
    fSaved->mode = mode;
}

TInputEchoOff::~TInputEchoOff()
{
    if (fSaved)
        ::SetConsoleMode(fSaved->input, fSaved->mode);
}

} // namespace os
