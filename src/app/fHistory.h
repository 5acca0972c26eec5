// The History window: the service history's records in a table, newest first, with a filter field
// (any column), sortable columns and "Export..." of the rows shown as a CSV file.
#pragma once

#include "stores/History.h"

#include <QAbstractTableModel>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;
class THistoryStore;

class THistoryTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // The sort key of a cell: numbers as numbers, times as their UTC text.
    static constexpr int SortRole = Qt::UserRole + 1;

    explicit THistoryTableModel(QObject* Parent = nullptr) : QAbstractTableModel(Parent) {}
    void SetRecords(std::vector<THistoryRecord> Records);
    const THistoryRecord& Record(int Row) const { return fRecords[size_t(Row)]; }

    int rowCount(const QModelIndex& Parent = {}) const override;
    int columnCount(const QModelIndex& Parent = {}) const override;
    QVariant data(const QModelIndex& Index, int Role) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;

private:
    std::vector<THistoryRecord> fRecords;
};

class TfmHistory : public QWidget {
    Q_OBJECT
public:
    TfmHistory(THistoryStore& Store, QWidget* Parent = nullptr);

    // Reads the records again: all of them, or one module's by its serial number.
    void ShowRecords(std::optional<int64_t> Serial);
    // The rows as shown (filtered and sorted) as CSV.
    std::string ShownCsv() const;

    QLineEdit* edFilter = nullptr;
    QTableView* tvHistory = nullptr;
    QPushButton* btnExport = nullptr;
    QPushButton* btnClose = nullptr;
    QLabel* lblInfo = nullptr;
    // The save-file chooser (the system's dialog); tests put their own answer here.
    std::function<QString()> ChooseSaveFile;

private:
    void btnExportClick();
    void UpdateInfo();

    THistoryStore& fStore;
    THistoryTableModel* fModel = nullptr;
    QSortFilterProxyModel* fProxy = nullptr;
    std::optional<int64_t> fSerial;
    std::string fError;
};
