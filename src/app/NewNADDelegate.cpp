#include "NewNADDelegate.h"

#include "uAppCommon.h"
#include "presentation/TableRules.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>

TEditNodeEvent::TEditNodeEvent(QEvent::Type Type, QTreeView* Tree, TNewNADDelegate* Delegate)
    : QEvent(Type), fTree(Tree), fDelegate(Delegate)
{
}

TNewNADDelegate::TNewNADDelegate(QTreeView* Tree) : QStyledItemDelegate(Tree), fTree(Tree) {}

TNewNADDelegate::~TNewNADDelegate() = default;

QLineEdit* TNewNADDelegate::EditControl() const
{
    return fLink ? fLink->edEditCtrl.data() : nullptr;
}

bool TNewNADDelegate::ValueCanceled() const
{
    return fLink && fLink->ValueCanceled;
}

QRect TNewNADDelegate::GetBounds() const
{
    QLineEdit* edit = EditControl();
    return edit ? edit->geometry() : QRect();
}

// ---- the edit's steps ----

QLineEdit* TNewNADDelegate::PrepareEdit(QWidget* Parent, const QModelIndex& Node)
{
    // Only the New NAD column has an editor; asking for another leaves an open edit alone.
    if (Node.column() != NewNADColumn)
        return nullptr;
    fLink = std::make_unique<TPropertyEditLink>();
    fLink->FTree = fTree;
    fLink->ColumnIndex = Node.column();
    fLink->Node = Node;
    auto* edit = new QLineEdit(Parent);
    edit->hide();
    // The text is loaded once, here: the table repaints its rows while the user types, and that
    // must not overwrite the typing.
    edit->setText(QString::fromStdString(NewNADEditText(Node.data(Qt::EditRole).toInt())));
    fLink->edEditCtrl = edit;
    fLink->EditObject = edit;
    return edit;
}

void TNewNADDelegate::BeginEdit()
{
    if (!fLink || !fLink->edEditCtrl)
        return;
    fLink->ValueCanceled = false;
    fLink->edEditCtrl->setFocus();
}

bool TNewNADDelegate::CancelEdit()
{
    if (QLineEdit* edit = EditControl()) {
        edit->hide();
        emit closeEditor(edit, QAbstractItemDelegate::RevertModelCache);
    }
    return true;
}

bool TNewNADDelegate::EndEdit(QAbstractItemModel* Model, const QModelIndex& Node)
{
    if (!fLink || !fLink->edEditCtrl || fLink->ColumnIndex != NewNADColumn || !Model || !Node.isValid())
        return true;
    const QVariant current = Node.data(Qt::EditRole);
    if (!current.isValid()) // a row without a module
        return true;
    const std::optional<int32_t> value =
        NewNADFromEdit(fLink->edEditCtrl->text().toStdString(), fLink->ValueCanceled, current.toInt(),
                       Node.data(ModuleNADRole).toInt());
    if (value)
        Model->setData(Node, int(*value), Qt::EditRole);
    return true;
}

void TNewNADDelegate::SetBounds(const QRect& R)
{
    QLineEdit* edit = EditControl();
    if (!edit || !fTree)
        return;
    // The editor always reaches the end of its column, whatever the cell rectangle says.
    const QHeaderView* header = fTree->header();
    const int right = header->sectionViewportPosition(fLink->ColumnIndex) + header->sectionSize(fLink->ColumnIndex) - 1;
    edit->setGeometry(QRect(QPoint(R.left(), R.top()), QPoint(right, R.bottom())));
}

bool TNewNADDelegate::EditKeyDown(QKeyEvent* Key)
{
    switch (Key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        fLink->ValueCanceled = false;
        PostEditMessage(EndEditNodeEvent);
        return true;
    case Qt::Key_Escape:
        fLink->ValueCanceled = true;
        PostEditMessage(EndEditNodeEvent);
        return true;
    case Qt::Key_Up:
    case Qt::Key_Down:
        // Swallowed: passed on, they would move the table's current row and end the edit.
        PostEditMessage(UpDownEditEvent);
        return true;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        // Leaving the editor by keyboard ends the edit as a click elsewhere does.
        fLink->ValueCanceled = false;
        EndActiveEdit();
        return true;
    default:
        fLink->ValueCanceled = false;
        return false;
    }
}

void TNewNADDelegate::PostEditMessage(QEvent::Type Type)
{
    QObject* receiver = MainForm();
    if (!receiver)
        receiver = this;
    QCoreApplication::postEvent(receiver, new TEditNodeEvent(Type, fTree, this));
}

void TNewNADDelegate::EndActiveEdit()
{
    QLineEdit* edit = EditControl();
    if (!edit)
        return;
    if (!fLink->ValueCanceled)
        emit commitData(edit);
    // Storing may have closed the editor already (a model that rebuilt its rows).
    if (QLineEdit* still = EditControl(); still == edit)
        emit closeEditor(edit, QAbstractItemDelegate::NoHint);
}

// ---- the tree's side ----

QWidget* TNewNADDelegate::createEditor(QWidget* Parent, const QStyleOptionViewItem&, const QModelIndex& Index) const
{
    return const_cast<TNewNADDelegate*>(this)->PrepareEdit(Parent, Index);
}

void TNewNADDelegate::setEditorData(QWidget*, const QModelIndex&) const
{
    // Loaded by PrepareEdit only (see there).
}

void TNewNADDelegate::setModelData(QWidget* Editor, QAbstractItemModel* Model, const QModelIndex& Index) const
{
    if (Editor == EditControl())
        const_cast<TNewNADDelegate*>(this)->EndEdit(Model, Index);
}

void TNewNADDelegate::updateEditorGeometry(QWidget* Editor, const QStyleOptionViewItem& Option,
                                           const QModelIndex&) const
{
    if (Editor == EditControl())
        const_cast<TNewNADDelegate*>(this)->SetBounds(Option.rect);
}

void TNewNADDelegate::destroyEditor(QWidget* Editor, const QModelIndex& Index) const
{
    if (Editor == EditControl())
        const_cast<TNewNADDelegate*>(this)->fLink.reset();
    QStyledItemDelegate::destroyEditor(Editor, Index);
}

bool TNewNADDelegate::eventFilter(QObject* Object, QEvent* Event)
{
    if (fLink && Object == fLink->EditObject) {
        if (Event->type() == QEvent::Show)
            BeginEdit();
        else if (Event->type() == QEvent::KeyPress && EditKeyDown(static_cast<QKeyEvent*>(Event)))
            return true;
        else if (Event->type() == QEvent::ShortcutOverride) {
            // Keep Enter, Esc and the arrows from window shortcuts while editing.
            const int key = static_cast<QKeyEvent*>(Event)->key();
            if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Up ||
                key == Qt::Key_Down) {
                Event->accept();
                return true;
            }
        }
    }
    return QStyledItemDelegate::eventFilter(Object, Event);
}

bool TNewNADDelegate::event(QEvent* Event)
{
    if (Event->type() == EndEditNodeEvent) {
        EndActiveEdit();
        if (fTree)
            fTree->setFocus();
        return true;
    }
    if (Event->type() == UpDownEditEvent)
        return true;
    return QStyledItemDelegate::event(Event);
}
