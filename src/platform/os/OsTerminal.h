// The terminal (the console on Windows): is a stream one, how wide is it, Ctrl-C, and typing
// without echo.
#pragma once

#include <memory>

namespace os {

enum class TStdStream { Input, Output, Error };

// True when the stream is a terminal. On Windows, for Output and Error the console is also
// switched to take the escape sequences a progress line is drawn with; a console that cannot take
// them counts as no terminal.
bool IsTerminal(TStdStream stream);

// The width of the terminal behind the stream in columns; 0 when it is none or does not say.
int TerminalColumns(TStdStream stream);
// The height of its window in lines; 0 when it is none or does not say.
int TerminalRows(TStdStream stream);

// Ctrl-C (and Ctrl-Break on Windows) calls the handler: in a signal handler on POSIX, on a thread
// of the system's on Windows, so it may only touch atomic flags. It returns true when it took the
// interrupt, false to let the system end the program at once.
using TInterruptHandler = bool (*)();
void InstallInterruptHandler(TInterruptHandler handler);

// While it lives, what the user types on standard input is not echoed, when standard input is a
// terminal; the terminal's settings come back when it ends.
class TInputEchoOff {
public:
    TInputEchoOff();
    ~TInputEchoOff();
    TInputEchoOff(const TInputEchoOff&) = delete;
    TInputEchoOff& operator=(const TInputEchoOff&) = delete;

private:
    struct TSaved;
    std::unique_ptr<TSaved> fSaved;
};

} // namespace os
