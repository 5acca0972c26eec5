// The user's local date and time and number format, for the core that does not see the toolkit.
#pragma once

namespace platform {

// A local calendar date and time of day.
struct TLocalDateTime {
    int Year = 0;
    int Month = 0;   // 1..12
    int Day = 0;     // 1..31
    int Hour = 0;    // 0..23
    int Minute = 0;  // 0..59
    int Second = 0;  // 0..59
    int Millisecond = 0;
};

// The local date and time now.
TLocalDateTime LocalDateTimeNow();

// The user's decimal separator (the application's default locale), '.' when it is not one
// plain character.
char UserDecimalSeparator();

} // namespace platform
