// Keeps child controls where the designer put them when their parent changes size: each control
// remembers its designed rectangle and the sides it is anchored to, as in the window's design.
#pragma once

#include <QObject>
#include <QRect>
#include <QSize>

#include <vector>

class QWidget;

enum TAnchor : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };

class TAnchorLayout : public QObject {
    Q_OBJECT
public:
    // DesignSize: the parent's designed size, against which the rectangles are given.
    TAnchorLayout(QWidget* Parent, QSize DesignSize);
    // Places Child at Rect now and keeps it anchored (akLeft | akTop by default).
    void Add(QWidget* Child, QRect Rect, unsigned Anchors = akLeft | akTop);
    // Applies the anchors for the parent's current size.
    void Apply();
    // The rectangle a control with this design gets in a parent of size Now.
    static QRect Place(QRect Design, unsigned Anchors, QSize DesignSize, QSize Now);

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    struct TItem {
        QWidget* Child;
        QRect Design;
        unsigned Anchors;
    };
    QWidget* fParent;
    QSize fDesignSize;
    std::vector<TItem> fItems;
};
