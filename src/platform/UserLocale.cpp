#include "platform/UserLocale.h"

#include <QDateTime>
#include <QLocale>

namespace platform {

TLocalDateTime LocalDateTimeNow()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDate d = now.date();
    const QTime t = now.time();
    return {d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec()};
}

char UserDecimalSeparator()
{
    const QString point = QLocale().decimalPoint();
    if (point.size() == 1 && point[0].unicode() > 0x20 && point[0].unicode() < 0x7F)
        return char(point[0].unicode());
    return '.';
}

} // namespace platform
