/*
 * Builds and drives the plant update window: a folder row, a plan table with one row per module or
 * per silent controller, and a summary line with the action buttons. Plan and Start call
 * TPlantUpdate and get its outcome back only when the work is over, so each handler finishes right
 * after that call. Meanwhile TPlantUpdate reports through ProgressShow and Progress, which refresh
 * the rows and pass the window's cancel flag on. fRowModule ties each table row to a module of the
 * plan, so FillTable must build it before RefreshRows reads it. A close while busy is held back
 * until the work ends and WorkEnded closes the window.
 */
#include "fPlantUpdate.h"

#include "uPictures.h"
#include "platform/Platform.h"
#include "session/ControllerClaims.h"
#include "plant/PlantUpdate.h"
#include "presentation/TableExport.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QString Q(const std::string& Text)
{
    return QString::fromStdString(Text);
}

QString Duration(double Seconds)
{
    // Rounds to the nearest whole second, so 59.6 s gives 60 and shows as "1:00".
    const long s = long(Seconds + 0.5);
    // From one hour on, minutes and seconds get two digits: 3725 s gives "1:02:05"; below it only
    // seconds are padded, 125 s gives "2:05".
    return s >= 3600 ? QString("%1:%2:%3").arg(s / 3600).arg(s / 60 % 60, 2, 10, QChar('0')).arg(s % 60, 2, 10, QChar('0'))
                     : QString("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QChar('0'));
}

// The lamps of the module table: grey 0, green 1, red 2, yellow 3.
int LampOf(const TPlantModule& M)
{
    // A module's result, once it has one, decides the lamp before its planned action does.
    switch (M.Result) {
    case TPlantResult::prOk: return 1;
    case TPlantResult::prFailed:
    case TPlantResult::prCancelled: return 2;
    case TPlantResult::prNotStarted: return 0; // nothing happened to it
    case TPlantResult::prRunning:
    case TPlantResult::prPending: return 3;
    case TPlantResult::prNone: break;
    }
    // No result yet (prNone): a planned write shows yellow, an up-to-date module green, any other
    // action grey.
    if (PlantActionWrites(M.Action))
        return 3;
    return M.Action == TPlantAction::paUpToDate ? 1 : 0;
}

} // namespace

TfmPlantUpdate::TfmPlantUpdate(TWorkflowSession& Model, QWidget* Parent) : QDialog(Parent), fModel(Model)
{
    setWindowTitle("Plant update");
    // The plant update reports to this window as its IWorkflowUser, and builds each controller's
    // session from fModel through the factory.
    fPlant = std::make_unique<TPlantUpdate>(
        *this, [this](IWorkflowUser& User) { return MakeSessionLike(fModel, User); }, fModel.CommSettings());

    edFolder = new QLineEdit(this);
    edFolder->setPlaceholderText("Folder with the firmware files (*.hex)");
    btnFolder = new QPushButton("Folder...", this);
    btnPlan = new QPushButton("Plan", this);
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel("Firmware folder:", this));
    top->addWidget(edFolder, 1);
    top->addWidget(btnFolder);
    top->addWidget(btnPlan);

    tvPlan = new QTreeWidget(this);
    tvPlan->setRootIsDecorated(false);
    // The header labels follow the TColumn order; the last, empty label belongs to the lamp
    // column.
    tvPlan->setColumnCount(pcCount);
    tvPlan->setHeaderLabels({"Controller", "IP", "NAD", "Card", "Serial", "Firmware now", "Firmware in folder", "Action",
                             "Progress", "Result", ""});
    // Without a stretching last section, the widths FitColumns sets stay as they are.
    tvPlan->header()->setStretchLastSection(false);

    lblSummary = new QLabel(this);
    lblSummary->setWordWrap(true);
    btnStart = new QPushButton("Start", this);
    btnCancel = new QPushButton("Cancel", this);
    btnSaveReport = new QPushButton("Save report...", this);
    btnClose = new QPushButton("Close", this);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(lblSummary, 1);
    bottom->addWidget(btnStart);
    bottom->addWidget(btnCancel);
    bottom->addWidget(btnSaveReport);
    bottom->addWidget(btnClose);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(tvPlan, 1);
    layout->addLayout(bottom);
    // FitColumns reads layout()->contentsMargins(), so it can only run once the layout exists.
    FitColumns();

    ChooseFolder = [this] { return QFileDialog::getExistingDirectory(this, "Firmware folder", edFolder->text()); };
    ChooseReportFile = [this] {
        return QFileDialog::getSaveFileName(this, "Save report", QDir::currentPath(), "CSV files (*.csv)");
    };
    connect(btnFolder, &QPushButton::clicked, this, [this] { btnFolderClick(); });
    connect(btnPlan, &QPushButton::clicked, this, [this] { btnPlanClick(); });
    connect(btnStart, &QPushButton::clicked, this, [this] { btnStartClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { CancelWork(); });
    connect(btnSaveReport, &QPushButton::clicked, this, [this] { btnSaveReportClick(); });
    // The Close button goes through closeEvent, which holds the close back while something runs.
    connect(btnClose, &QPushButton::clicked, this, &QDialog::close);
    connect(edFolder, &QLineEdit::textChanged, this, [this] { UpdateButtons(); });
    // A run of another window that takes or gives back one of the plant's controllers.
    fClaimWatch = WatchControllerClaims([this] { UpdateButtons(); });
    // At the start the folder is empty, so Plan stays disabled, and Start stays disabled until
    // something is planned.
    UpdateButtons();
}

TfmPlantUpdate::~TfmPlantUpdate()
{
    // The watch's callback captures this, so it is removed before the window goes.
    UnwatchControllerClaims(fClaimWatch);
}

void TfmPlantUpdate::SetListener(IPlantUpdateListener* Listener)
{
    fPlant->SetListener(Listener);
}

void TfmPlantUpdate::UpdateButtons(bool Starting)
{
    // Starting disables the buttons before fPlant->Busy() turns true, for the plan or run about to
    // begin.
    const bool busy = Starting || fPlant->Busy();
    // While another run of this program talks to one of the plant's controllers, planning and
    // starting wait for it, and their hints say what runs.
    const std::string planInUse = busy ? std::string() : fPlant->PlanInUse(fControllers);
    const std::string runInUse = busy ? std::string() : fPlant->RunInUse();
    btnFolder->setEnabled(!busy);
    edFolder->setEnabled(!busy);
    btnPlan->setEnabled(!busy && !edFolder->text().isEmpty() && planInUse.empty());
    // Start needs a plan with at least one module to write, e.g. a plan with every module up to
    // date leaves it disabled.
    btnStart->setEnabled(!busy && fPlant->Planned() && fPlant->Result().ToWrite() > 0 && runInUse.empty());
    btnPlan->setToolTip(Q(planInUse));
    btnStart->setToolTip(Q(runInUse));
    // Cancel is the one control that is enabled only while busy.
    btnCancel->setEnabled(busy);
    btnSaveReport->setEnabled(!busy && fPlant->Planned());
    btnClose->setEnabled(!busy);
}

void TfmPlantUpdate::FitColumns()
{
    // The widest text each column usually holds; the progress bar and the lamp have their own width.
    const QStringList widest = {"", "255.255.255.255", "2097151", "MBX-RS485", "2147483647", "10.10.10.10",
                                "10.10.10.10", Q(PlantActionText(TPlantAction::paSkipDuplicate)), "", "not started",
                                ""};
    const QFontMetrics metrics(tvPlan->font());
    const int padding = 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tvPlan) + 12;
    int total = 0;
    for (int c = 0; c < pcCount; ++c) {
        // A column gets the larger of its header's size hint and its widest usual text plus
        // padding.
        int width = std::max(tvPlan->header()->sectionSizeHint(c), metrics.horizontalAdvance(widest[c]) + padding);
        if (c == pcProgress)
            width = std::max(width, 110);
        if (c == pcLamp)
            width = std::max(width, style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, tvPlan) + padding);
        tvPlan->setColumnWidth(c, width);
        total += width;
    }
    // The table's frame and a vertical scroll bar beside the columns, and the layout's margins.
    const int frame = 2 * tvPlan->frameWidth() + style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4;
    const QMargins margins = layout()->contentsMargins();
    // The window is at least 980 pixels wide, and always 520 high.
    resize(std::max(980, total + frame + margins.left() + margins.right()), 520);
}

void TfmPlantUpdate::CancelWork()
{
    // fCancel reaches the running work through Progress, which raises the operation's Cancel flag
    // on the next call.
    fCancel = true;
    fPlant->Cancel();
}

void TfmPlantUpdate::closeEvent(QCloseEvent* Event)
{
    // When idle the close goes through normally.
    if (!fPlant->Busy()) {
        QDialog::closeEvent(Event);
        return;
    }
    // What runs is stopped first and the window closes when it has. Stopping a run leaves the
    // modules being written in their boot loader, so the user says first; a plan writes nothing.
    Event->ignore();
    // A second close while one is pending does nothing more.
    if (fCloseRequested)
        return;
    // A run is stopped only after the user agrees.
    if (fRunInProgress) {
        AskStopAndClose();
        return;
    }
    // A plan writes nothing, so it is cancelled without asking.
    fCloseRequested = true;
    CancelWork();
}

void TfmPlantUpdate::reject()
{
    // Escape while busy takes the same way as the close box.
    if (fPlant->Busy())
        close();
    else
        QDialog::reject();
}

void TfmPlantUpdate::AskStopAndClose()
{
    // The QPointer turns null once the box has deleted itself on closing, so a repeated close only
    // brings the open question to the front.
    if (fStopQuestion) {
        fStopQuestion->raise();
        return;
    }
    // Not a blocking box: the run goes on while the question waits for its answer.
    auto* box = new QMessageBox(QMessageBox::Question, windowTitle(), Q(wftext::StopAndQuit),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    fStopQuestion = box;
    // Any answer but Yes leaves the run going and the window open.
    connect(box, &QMessageBox::finished, this, [this](int Result) {
        if (Result != QMessageBox::Yes)
            return;
        fCloseRequested = true;
        CancelWork();
        // If the run ended while the question waited, btnStartClick already called WorkEnded
        // without a close pending, so the close happens here.
        if (!fPlant->Busy())
            WorkEnded();
    });
    box->open();
}

void TfmPlantUpdate::WorkEnded()
{
    if (fCloseRequested) {
        fCloseRequested = false;
        // The close is queued to the event loop so it runs after the handler that called WorkEnded
        // has returned.
        QTimer::singleShot(0, this, &QWidget::close);
    }
    emit Idle();
}

void TfmPlantUpdate::btnFolderClick()
{
    // No chooser counts as a cancelled choice; an empty answer leaves the folder field as it was.
    const QString folder = ChooseFolder ? ChooseFolder() : QString();
    if (!folder.isEmpty())
        edFolder->setText(folder);
}

void TfmPlantUpdate::btnPlanClick()
{
    // A cancel from an earlier plan or run must not stop this one.
    fCancel = false;
    // Table and row map are cleared together, so a refresh during planning finds no stale rows.
    tvPlan->clear();
    fRowModule.clear();
    lblSummary->setText("Planning...");
    UpdateButtons(true);
    TPlanOptions options;
    options.Parallel = fModel.ParallelSends();
    // The window stays open: a setting changed since it opened counts from the next plan or run on.
    fPlant->SetCommSettings(fModel.CommSettings());
    // Plan returns only when planning has ended; its outcome decides what the table and summary
    // show.
    const TPlantOutcome outcome = fPlant->Plan(edFolder->text().toStdString(), fControllers, options);
    UpdateButtons();
    WorkEnded();
    QString refused;
    // Each refused file adds a line with its name and reason below the summary.
    for (const TRefusedFirmware& r : fPlant->Library().Refused())
        refused += "\n" + Q(r.FileName + ": " + r.Reason);
    // No image, a cancel or a refused link leave the table empty and show only a message.
    switch (outcome) {
    case TPlantOutcome::poNoImage:
        lblSummary->setText("The folder has no usable firmware image." + refused);
        return;
    case TPlantOutcome::poCancelled:
        lblSummary->setText("Planning cancelled.");
        return;
    case TPlantOutcome::poRefused:
        lblSummary->setText(fPlant->Refusal().empty() ? QString("The network link could not be opened.")
                                                      : Q(fPlant->Refusal()));
        return;
    default:
        break;
    }
    FillTable();
    // Without any answering controller the table still fills, with one red row per silent
    // controller.
    lblSummary->setText((outcome == TPlantOutcome::poNoController ? "No controller answered. " : "") + PlanText() +
                        refused);
}

QString TfmPlantUpdate::PlanText() const
{
    const TPlantPlan& p = fPlant->Result();
    // With ToWrite 3, Blocks 240 and EstimateSeconds 125 this reads "3 modules to write, 240
    // blocks, about 2:05."
    return QString("%1 modules to write, %2 blocks, about %3.")
        .arg(p.ToWrite())
        .arg(p.Blocks)
        .arg(Duration(p.EstimateSeconds));
}

void TfmPlantUpdate::FillTable()
{
    const TPlantPlan& p = fPlant->Result();
    tvPlan->clear();
    fRowModule.clear();
    // Rows follow the plan's controller order; each controller's modules come in their order in
    // Modules.
    for (size_t c = 0; c < p.Controllers.size(); ++c) {
        const TPlantController& ctl = p.Controllers[c];
        // A controller that did not answer gets one red row with its note and -1 in the row map.
        if (!ctl.Answered) {
            auto* item = new QTreeWidgetItem(tvPlan);
            item->setText(pcController, QString::number(ctl.NAD));
            item->setText(pcAction, Q(ctl.Note));
            item->setIcon(pcLamp, QIcon(LedPicture(2)));
            fRowModule.push_back(-1);
            continue;
        }
        // Every module is checked against each controller, keeping only those whose Controller
        // index is c.
        for (size_t i = 0; i < p.Modules.size(); ++i) {
            const TPlantModule& m = p.Modules[i];
            if (m.Controller != int(c))
                continue;
            auto* item = new QTreeWidgetItem(tvPlan);
            item->setText(pcController, QString::number(m.ControllerNAD));
            item->setText(pcIP, Q(m.ControllerIP));
            item->setText(pcNAD, QString::number(m.NAD));
            item->setText(pcCard, Q(m.CardName));
            // A shared NAD's serial is one of several modules'; an unread one is no serial at all.
            const bool serialKnown = m.Action != TPlantAction::paSkipDuplicate && m.Action != TPlantAction::paSkipCardInfoUnknown;
            item->setText(pcSerial, serialKnown ? QString::number(m.Serial) : QString());
            item->setText(pcFirmwareNow, Q(m.VersionBefore));
            item->setText(pcFirmwareFolder, Q(m.VersionFolder));
            item->setText(pcAction, Q(PlantActionText(m.Action)));
            item->setToolTip(pcAction, Q(m.Note));
            // Only modules to be written get a bar, so RowProgress returns null for the others.
            if (PlantActionWrites(m.Action)) {
                auto* bar = new QProgressBar(tvPlan);
                bar->setRange(0, 100);
                bar->setValue(0);
                tvPlan->setItemWidget(item, pcProgress, bar);
            }
            fRowModule.push_back(int(i));
        }
    }
    RefreshRows();
}

QProgressBar* TfmPlantUpdate::RowProgress(int Row) const
{
    QTreeWidgetItem* item = tvPlan->topLevelItem(Row);
    // Null both for a row past the table's end and for a row without a bar.
    return item ? qobject_cast<QProgressBar*>(tvPlan->itemWidget(item, pcProgress)) : nullptr;
}

void TfmPlantUpdate::RefreshRows()
{
    const TPlantPlan& p = fPlant->Result();
    for (int row = 0; row < int(fRowModule.size()); ++row) {
        // Controller rows (-1) have no module to refresh.
        if (fRowModule[size_t(row)] < 0)
            continue;
        // The index is into the same plan FillTable built the rows from.
        const TPlantModule& m = p.Modules[size_t(fRowModule[size_t(row)])];
        QTreeWidgetItem* item = tvPlan->topLevelItem(row);
        const QString result = Q(PlantResultText(m.Result));
        item->setText(pcResult, result);
        item->setToolTip(pcResult, Q(m.Reason));
        item->setIcon(pcLamp, QIcon(LedPicture(LampOf(m))));
        // Once written, the module runs what it confirmed; without its word the column says nothing.
        if (m.Result == TPlantResult::prOk) {
            item->setText(pcFirmwareNow, Q(m.VersionAfter));
            item->setToolTip(pcFirmwareNow, m.VersionAfter.empty() ? Q(m.Reason) : QString());
        }
        if (QProgressBar* bar = RowProgress(row))
            bar->setValue(m.Result == TPlantResult::prOk ? 100 : m.Percent);
    }
}

void TfmPlantUpdate::btnStartClick()
{
    // Start is disabled without a plan, but the handler is also callable directly.
    if (!fPlant->Planned())
        return;
    fCancel = false;
    TPlantRunOptions options;
    // Buttons and fRunInProgress are set before Run, so a close during the run asks before
    // stopping it.
    UpdateButtons(true);
    fRunInProgress = true;
    fPlant->SetCommSettings(fModel.CommSettings());
    // Run returns only when every module has ended or the run was stopped.
    const TPlantOutcome outcome = fPlant->Run(options);
    fRunInProgress = false;
    RefreshRows();
    UpdateButtons();
    if (outcome == TPlantOutcome::poRefused) {
        lblSummary->setText(Q(fPlant->Refusal()));
        return;
    }
    const TPlantPlan& p = fPlant->Result();
    // E.g. "5 ok, 1 failed, 0 cancelled, 2 not started."
    const QString summary = QString("%1 ok, %2 failed, %3 cancelled, %4 not started.")
                                .arg(p.Count(TPlantResult::prOk))
                                .arg(p.Count(TPlantResult::prFailed))
                                .arg(p.Count(TPlantResult::prCancelled))
                                .arg(p.Count(TPlantResult::prNotStarted));
    const std::string left = PlantLeftText(p);
    // The prefix follows the outcome: done, cancelled, or any other outcome as ended with
    // failures.
    lblSummary->setText((outcome == TPlantOutcome::poDone        ? "Plant update done: "
                         : outcome == TPlantOutcome::poCancelled ? "Plant update cancelled: "
                                                                 : "Plant update ended with failures: ") +
                        summary + (left.empty() ? QString() : " " + Q(left)));
    WorkEnded();
}

void TfmPlantUpdate::btnSaveReportClick()
{
    // No chooser or an empty answer saves nothing.
    const QString file = ChooseReportFile ? ChooseReportFile() : QString();
    if (file.isEmpty())
        return;
    std::string error;
    // The report is the plan's rows as CSV; a write error is shown in an error box.
    if (!SaveTextFile(file.toStdString(), DelimitedText(PlantRows(fPlant->Result()), CsvFormat), error))
        ShowMessage(error, TMessageKind::mkError);
}

void TfmPlantUpdate::ProgressShow(const std::string&, const std::string& Text, bool, bool)
{
    // The step text is kept so that Progress can put it in front of its counts.
    fStep = Q(Text);
    lblSummary->setText(fStep);
}

void TfmPlantUpdate::Progress(uint32_t, uint32_t, bool& Cancel)
{
    // A cancel the caller already set stays set; the window's own cancel is added to it.
    Cancel = Cancel || fCancel;
    const int64_t now = platform::TickCount();
    // The table and summary refresh at most once per 100 ticks of platform::TickCount.
    if (now - fLastRefresh < 100)
        return;
    fLastRefresh = now;
    // Counts show only while modules run or wait; done is ok plus failed plus cancelled.
    if (fPlant->Running() > 0 || fPlant->Result().Count(TPlantResult::prPending) > 0) {
        RefreshRows();
        const TPlantPlan& p = fPlant->Result();
        lblSummary->setText(QString("%1: %2 done, %3 running, %4 left, about %5 to go")
                                .arg(fStep)
                                .arg(p.Count(TPlantResult::prOk) + p.Count(TPlantResult::prFailed) +
                                     p.Count(TPlantResult::prCancelled))
                                .arg(fPlant->Running())
                                .arg(p.Count(TPlantResult::prPending))
                                .arg(Duration(fPlant->SecondsLeft())));
    }
}

void TfmPlantUpdate::ShowMessage(const std::string& Text, TMessageKind Kind)
{
    // Errors get a critical box, every other kind an information box.
    if (Kind == TMessageKind::mkError)
        QMessageBox::critical(this, "Plant update", Q(Text));
    else
        QMessageBox::information(this, "Plant update", Q(Text));
}
