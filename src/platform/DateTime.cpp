/*
 * Validates broken-down local times against the Gregorian calendar, reads the clock and formats
 * through Qt, and packs and unpacks DOS file times. Formatting and packing check their input, and
 * unpacking checks what it decoded, so bad fields give an empty string, 0 or the zero value.
 */
#include "platform/DateTime.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

namespace platform {

namespace {

bool IsLeapYear(int year)
{
    // Century years are leap only when divisible by 400: 2000 is, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && IsLeapYear(year))
        return 29;
    return days[month - 1];
}

} // namespace

bool IsValidDateTime(const TDateTime& dt)
{
    if (dt.Year < 1 || dt.Year > 9999 || dt.Month < 1 || dt.Month > 12)
        return false;
    if (dt.Day < 1 || dt.Day > DaysInMonth(dt.Year, dt.Month))
        return false;
    return dt.Hour >= 0 && dt.Hour < 24 && dt.Minute >= 0 && dt.Minute < 60 && dt.Second >= 0 &&
           dt.Second < 60 && dt.MSec >= 0 && dt.MSec < 1000;
}

TDateTime Now()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDate d = now.date();
    const QTime t = now.time();
    return TDateTime{d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec()};
}

std::string FormatDateTime(const TDateTime& dt, const std::string& pattern)
{
    if (!IsValidDateTime(dt))
        return {};
    const QDateTime q(QDate(dt.Year, dt.Month, dt.Day), QTime(dt.Hour, dt.Minute, dt.Second, dt.MSec));
    return q.toString(QString::fromStdString(pattern)).toStdString();
}

uint32_t DateTimeToDosFileTime(const TDateTime& dt)
{
    // The seven-bit year field holds 0..127 years after 1980, hence 2107; 2024-03-15 packs its
    // date as 44<<9 | 3<<5 | 15.
    if (!IsValidDateTime(dt) || dt.Year < 1980 || dt.Year > 2107)
        return 0;
    const uint32_t date = (uint32_t(dt.Year - 1980) << 9) | (uint32_t(dt.Month) << 5) | uint32_t(dt.Day);
    // Two-second resolution: 59 seconds store as 29 and unpack as 58; milliseconds are dropped.
    const uint32_t time = (uint32_t(dt.Hour) << 11) | (uint32_t(dt.Minute) << 5) | uint32_t(dt.Second / 2);
    return (date << 16) | time;
}

bool DosFileTimeToDateTime(uint32_t dosTime, TDateTime& dt)
{
    const uint32_t date = dosTime >> 16;
    const uint32_t time = dosTime & 0xFFFF;
    TDateTime v{int(date >> 9) + 1980, int((date >> 5) & 15), int(date & 31),
                int(time >> 11), int((time >> 5) & 63), int(time & 31) * 2, 0};
    // A zero value decodes as month 0 and day 0, so it fails here.
    if (!IsValidDateTime(v)) {
        dt = TDateTime{};
        return false;
    }
    dt = v;
    return true;
}

} // namespace platform
