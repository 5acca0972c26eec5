/*
 * Widgets and delegates of the module table and the controller list. TCheckHeader paints a check
 * box centred in section 0; a release over the same section that was pressed toggles the box when
 * the box itself was hit, emits CheckSectionClicked for section 0, then SectionClickedLate for any
 * section. TModuleTreeView keeps single-row selection, leaves nothing selected after a press on a
 * disabled row, turns Enter into EnterPressed and accepts only drags it started itself from a row
 * with a device. A drop is only reported through RowDropped; reordering is left to the receiver.
 * The two delegates paint on top of the standard item rendering: a lamp pixmap, or a radio button
 * in place of the check indicator.
 */
#include "uModuleView.h"

#include "uModuleModel.h"
#include "uPictures.h"

#include <QApplication>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>

// ---- header with a check box ----

TCheckHeader::TCheckHeader(QWidget* Parent) : QHeaderView(Qt::Horizontal, Parent)
{
    setSectionsClickable(true);
    setSortIndicatorShown(true);
    setHighlightSections(false);
}

void TCheckHeader::SetChecked(bool Value)
{
    // Skipping an unchanged value avoids a needless repaint.
    if (fChecked == Value)
        return;
    fChecked = Value;
    // The header draws into its viewport, so the repaint must be asked for there for the box to
    // change.
    viewport()->update();
}

QRect TCheckHeader::CheckBoxRect(const QRect& Section) const
{
    QStyleOptionButton opt;
    // Only the indicator's size is used, and the position is recomputed to centre it in the
    // section. Example: a 100 x 24 section at x 0 with a 13 x 13 box gives left (100 - 13) / 2 =
    // 43 and top (24 - 13) / 2 = 5.
    const QRect box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, this);
    return QRect(Section.left() + (Section.width() - box.width()) / 2,
                 Section.top() + (Section.height() - box.height()) / 2, box.width(), box.height());
}

void TCheckHeader::paintSection(QPainter* Painter, const QRect& Rect, int Section) const
{
    // save and restore keep pen, brush and clip changes made by the base painting away from the
    // check box drawn afterwards.
    Painter->save();
    QHeaderView::paintSection(Painter, Rect, Section);
    Painter->restore();
    if (Section != 0)
        return;
    QStyleOptionButton opt;
    opt.rect = CheckBoxRect(Rect);
    // Always drawn enabled; only the stored flag decides between on and off.
    opt.state = QStyle::State_Enabled | (fChecked ? QStyle::State_On : QStyle::State_Off);
    style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &opt, Painter, this);
}

void TCheckHeader::mousePressEvent(QMouseEvent* Event)
{
    // Remembered so the release can tell a click from a press dragged to another section; -1 when
    // the press is outside every section.
    fPressedSection = logicalIndexAt(Event->position().toPoint());
    QHeaderView::mousePressEvent(Event);
}

void TCheckHeader::mouseReleaseEvent(QMouseEvent* Event)
{
    const QPoint pos = Event->position().toPoint();
    const int section = logicalIndexAt(pos);
    // A click needs the press and the release over the same valid section.
    const bool click = section >= 0 && section == fPressedSection;
    fPressedSection = -1;
    // The base release runs first, so its own handling (such as the sort indicator) is done before
    // the signals below.
    QHeaderView::mouseReleaseEvent(Event);
    if (!click)
        return;
    if (section == 0) {
        // Section 0's rectangle in viewport coordinates, rebuilt here because the release event
        // carries no section rectangle; sectionViewportPosition takes the scroll offset into
        // account.
        const QRect rect(sectionViewportPosition(0), 0, sectionSize(0), height());
        if (CheckBoxRect(rect).contains(pos))
            SetChecked(!fChecked);
        // Emitted for every click in section 0, whether the box toggled or not, with the state
        // after the click.
        emit CheckSectionClicked(fChecked);
    }
    emit SectionClickedLate(section);
}

// ---- status lamps ----

void TLampDelegate::paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const
{
    QStyledItemDelegate::paint(Painter, Option, Index);
    // Rows without the lamp role, or with a negative value, get only the standard painting.
    const int lamp = Index.data(ModuleLampRole).toInt();
    if (!Index.data(ModuleLampRole).isValid() || lamp < 0)
        return;
    // An index of LedCount or more yields an empty pixmap, so nothing visible is drawn.
    const QPixmap pic = LedPicture(lamp);
    const QRect r = Option.rect;
    const int x = r.left() + (r.width() - pic.width()) / 2;
    // Centred in the cell, then shifted one pixel down.
    const int y = r.top() + (r.height() - pic.height()) / 2 + 1;
    Painter->drawPixmap(x, y, pic);
}

// ---- module table ----

TModuleTreeView::TModuleTreeView(QWidget* Parent) : QTreeView(Parent), fHeader(new TCheckHeader(this))
{
    setHeader(fHeader);
    setRootIsDecorated(false);
    setIndentation(0);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers); // edits start on our own rules
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction); // the view must never remove the dragged row itself
    // The rows are sorted by the session, not by the view; switching the view's sorting off also
    // switches the header's glyph and clicks off, and the header needs both back.
    setSortingEnabled(false);
    fHeader->setSortIndicatorShown(true);
    fHeader->setSectionsClickable(true);
    setMouseTracking(true);
    // An unfocused selection in medium grey.
    QPalette p = palette();
    p.setColor(QPalette::Inactive, QPalette::Highlight, QColor(0x80, 0x80, 0x80));
    p.setColor(QPalette::Inactive, QPalette::HighlightedText, Qt::white);
    setPalette(p);
}

void TModuleTreeView::mousePressEvent(QMouseEvent* Event)
{
    const QModelIndex index = indexAt(Event->position().toPoint());
    // Selection is cleared before every press, so a press on an enabled row leaves only that row
    // selected and a press elsewhere leaves none.
    clearSelection();
    if (!index.isValid() || !(index.flags() & Qt::ItemIsEnabled)) {
        // A disabled row (or none): nothing selected, no focused row.
        selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::Clear);
        // Column -1 when the press missed every row.
        emit CellPressed(index.isValid() ? index.column() : -1);
        return;
    }
    QTreeView::mousePressEvent(Event);
    // Emitted after the base handling, so receivers already see the new current row.
    emit CellPressed(index.column());
}

void TModuleTreeView::keyPressEvent(QKeyEvent* Event)
{
    // While an editor is open, Enter goes to the base class so the editor can take it.
    if ((Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter) && state() != EditingState) {
        emit EnterPressed();
        Event->accept();
        return;
    }
    QTreeView::keyPressEvent(Event);
}

int TModuleTreeView::FirstSelectedRow() const
{
    // Returns the lowest selected row, or -1 when nothing is selected or there is no selection
    // model; with single selection this is the one selected row.
    const QModelIndexList rows = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList();
    int first = -1;
    for (const QModelIndex& i : rows)
        if (first < 0 || i.row() < first)
            first = i.row();
    return first;
}

void TModuleTreeView::startDrag(Qt::DropActions Actions)
{
    auto* m = qobject_cast<TModuleTableModel*>(model());
    const int row = FirstSelectedRow();
    // A drag starts only from a row backed by a device in a TModuleTableModel. fDragOK is true
    // only while the base startDrag runs the drag, which is what lets the drag handlers below
    // accept it.
    fDragOK = m && row >= 0 && m->Device(row) != nullptr;
    if (fDragOK)
        QTreeView::startDrag(Actions);
    // Reset once the drag ends, whatever its outcome.
    fDragOK = false;
}

int TModuleTreeView::DropTarget(const QPoint& Pos, bool& Before) const
{
    const QModelIndex index = indexAt(Pos);
    if (!index.isValid())
        return -1;
    const QRect r = visualRect(index);
    // The upper half of the row means before: in a 20 px row starting at y 40, y 49 is before and
    // y 50 is after.
    Before = Pos.y() < r.top() + r.height() / 2;
    return index.row();
}

bool TModuleTreeView::AcceptsDrop(const QDropEvent* Event) const
{
    // Only a drag from this very view, started through startDrag, qualifies.
    if (Event->source() != this || !fDragOK)
        return false;
    bool before = false;
    const int target = DropTarget(Event->position().toPoint(), before);
    // A drop onto the dragged row itself is refused, whichever half it lands in.
    return target >= 0 && target != FirstSelectedRow();
}

void TModuleTreeView::dragEnterEvent(QDragEnterEvent* Event)
{
    if (Event->source() == this && fDragOK)
        Event->acceptProposedAction();
    else
        Event->ignore();
}

void TModuleTreeView::dragMoveEvent(QDragMoveEvent* Event)
{
    // The base call runs first; its accept or ignore is then replaced by the decision made here.
    QTreeView::dragMoveEvent(Event); // auto-scroll and the drop indicator
    if (AcceptsDrop(Event)) {
        // Copy, never move, so the view does not delete the source row after the drop.
        Event->setDropAction(Qt::CopyAction);
        Event->accept();
    } else {
        Event->ignore();
    }
}

void TModuleTreeView::dropEvent(QDropEvent* Event)
{
    if (!AcceptsDrop(Event)) {
        Event->ignore();
        return;
    }
    bool before = false;
    const int target = DropTarget(Event->position().toPoint(), before);
    // The current row is preferred as the source, with the lowest selected row as the fallback.
    const int from = currentIndex().isValid() ? currentIndex().row() : FirstSelectedRow();
    Event->setDropAction(Qt::CopyAction);
    Event->accept();
    // Puts the view back out of its dragging state, since the base dropEvent is not called.
    setState(NoState);
    // The move itself is left to whoever receives RowDropped.
    if (from >= 0)
        emit RowDropped(from, target, before);
}

// ---- controller list ----

void TRadioDelegate::paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const
{
    QStyleOptionViewItem opt(Option);
    initStyleOption(&opt, Index);
    // Selection and focus are removed from the copy, so neither is painted.
    opt.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    const bool on = opt.checkState == Qt::Checked;
    const QWidget* w = opt.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    // The indicator rectangle is taken while the option still has its check feature, so the radio
    // button lands exactly where the box would be.
    const QRect check = style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, w);
    // Draw the row without its check box, then a radio button in the check box's place.
    opt.checkState = Qt::Unchecked;
    QStyleOptionViewItem bare(opt);
    bare.features &= ~QStyleOptionViewItem::HasCheckIndicator;
    // The row's text and icon start 4 px right of the indicator, leaving room for the radio
    // button.
    bare.rect.setLeft(check.right() + 4);
    style->drawControl(QStyle::CE_ItemViewItem, &bare, Painter, w);
    QStyleOptionButton radio;
    radio.rect = check;
    // The radio button shows on only for Qt::Checked; a partial state draws as off.
    radio.state = QStyle::State_Enabled | (on ? QStyle::State_On : QStyle::State_Off);
    style->drawPrimitive(QStyle::PE_IndicatorRadioButton, &radio, Painter, w);
}
