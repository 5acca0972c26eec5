// A local calendar date and time, and its conversion to and from the packed DOS file time that
// the modules and the controllers store.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace platform {

// Local wall-clock time broken into fields. The default value (every field 0) means "no date";
// it orders before every real date. Comparison is chronological.
struct TDateTime {
    int Year = 0;
    int Month = 0;  // 1..12
    int Day = 0;    // 1..31
    int Hour = 0;   // 0..23
    int Minute = 0; // 0..59
    int Second = 0; // 0..59
    int MSec = 0;   // 0..999

    bool IsZero() const { return *this == TDateTime{}; }
    auto operator<=>(const TDateTime&) const = default;
};

// True when the fields form a real calendar date and a time of day (leap years included).
bool IsValidDateTime(const TDateTime& dt);

// The current local date and time, to the millisecond.
TDateTime Now();

// Formats with Qt's date-time patterns ("yyyy-MM-dd hh:mm:ss"); empty for an invalid value.
std::string FormatDateTime(const TDateTime& dt, const std::string& pattern);

// Packed DOS file time: bits 31..25 year - 1980, 24..21 month, 20..16 day, 15..11 hours,
// 10..5 minutes, 4..0 seconds / 2. Years outside 1980..2107 and invalid values give 0.
uint32_t DateTimeToDosFileTime(const TDateTime& dt);
// False, with dt set to the zero value, when the fields do not form a valid date and time
// (0, a month 0, the 30th of February, 25 o'clock, 62 seconds, ...).
bool DosFileTimeToDateTime(uint32_t dosTime, TDateTime& dt);

} // namespace platform
