/*
 * Two table models over the workflow session. The module table remembers only the pointers of its
 * rows and asks the session and the shared table rules for each cell's text, hint, tone, flags and
 * lamp. It writes check and New NAD changes back through the session or the module record. The
 * controller list keeps only a row count and the index of its checked row. Refresh must run after
 * the session's lists change, so that the rows follow them.
 */
#include "uModuleModel.h"

#include "NewNADDelegate.h"
#include "link/uKorvo.h"
#include "presentation/TableRules.h"
#include "operations/Operations.h"
#include "session/WorkflowSession.h"

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QPalette>

namespace {
// The headers are indexed by column, and three columns have no caption.
const char* const kModuleHeaders[TModuleTableModel::ColumnCount] = {
    "", "No.", "NAD", "Serial", "Type", "Firmware", "Transfer date", "New NAD", "Status", "", ""};

QString Q(const std::string& Text)
{
    return QString::fromStdString(Text);
}
} // namespace

// ---- module table ----

TModuleTableModel::TModuleTableModel(TWorkflowSession& Session, QObject* Parent)
    : QAbstractTableModel(Parent), fSession(Session)
{
    Refresh();
}

int TModuleTableModel::rowCount(const QModelIndex& Parent) const
{
    // A flat table: no item has children.
    return Parent.isValid() ? 0 : int(fRows.size());
}

int TModuleTableModel::columnCount(const QModelIndex& Parent) const
{
    return Parent.isValid() ? 0 : ColumnCount;
}

TMBXDevice* TModuleTableModel::Device(int Row) const
{
    // Rows are looked up in the session each time: a record the session no longer holds is never used.
    if (Row < 0 || Row >= int(fRows.size()))
        return nullptr;
    // Example: if the session dropped the module of row 2 before Refresh ran, Items(2) is now
    // another record, so the pointers differ and the row shows empty until the next Refresh.
    TMBXDevice* d = fSession.Modules().Items(Row);
    return d == fRows[size_t(Row)] ? d : nullptr;
}

int TModuleTableModel::RowOf(const TMBXDevice* Device) const
{
    // A linear search of the remembered rows, giving -1 when the record is not among them.
    for (size_t i = 0; i < fRows.size(); ++i)
        if (fRows[i] == Device)
            return int(i);
    return -1;
}

QVariant TModuleTableModel::data(const QModelIndex& Index, int Role) const
{
    const TMBXDevice* d = Device(Index.row());
    if (!d)
        return {};
    const int column = Index.column();
    // Read once here, because it decides both the check box and the tone.
    const bool checked = fSession.Checked(d);
    switch (Role) {
    case Qt::DisplayRole:
        return Q(ModuleCellText(fSession, *d, column, Index.row()));
    case Qt::EditRole:
        // The New NAD editor gets the number itself; other columns give their display text.
        return column == mcNewNAD ? QVariant(d->NewNAD()) : QVariant(Q(ModuleCellText(fSession, *d, column, Index.row())));
    case Qt::ToolTipRole: {
        // The Serial hint comes from SerialHint when it is set and the card fields are shown; an
        // empty hint gives no tooltip.
        const std::string hint = column == mcSerial && SerialHint && !HidesCardFields(*d) ? SerialHint(*d)
                                                                                          : ModuleCellHint(fSession, *d, column);
        return hint.empty() ? QVariant() : QVariant(Q(hint));
    }
    case Qt::CheckStateRole:
        if (column == mcCheck)
            return checked ? Qt::Checked : Qt::Unchecked;
        return {};
    case Qt::ForegroundRole:
        switch (ModuleCellTone(*d, checked, column)) {
        case TCellTone::ctGrey: return QApplication::palette().brush(QPalette::Disabled, QPalette::Text);
        case TCellTone::ctSilver: return QBrush(QColor(0xC0, 0xC0, 0xC0));
        case TCellTone::ctNormal: return {};
        }
        return {};
    case ModuleNADRole:
        return d->NAD();
    case ModuleLampRole:
        return int(StatusLamp(d->Status()));
    default:
        return {};
    }
}

QVariant TModuleTableModel::headerData(int Section, Qt::Orientation Orientation, int Role) const
{
    if (Orientation != Qt::Horizontal || Section < 0 || Section >= ColumnCount)
        return {};
    if (Role == Qt::DisplayRole)
        return QString::fromLatin1(kModuleHeaders[Section]);
    return {};
}

Qt::ItemFlags TModuleTableModel::flags(const QModelIndex& Index) const
{
    const TMBXDevice* d = Device(Index.row());
    if (!d || fSession.Disabled(d))
        return Qt::NoItemFlags; // drawn disabled, neither selectable nor focusable
    // Every enabled cell takes part in drag and drop.
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
    if (Index.column() == mcCheck)
        f |= Qt::ItemIsUserCheckable;
    // The New NAD cell: only for a checked, supported module that is not a duplicate.
    if (Index.column() == mcNewNAD && fEditingAllowed && NewNADEditable(*d, fSession.Checked(d)))
        f |= Qt::ItemIsEditable;
    return f;
}

bool TModuleTableModel::setData(const QModelIndex& Index, const QVariant& Value, int Role)
{
    TMBXDevice* d = Device(Index.row());
    if (!d)
        return false;
    if (Role == Qt::CheckStateRole && Index.column() == mcCheck) {
        if (!fEditingAllowed)
            return false;
        // Any value other than Checked, partly checked included, unchecks the row.
        const bool on = Value.toInt() == Qt::Checked;
        // The session may refuse the change, and then nothing is signalled.
        if (!fSession.SetChecked(d, on))
            return false;
        // The whole row repaints, because the check changes its tones and whether New NAD can be
        // edited.
        emit dataChanged(index(Index.row(), 0), index(Index.row(), ColumnCount - 1));
        emit RowCheckToggled();
        return true;
    }
    if (Role == Qt::EditRole && Index.column() == mcNewNAD) {
        // flags is asked again, so a value is stored only while the cell is editable at this
        // moment.
        if (!fEditingAllowed || !(flags(Index) & Qt::ItemIsEditable))
            return false;
        d->SetNewNAD(Value.toInt());
        emit dataChanged(Index, Index);
        emit NewNADEdited();
        return true;
    }
    return false;
}

bool TModuleTableModel::Refresh()
{
    const std::vector<TMBXDevice*>& now = fSession.Modules().List();
    // The same pointers in the same order count as unchanged.
    const bool same = now.size() == fRows.size() && std::equal(now.begin(), now.end(), fRows.begin());
    if (!same) {
        beginResetModel();
        fRows.assign(now.begin(), now.end());
        endResetModel();
        return true;
    }
    // Unchanged rows may still hold changed values, so every cell is repainted.
    if (!fRows.empty())
        emit dataChanged(index(0, 0), index(int(fRows.size()) - 1, ColumnCount - 1));
    return false;
}

void TModuleTableModel::SetHeaderChecked(bool Value)
{
    // No signal goes out when the state is unchanged; only header section 0 repaints.
    if (fHeaderChecked == Value)
        return;
    fHeaderChecked = Value;
    emit headerDataChanged(Qt::Horizontal, 0, 0);
}

// ---- controller list ----

TKorvoListModel::TKorvoListModel(TWorkflowSession& Session, QObject* Parent)
    : QAbstractTableModel(Parent), fSession(Session)
{
    Refresh();
}

int TKorvoListModel::rowCount(const QModelIndex& Parent) const
{
    // The count changes only inside the reset in Refresh, so views never see it move between
    // resets.
    return Parent.isValid() ? 0 : fRowCount;
}

int TKorvoListModel::columnCount(const QModelIndex& Parent) const
{
    return Parent.isValid() ? 0 : 1;
}

QVariant TKorvoListModel::data(const QModelIndex& Index, int Role) const
{
    const int row = Index.row();
    // A row beyond the session's current list, before Refresh has run, shows "-".
    const TKorvo* k = row < fSession.Korvos().Count() ? fSession.Korvos().GetItem(row) : nullptr;
    switch (Role) {
    case Qt::DisplayRole:
        // Example: row 0 with NAD 5 reads "1.  5".
        return k ? QString::asprintf("%d.  %d", row + 1, int(k->NAD())) : QStringLiteral("-");
    case Qt::ToolTipRole:
        return k ? QString::fromStdString(k->IP()) : QStringLiteral("-");
    case Qt::CheckStateRole:
        return row == fCheckedRow ? Qt::Checked : Qt::Unchecked;
    default:
        return {};
    }
}

QVariant TKorvoListModel::headerData(int Section, Qt::Orientation Orientation, int Role) const
{
    if (Orientation == Qt::Horizontal && Section == 0 && Role == Qt::DisplayRole)
        return QStringLiteral("Korvo");
    return {};
}

Qt::ItemFlags TKorvoListModel::flags(const QModelIndex& Index) const
{
    if (!Index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

bool TKorvoListModel::setData(const QModelIndex& Index, const QVariant& Value, int Role)
{
    // A radio button: it can be switched on, never off by itself.
    if (Role != Qt::CheckStateRole || !Index.isValid() || Value.toInt() != Qt::Checked)
        return false;
    // The check moves first, so handlers of RowChecked already see the new CheckedRow.
    SetCheckedRow(Index.row());
    emit RowChecked(Index.row());
    return true;
}

void TKorvoListModel::SetCheckedRow(int Row)
{
    if (Row == fCheckedRow)
        return;
    const int old = fCheckedRow;
    fCheckedRow = Row;
    // A row outside the current count gets no repaint, and -1 repaints nothing.
    if (old >= 0 && old < fRowCount)
        emit dataChanged(index(old, 0), index(old, 0));
    if (Row >= 0 && Row < fRowCount)
        emit dataChanged(index(Row, 0), index(Row, 0));
}

void TKorvoListModel::Refresh()
{
    beginResetModel();
    fRowCount = fSession.Korvos().Count();
    // The check is kept by row index; only a row that no longer exists loses it.
    if (fCheckedRow >= fRowCount)
        fCheckedRow = -1;
    endResetModel();
}
