/*
 * Uses the locale's decimal point only when it is one printable ASCII character, otherwise '.'.
 */
#include "platform/UserLocale.h"

#include <QLocale>

namespace platform {

char UserDecimalSeparator()
{
    const QString point = QLocale().decimalPoint();
    if (point.size() == 1 && point[0].unicode() > 0x20 && point[0].unicode() < 0x7F)
        return char(point[0].unicode());
    return '.';
}

} // namespace platform
