// The small layer over the operating system and the toolkit that the core is allowed to see:
// clock, sleep, message pumping, log time stamps and the program's own folder.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace platform {

// Milliseconds of a steady clock; only differences mean anything.
int64_t TickCount();
void SleepMs(int ms);

// Lets the toolkit run pending timers and events from inside a running handler.
// Does nothing when no application object exists (plain command-line use without Qt).
void ProcessMessages();
// Like ProcessMessages, but when nothing is pending it sleeps until something is (a timer falls
// due, a window event arrives) or maxMs have passed. For waits that only watch the clock, so that
// they do not wake the program every millisecond. Without an application object: a plain sleep.
void ProcessMessagesWaiting(int maxMs);

// Local time as "yyyy-MM-dd hh:mm:ss.zzz " (with the trailing blank) for the text logs.
std::string LogTimeStamp();
// Local time as "hh:mm:ss.zzz" for the in-memory trace.
std::string TraceTimeStamp();

// Folder of the running executable, without a trailing separator.
std::string ExeDir();
// ExeDir() + "/" + name.
std::string ExeFile(const std::string& name);

// Appends one line (time stamp + text) to a log file: open, write, flush, close.
// Errors are swallowed, the line is lost. Appends from several threads are serialised.
void AppendLogLine(const std::string& path, const std::string& text);

// The value of one hexadecimal digit (either case), -1 for any other character.
constexpr int HexDigitValue(char c)
{
    return (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

// Uppercase hexadecimal text, two digits per byte, no separators.
std::string BytesToHexText(const uint8_t* data, size_t size);

} // namespace platform

namespace platform {
// Position / Count * Max to the nearest whole number, halves to the even one; Max when Count is 0.
// Exact integer arithmetic, so 1/2 of 3 is 2 and 1/2 of 5 is 2; a result that does not fit 32 bits
// keeps its low 32 bits.
uint32_t ScaleRoundHalfEven(uint64_t position, uint64_t count, uint64_t max);
}

namespace platform {
// A date (and time unless withTime is false) in the user's short date and long time formats;
// empty when the values do not make a valid date and time.
std::string FormatLocalDateTime(int year, int month, int day, int hour, int minute, int second, bool withTime);
}

namespace platform {
std::u16string Utf8ToUtf16(const std::string& text);
}

// Num / Den to the nearest whole number, halves to the even one (2.5 -> 2, 3.5 -> 4). Den > 0.
int64_t RoundHalfEven(int64_t Num, int64_t Den);
