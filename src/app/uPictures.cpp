#include "uPictures.h"

#include <QPixmapCache>

namespace {

QPixmap Resource(const QString& Name)
{
    // Cached, so that painting a lamp in every row does not decode the PNG again.
    QPixmap pixmap;
    if (!QPixmapCache::find(Name, &pixmap)) {
        pixmap.load(QStringLiteral(":/") + Name);
        QPixmapCache::insert(Name, pixmap);
    }
    return pixmap;
}

} // namespace

QPixmap LedPicture(int Index)
{
    if (Index < 0 || Index >= LedCount)
        return QPixmap();
    return Resource(QStringLiteral("ilLeds_%1.png").arg(Index));
}

QPixmap LogoPicture()
{
    return Resource(QStringLiteral("logo.png"));
}

QPixmap AboutBackground()
{
    return Resource(QStringLiteral("about.png"));
}

QIcon ArrowUpIcon()
{
    return QIcon(Resource(QStringLiteral("arrow_up.png")));
}

QIcon ArrowDownIcon()
{
    return QIcon(Resource(QStringLiteral("arrow_down.png")));
}
