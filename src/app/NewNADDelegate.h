// The in-place editor of the module table's "New NAD" column. The model's contract: column 7 is
// edited; Qt::EditRole gives and takes the module's new NAD (int, 0 = none) and ModuleNADRole gives
// the module's own NAD. Enter and Esc do not end the edit directly: they post EndEditNodeEvent to
// the main window, whose handler calls EndActiveEdit() on the delegate and gives the table the
// focus, so the edit ends after the key handler has returned. Up and Down post UpDownEditEvent.
#pragma once

#include <QEvent>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <memory>

class QKeyEvent;
class QLineEdit;

constexpr int ModuleNADRole = Qt::UserRole + 1;
constexpr QEvent::Type EndEditNodeEvent = QEvent::Type(QEvent::User + 2);
constexpr QEvent::Type UpDownEditEvent = QEvent::Type(QEvent::User + 3);

class TNewNADDelegate;

// What the editor posts: which tree and which delegate it came from.
class TEditNodeEvent : public QEvent {
public:
    TEditNodeEvent(QEvent::Type Type, QTreeView* Tree, TNewNADDelegate* Delegate);
    QTreeView* Tree() const { return fTree.data(); }
    TNewNADDelegate* Delegate() const { return fDelegate.data(); }

private:
    QPointer<QTreeView> fTree;
    QPointer<TNewNADDelegate> fDelegate;
};

// One edit of a cell: the edit control (owned by the tree, which frees it when the edit ends) and
// the edit's state. Lives for one edit.
struct TPropertyEditLink {
    QPointer<QLineEdit> edEditCtrl;
    // The same control, for telling its events apart: while it is being destroyed it still gets
    // events but is no longer a QLineEdit, so edEditCtrl must not be read then.
    QPointer<QObject> EditObject;
    QPointer<QTreeView> FTree;
    int ColumnIndex = -1;
    bool ValueCanceled = false; // set by Esc: ending the edit stores nothing
    QPersistentModelIndex Node;
};

class TNewNADDelegate : public QStyledItemDelegate {
public:
    static constexpr int NewNADColumn = 7;

    explicit TNewNADDelegate(QTreeView* Tree);
    ~TNewNADDelegate() override;

    // Commits the open edit unless Esc cancelled it, and closes the editor. Nothing without one.
    void EndActiveEdit();
    // Closes the open editor without storing anything (for a table about to change under it).
    bool CancelEdit();

    // The open edit: its control (null when none) and whether Esc has cancelled it.
    QLineEdit* EditControl() const;
    bool ValueCanceled() const;
    QRect GetBounds() const;

    QWidget* createEditor(QWidget* Parent, const QStyleOptionViewItem& Option,
                          const QModelIndex& Index) const override;
    void setEditorData(QWidget* Editor, const QModelIndex& Index) const override;
    void setModelData(QWidget* Editor, QAbstractItemModel* Model, const QModelIndex& Index) const override;
    void updateEditorGeometry(QWidget* Editor, const QStyleOptionViewItem& Option,
                              const QModelIndex& Index) const override;
    void destroyEditor(QWidget* Editor, const QModelIndex& Index) const override;

protected:
    bool eventFilter(QObject* Object, QEvent* Event) override;
    // Ends the edit itself when no main window takes the end-edit message.
    bool event(QEvent* Event) override;

private:
    QLineEdit* PrepareEdit(QWidget* Parent, const QModelIndex& Node);
    void BeginEdit();
    bool EndEdit(QAbstractItemModel* Model, const QModelIndex& Node);
    void SetBounds(const QRect& R);
    bool EditKeyDown(QKeyEvent* Key);
    void PostEditMessage(QEvent::Type Type);

    QPointer<QTreeView> fTree;
    std::unique_ptr<TPropertyEditLink> fLink;
};
