// The two list controls of the main window: the module table (header check box, status lamps,
// row moves by drag and drop, the press and edit rules) and the controller list (a radio button
// per row, selection and focus never painted).
#pragma once

#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QTreeView>

// A header whose first section carries a check box. A click anywhere in that section reports the
// box's state after the click: a click on the box itself toggles it first.
class TCheckHeader : public QHeaderView {
    Q_OBJECT
public:
    explicit TCheckHeader(QWidget* Parent = nullptr);
    bool Checked() const { return fChecked; }
    void SetChecked(bool Value);

signals:
    void CheckSectionClicked(bool Checked);
    // Any section clicked, after the header's own handling (so a glyph set here stays).
    void SectionClickedLate(int Section);

protected:
    void paintSection(QPainter* Painter, const QRect& Rect, int Section) const override;
    void mousePressEvent(QMouseEvent* Event) override;
    void mouseReleaseEvent(QMouseEvent* Event) override;

private:
    QRect CheckBoxRect(const QRect& Section) const;
    bool fChecked = false;
    int fPressedSection = -1;
};

// Draws a row's status lamp centred in its cell, one pixel below the middle.
class TLampDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;
};

class TModuleTreeView : public QTreeView {
    Q_OBJECT
public:
    explicit TModuleTreeView(QWidget* Parent = nullptr);
    TCheckHeader* CheckHeader() const { return fHeader; }
    // The row a drop would go to and whether before it (upper half), for a point in the viewport.
    // -1 when there is no row there.
    int DropTarget(const QPoint& Pos, bool& Before) const;

signals:
    // A row was dragged onto another: move it before or after the target row.
    void RowDropped(int From, int Target, bool Before);
    // Enter was pressed (start editing the New NAD of the focused row).
    void EnterPressed();
    // A mouse press landed on a cell (after the selection rule ran); Column -1 beside the rows.
    void CellPressed(int Column);

protected:
    void mousePressEvent(QMouseEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;
    void startDrag(Qt::DropActions Actions) override;
    void dragEnterEvent(QDragEnterEvent* Event) override;
    void dragMoveEvent(QDragMoveEvent* Event) override;
    void dropEvent(QDropEvent* Event) override;

private:
    bool AcceptsDrop(const QDropEvent* Event) const;
    int FirstSelectedRow() const;
    TCheckHeader* fHeader;
    bool fDragOK = false;
};

// The controller list's rows: the radio button shows the check, selection and focus are not drawn.
class TRadioDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;
};
