/*
 * Keeps the full text and paints its own copy, shortened in the middle to the width of the
 * contents on each repaint.
 */
#include "uElidedLabel.h"

#include <QPainter>

void TElidedLabel::SetFullText(const QString& Text)
{
    fFull = Text;
    setText(Text);
    update();
}

void TElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRect r = contentsRect();
    p.setPen(palette().color(foregroundRole()));
    p.drawText(r, int(alignment()), fontMetrics().elidedText(fFull, Qt::ElideMiddle, r.width()));
}
