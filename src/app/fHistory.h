// The History window: the service history's records in a table, newest first, with a filter field
// (any column), sortable columns and "Export..." of the rows shown as a CSV file. "This computer"
// reads the local file; "Team" asks the team server (when one is set) off the window's thread.
#pragma once

#include "stores/History.h"

#include <QAbstractTableModel>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QComboBox;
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

// One module's records: by its serial when its card information gave one, else by the controller
// and the NAD it answers under (records without a serial only).
struct THistoryModule {
    std::optional<int64_t> Serial;
    int32_t ControllerNAD = -1;
    int32_t NAD = -1;
};

// Reads the team's records; runs on a thread of its own, so it opens its own connection.
using THistoryTeamQuery =
    std::function<bool(const THistoryFilter& Filter, std::vector<THistoryRecord>& Records, std::string& Error)>;

class TfmHistory : public QWidget {
    Q_OBJECT
public:
    TfmHistory(THistoryStore& Store, QWidget* Parent = nullptr);

    // The team server's records behind "Team", and its name for the window; no query: no server set.
    void SetTeam(THistoryTeamQuery Query, const std::string& ServerName);
    // Reads the records again: all of them, or one module's.
    void ShowRecords(std::optional<THistoryModule> Module);
    // The team's records are being read.
    bool Loading() const { return fLoading; }
    // The rows as shown (filtered and sorted) as CSV.
    std::string ShownCsv() const;

    QComboBox* cbSource = nullptr; // "This computer", "Team"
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
    THistoryFilter Filter() const;
    void ShowLocal();
    void ShowTeam();
    void SetRecords(std::vector<THistoryRecord> Records);

    THistoryStore& fStore;
    THistoryTeamQuery fTeamQuery;
    std::string fServerName;
    bool fLoading = false;
    int fGeneration = 0; // answers of an older request are dropped
    THistoryTableModel* fModel = nullptr;
    QSortFilterProxyModel* fProxy = nullptr;
    std::optional<THistoryModule> fModule;
    std::string fError;
};
