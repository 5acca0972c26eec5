/*
 * Anchors child widgets to the sides of a parent that changes size. Add records each child's
 * designed rectangle and places it at once, and every resize of the parent places all children
 * again through Place.
 */
#include "uAnchors.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>

TAnchorLayout::TAnchorLayout(QWidget* Parent, QSize DesignSize)
    : QObject(Parent), fParent(Parent), fDesignSize(DesignSize)
{
    // The event filter makes every resize of the parent reach Apply.
    Parent->installEventFilter(this);
}

void TAnchorLayout::Add(QWidget* Child, QRect Rect, unsigned Anchors)
{
    fItems.push_back({Child, Rect, Anchors});
    Child->setGeometry(Place(Rect, Anchors, fDesignSize, fParent->size()));
}

QRect TAnchorLayout::Place(QRect Design, unsigned Anchors, QSize DesignSize, QSize Now)
{
    // Example: designed 400 wide and now 500 gives dw 100; with left and right anchors the control
    // grows 100 wider, and with a right anchor alone it moves 100 to the right.
    const int dw = Now.width() - DesignSize.width();
    const int dh = Now.height() - DesignSize.height();
    int x = Design.x(), y = Design.y(), w = Design.width(), h = Design.height();
    if (Anchors & akRight) {
        if (Anchors & akLeft)
            w += dw;
        else
            x += dw;
    }
    if (Anchors & akBottom) {
        if (Anchors & akTop)
            h += dh;
        else
            y += dh;
    }
    return QRect(x, y, w < 0 ? 0 : w, h < 0 ? 0 : h);
}

void TAnchorLayout::Apply()
{
    for (const TItem& i : fItems)
        i.Child->setGeometry(Place(i.Design, i.Anchors, fDesignSize, fParent->size()));
}

bool TAnchorLayout::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Watched == fParent && Event->type() == QEvent::Resize)
        Apply();
    return QObject::eventFilter(Watched, Event);
}
