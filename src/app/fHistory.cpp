#include "fHistory.h"

#include "uAppCommon.h"
#include "stores/HistoryStore.h"
#include "presentation/TableExport.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QVBoxLayout>

namespace {

QString Q(const std::string& Text)
{
    return QString::fromStdString(Text);
}

// Columns whose cells sort as numbers (HistoryColumns order).
bool NumericColumn(int Column)
{
    return Column == 5 || (Column >= 7 && Column <= 10) || Column == 15 || (Column >= 17 && Column <= 19);
}

} // namespace

// ---- the model ----

void THistoryTableModel::SetRecords(std::vector<THistoryRecord> Records)
{
    beginResetModel();
    fRecords = std::move(Records);
    endResetModel();
}

int THistoryTableModel::rowCount(const QModelIndex& Parent) const
{
    return Parent.isValid() ? 0 : int(fRecords.size());
}

int THistoryTableModel::columnCount(const QModelIndex& Parent) const
{
    return Parent.isValid() ? 0 : int(HistoryColumns().size());
}

QVariant THistoryTableModel::data(const QModelIndex& Index, int Role) const
{
    if (!Index.isValid() || Index.row() >= rowCount())
        return {};
    const THistoryRecord& r = fRecords[size_t(Index.row())];
    const std::string text = HistoryCellText(r, size_t(Index.column()));
    switch (Role) {
    case Qt::DisplayRole:
        return Q(text);
    case Qt::ToolTipRole:
        return Index.column() == 4 || Index.column() == 14 || Index.column() == 16 ? QVariant(Q(text)) : QVariant();
    case SortRole:
        if (Index.column() == 0)
            return Q(r.StartedUtc);
        if (Index.column() == 1)
            return Q(r.EndedUtc);
        if (NumericColumn(Index.column()))
            return text.empty() ? QVariant(-1.0) : QVariant(Q(text).toDouble());
        return Q(text).toLower();
    default:
        return {};
    }
}

QVariant THistoryTableModel::headerData(int Section, Qt::Orientation Orientation, int Role) const
{
    if (Orientation != Qt::Horizontal || Role != Qt::DisplayRole || Section < 0 ||
        size_t(Section) >= HistoryColumns().size())
        return {};
    return Q(HistoryColumns()[size_t(Section)]);
}

// ---- the window ----

TfmHistory::TfmHistory(THistoryStore& Store, QWidget* Parent) : QWidget(Parent, Qt::Window), fStore(Store)
{
    setWindowTitle("Service history");
    resize(900, 420);
    auto* filterLabel = new QLabel("&Filter:", this);
    edFilter = new QLineEdit(this);
    edFilter->setPlaceholderText("any column contains...");
    edFilter->setClearButtonEnabled(true);
    filterLabel->setBuddy(edFilter);

    fModel = new THistoryTableModel(this);
    fProxy = new QSortFilterProxyModel(this);
    fProxy->setSourceModel(fModel);
    fProxy->setFilterKeyColumn(-1);
    fProxy->setFilterCaseSensitivity(Qt::CaseInsensitive);
    fProxy->setSortRole(THistoryTableModel::SortRole);
    tvHistory = new QTableView(this);
    tvHistory->setModel(fProxy);
    tvHistory->setSortingEnabled(true);
    tvHistory->sortByColumn(0, Qt::DescendingOrder);
    tvHistory->setSelectionBehavior(QAbstractItemView::SelectRows);
    tvHistory->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tvHistory->setAlternatingRowColors(true);
    tvHistory->verticalHeader()->hide();
    tvHistory->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    tvHistory->horizontalHeader()->setHighlightSections(false);

    lblInfo = new QLabel(this);
    lblInfo->setTextInteractionFlags(Qt::TextSelectableByMouse);
    btnExport = new QPushButton("Export...", this);
    btnClose = new QPushButton("Close", this);

    auto* top = new QHBoxLayout;
    top->addWidget(filterLabel);
    top->addWidget(edFilter, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(lblInfo, 1);
    bottom->addWidget(btnExport);
    bottom->addWidget(btnClose);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(tvHistory, 1);
    layout->addLayout(bottom);

    ChooseSaveFile = [this] {
        return QFileDialog::getSaveFileName(this, "Export service history", "history.csv", "CSV file (*.csv)");
    };
    connect(edFilter, &QLineEdit::textChanged, this, [this](const QString& Text) {
        fProxy->setFilterFixedString(Text);
        UpdateInfo();
    });
    connect(btnExport, &QPushButton::clicked, this, [this] { RunGuarded(this, [this] { btnExportClick(); }); });
    connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
}

void TfmHistory::ShowRecords(std::optional<int64_t> Serial)
{
    fSerial = Serial;
    setWindowTitle(Serial ? "Service history - serial " + QString::number(*Serial) : QString("Service history"));
    THistoryFilter filter;
    filter.Serial = Serial;
    std::vector<THistoryRecord> records;
    fError.clear();
    if (!fStore.Query(filter, records, fError))
        records.clear();
    fModel->SetRecords(std::move(records));
    tvHistory->resizeColumnsToContents();
    for (int c = 0; c < fModel->columnCount(); ++c)
        tvHistory->setColumnWidth(c, std::min(tvHistory->columnWidth(c), 260));
    UpdateInfo();
}

void TfmHistory::UpdateInfo()
{
    if (!fError.empty()) {
        lblInfo->setText(Q(fError));
        return;
    }
    const int shown = fProxy->rowCount(), all = fModel->rowCount();
    QString text = shown == all ? QString("%1 records").arg(all) : QString("%1 of %2 records").arg(shown).arg(all);
    lblInfo->setText(text + " in " + Q(fStore.Path()));
}

std::string TfmHistory::ShownCsv() const
{
    std::vector<THistoryRecord> shown;
    for (int row = 0; row < fProxy->rowCount(); ++row)
        shown.push_back(fModel->Record(fProxy->mapToSource(fProxy->index(row, 0)).row()));
    return HistoryCsv(shown);
}

void TfmHistory::btnExportClick()
{
    const QString path = ChooseSaveFile();
    if (path.isEmpty())
        return;
    std::string error;
    if (!SaveTextFile(path.toStdString(), ShownCsv(), error))
        ShowErrorBox(this, Q(error));
}
