// The models behind the main window's two lists. They hold no data of their own: every cell is
// asked from the session when it is painted, with the texts, hints, tones and lamps of
// the shared table rules.
#pragma once

#include <QAbstractTableModel>

#include <functional>
#include <string>
#include <vector>

class TMBXDevice;
class TWorkflowSession;

// Extra roles of the module table: the module's own NAD (for the New NAD editor) and its status
// lamp index (-1 for none).
inline constexpr int ModuleLampRole = Qt::UserRole + 2;

class TModuleTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int ColumnCount = 11;

    explicit TModuleTableModel(TWorkflowSession& Session, QObject* Parent = nullptr);

    int rowCount(const QModelIndex& Parent = {}) const override;
    int columnCount(const QModelIndex& Parent = {}) const override;
    QVariant data(const QModelIndex& Index, int Role) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;
    Qt::ItemFlags flags(const QModelIndex& Index) const override;
    bool setData(const QModelIndex& Index, const QVariant& Value, int Role) override;

    // The record of a row (none out of range).
    TMBXDevice* Device(int Row) const;
    int RowOf(const TMBXDevice* Device) const;
    // The session's table has changed: a new row list resets the model, the same rows only repaint.
    // True when the rows themselves changed (the view must rebuild its row widgets).
    bool Refresh();
    // Editing is allowed at all (not while a long operation runs).
    void SetEditingAllowed(bool Value) { fEditingAllowed = Value; }
    // The header check box's state.
    bool HeaderChecked() const { return fHeaderChecked; }
    void SetHeaderChecked(bool Value);
    // The Serial cell's hint (the module's last write in the service history); none when unset.
    std::function<std::string(const TMBXDevice& Device)> SerialHint;

signals:
    // A row's check box was changed by the user.
    void RowCheckToggled();
    // A new NAD was stored by the editor.
    void NewNADEdited();

private:
    TWorkflowSession& fSession;
    std::vector<const TMBXDevice*> fRows; // the rows the view knows
    bool fEditingAllowed = true;
    bool fHeaderChecked = false;
};

// The controller list: one column "Korvo", a radio button per row; row i is the session's
// controller i. The checked row is the chosen controller.
class TKorvoListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TKorvoListModel(TWorkflowSession& Session, QObject* Parent = nullptr);

    int rowCount(const QModelIndex& Parent = {}) const override;
    int columnCount(const QModelIndex& Parent = {}) const override;
    QVariant data(const QModelIndex& Index, int Role) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;
    Qt::ItemFlags flags(const QModelIndex& Index) const override;
    bool setData(const QModelIndex& Index, const QVariant& Value, int Role) override;

    // The checked row, -1 for none.
    int CheckedRow() const { return fCheckedRow; }
    // Makes Row the only checked row (-1: none) without raising RowChecked.
    void SetCheckedRow(int Row);
    // The controller list was filled, cleared or sorted: the row count follows the session's list.
    void Refresh();

signals:
    // The user changed the check through a row's radio button.
    void RowChecked(int Row);

private:
    TWorkflowSession& fSession;
    int fRowCount = 0;
    int fCheckedRow = -1;
};
