/*
 * Fills the service history table and drives its window. Records come either from the local store,
 * queried at once, or from the team query run on a thread of its own, and both paths end in
 * SetRecords, which resets the model, narrows the columns and refreshes the status line. A
 * sort-filter proxy sits between the model and the view: it matches the filter text in every
 * column, ignoring case, and sorts by the model's SortRole. Export reads rows through the proxy so
 * the file follows what is shown. ShowRecords bumps a generation counter so that a team answer to
 * an older request is dropped.
 */
#include "fHistory.h"

#include "uAppCommon.h"
#include "stores/HistoryStore.h"
#include "presentation/TableExport.h"

#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QThread>
#include <QVBoxLayout>

#include <memory>

namespace {

QString Q(const std::string& Text)
{
    return QString::fromStdString(Text);
}

// The file path column; it gets the middle-eliding delegate and a tooltip with the full text.
constexpr int FileColumn = 14;

// Columns whose cells sort as numbers (HistoryColumns order).
bool NumericColumn(int Column)
{
    // Cells of these columns sort as doubles in SortRole, so "10" comes after "9" rather than
    // before it.
    return Column == 5 || (Column >= 7 && Column <= 10) || Column == 15 || (Column >= 17 && Column <= 19);
}

// A path cut in its middle, so that the file's name stays in sight.
class TMiddleElideDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // The base class fills the option first; only the elide mode is changed afterwards.
    void initStyleOption(QStyleOptionViewItem* Option, const QModelIndex& Index) const override
    {
        QStyledItemDelegate::initStyleOption(Option, Index);
        Option->textElideMode = Qt::ElideMiddle;
    }
};

// Shared through a shared_ptr between the worker thread, which fills it, and the finished handler,
// which reads it; it stays alive even when the handler drops the answer.
struct TTeamAnswer {
    bool Ok = false;
    std::vector<THistoryRecord> Records;
    std::string Error;
};

} // namespace

// ---- the model ----

void THistoryTableModel::SetRecords(std::vector<THistoryRecord> Records)
{
    // The reset brackets the swap so the view and the proxy let go of their old indexes before the
    // vector changes.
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
        // Only columns 4, 16 and the file column carry their text as a tooltip; other columns
        // return an empty variant.
        return Index.column() == 4 || Index.column() == FileColumn || Index.column() == 16 ? QVariant(Q(text)) : QVariant();
    case SortRole:
        // The time columns sort by the record's raw UTC text, not by the cell text shown.
        if (Index.column() == 0)
            return Q(r.StartedUtc);
        if (Index.column() == 1)
            return Q(r.EndedUtc);
        if (NumericColumn(Index.column()))
            return text.empty() ? QVariant(-1.0) : QVariant(Q(text).toDouble());
        // Any other column sorts by its lower-cased text, so case does not change the order.
        return Q(text).toLower();
    default:
        return {};
    }
}

QVariant THistoryTableModel::headerData(int Section, Qt::Orientation Orientation, int Role) const
{
    // Only horizontal display headers within the column list have text.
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
    auto* sourceLabel = new QLabel("&Records of:", this);
    cbSource = new QComboBox(this);
    cbSource->addItems({"This computer", "Team"});
    sourceLabel->setBuddy(cbSource);
    // Needs cbSource to exist already; starts with no team server, so the source box is disabled.
    SetTeam({}, {});
    auto* filterLabel = new QLabel("&Filter:", this);
    edFilter = new QLineEdit(this);
    edFilter->setPlaceholderText("any column contains...");
    edFilter->setClearButtonEnabled(true);
    filterLabel->setBuddy(edFilter);

    fModel = new THistoryTableModel(this);
    fProxy = new QSortFilterProxyModel(this);
    fProxy->setSourceModel(fModel);
    // A key column of -1 makes the filter match text in any column.
    fProxy->setFilterKeyColumn(-1);
    fProxy->setFilterCaseSensitivity(Qt::CaseInsensitive);
    fProxy->setSortRole(THistoryTableModel::SortRole);
    tvHistory = new QTableView(this);
    tvHistory->setModel(fProxy);
    tvHistory->setSortingEnabled(true);
    // Column 0 descending shows the newest records first.
    tvHistory->sortByColumn(0, Qt::DescendingOrder);
    tvHistory->setSelectionBehavior(QAbstractItemView::SelectRows);
    tvHistory->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tvHistory->setAlternatingRowColors(true);
    tvHistory->verticalHeader()->hide();
    tvHistory->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    tvHistory->horizontalHeader()->setHighlightSections(false);
    tvHistory->setItemDelegateForColumn(FileColumn, new TMiddleElideDelegate(tvHistory));

    lblInfo = new QLabel(this);
    lblInfo->setTextInteractionFlags(Qt::TextSelectableByMouse);
    btnExport = new QPushButton("Export...", this);
    btnClose = new QPushButton("Close", this);

    auto* top = new QHBoxLayout;
    top->addWidget(sourceLabel);
    top->addWidget(cbSource);
    top->addSpacing(12);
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

    // The default chooser is the system dialog; it can be replaced before export runs.
    ChooseSaveFile = [this] {
        return QFileDialog::getSaveFileName(this, "Export service history", "history.csv", "CSV file (*.csv)");
    };
    connect(edFilter, &QLineEdit::textChanged, this, [this](const QString& Text) {
        // The filter changes the count of rows shown, so the status line is rebuilt too.
        fProxy->setFilterFixedString(Text);
        UpdateInfo();
    });
    connect(btnExport, &QPushButton::clicked, this, [this] { RunGuarded(this, [this] { btnExportClick(); }); });
    connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
    // Switching the source reads the same module's records again from the other place.
    connect(cbSource, &QComboBox::currentIndexChanged, this, [this] { ShowRecords(fModule); });
}

void TfmHistory::SetTeam(THistoryTeamQuery Query, const std::string& ServerName)
{
    fTeamQuery = std::move(Query);
    fServerName = ServerName;
    cbSource->setEnabled(bool(fTeamQuery));
    cbSource->setToolTip(fTeamQuery ? Q("The team server " + fServerName + " holds the records of every computer")
                                    : QString("No team server is set (the HistoryServer setting)"));
    // When the query is removed while "Team" is selected, the box falls back to "This computer";
    // that change of index re-reads the records through the connected handler.
    if (!fTeamQuery && cbSource->currentIndex() != 0)
        cbSource->setCurrentIndex(0);
}

void TfmHistory::ShowRecords(std::optional<THistoryModule> Module)
{
    fModule = Module;
    QString title = "Service history";
    // For example, serial 1234 gives "Service history - serial 1234", and a module without a
    // serial names its controller and NAD instead.
    if (Module && Module->Serial)
        title += " - serial " + QString::number(*Module->Serial);
    else if (Module)
        title += QString(" - controller %1, NAD %2 (serial not read)").arg(Module->ControllerNAD).arg(Module->NAD);
    if (cbSource->currentIndex() == 1)
        title += " - team";
    setWindowTitle(title);
    // Bumped before any read, so a team answer still pending is dropped; the old error is cleared
    // so the status line can show counts again.
    ++fGeneration;
    fError.clear();
    // "Team" without a query falls back to the local store.
    if (cbSource->currentIndex() == 1 && fTeamQuery)
        ShowTeam();
    else
        ShowLocal();
}

THistoryFilter TfmHistory::Filter() const
{
    THistoryFilter filter;
    // A known serial filters by serial alone; a module without one matches records without a
    // serial by controller and NAD; no module leaves the filter empty, which selects all records.
    if (fModule && fModule->Serial) {
        filter.Serial = fModule->Serial;
    } else if (fModule) {
        filter.SerialUnknown = true;
        filter.ControllerNAD = fModule->ControllerNAD;
        filter.ModuleNAD = fModule->NAD;
    }
    return filter;
}

void TfmHistory::ShowLocal()
{
    fLoading = false;
    std::vector<THistoryRecord> records;
    // On failure any partial result is dropped, and fError keeps the message for the status line.
    if (!fStore.Query(Filter(), records, fError))
        records.clear();
    SetRecords(std::move(records));
}

// The server may be slow or away: the question runs on a thread of its own and the window stays
// usable; an answer to an older question is dropped.
void TfmHistory::ShowTeam()
{
    // The table is emptied and the status line shows the loading text until the answer arrives.
    fLoading = true;
    SetRecords({});
    auto answer = std::make_shared<TTeamAnswer>();
    // The lambda captures copies of the query and the filter, not the window, so the thread reads
    // no window state.
    QThread* thread = QThread::create([query = fTeamQuery, filter = Filter(), answer] {
        answer->Ok = query(filter, answer->Records, answer->Error);
    });
    // With the window as context, the handler runs on the window's thread; the generation captured
    // at the start must still be current.
    connect(thread, &QThread::finished, this, [this, answer, generation = fGeneration] {
        if (generation != fGeneration)
            return;
        fLoading = false;
        fError = answer->Ok ? std::string() : answer->Error;
        SetRecords(answer->Ok ? std::move(answer->Records) : std::vector<THistoryRecord>());
    });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

void TfmHistory::SetRecords(std::vector<THistoryRecord> Records)
{
    fModel->SetRecords(std::move(Records));
    // Columns fit their contents first, then each is capped at 260 pixels.
    tvHistory->resizeColumnsToContents();
    for (int c = 0; c < fModel->columnCount(); ++c)
        tvHistory->setColumnWidth(c, std::min(tvHistory->columnWidth(c), 260));
    UpdateInfo();
}

void TfmHistory::UpdateInfo()
{
    // Precedence: an error first, then the loading text, then the counts.
    if (!fError.empty()) {
        lblInfo->setText(Q(fError));
        return;
    }
    if (fLoading) {
        lblInfo->setText(Q("Reading the team's records from " + fServerName + "..."));
        return;
    }
    const int shown = fProxy->rowCount(), all = fModel->rowCount();
    // For example, 3 rows shown of 10 gives "3 of 10 records".
    QString text = shown == all ? QString("%1 records").arg(all) : QString("%1 of %2 records").arg(shown).arg(all);
    const bool team = cbSource->currentIndex() == 1 && fTeamQuery;
    lblInfo->setText(text + (team ? " on the team server " + Q(fServerName) : " in " + Q(fStore.Path())));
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
    // An empty path means the chooser was cancelled.
    if (path.isEmpty())
        return;
    std::string error;
    if (!SaveTextFile(path.toStdString(), ShownCsv(), error))
        ShowErrorBox(this, Q(error));
}
