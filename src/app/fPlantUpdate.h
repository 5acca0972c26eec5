// The "Plant update" window: choose the firmware folder, see the plan (one row per module with its
// action and a lamp), Start, Cancel, Save report; while it runs a progress bar per row and the
// plant's time left; at the end the summary. The plan and the run are TPlantUpdate's; the window
// only shows them.
#pragma once

#include "operations/Operations.h"
#include "session/WorkflowSession.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class IPlantUpdateListener;
class TPlantUpdate;

class TfmPlantUpdate : public QDialog, public IWorkflowUser {
    Q_OBJECT
public:
    enum TColumn : int {
        pcController = 0, pcIP, pcNAD, pcCard, pcSerial, pcFirmwareNow, pcFirmwareFolder, pcAction, pcProgress,
        pcResult, pcLamp, pcCount
    };

    // Model: the main window's session, whose link settings every controller's session takes.
    TfmPlantUpdate(TWorkflowSession& Model, QWidget* Parent = nullptr);
    ~TfmPlantUpdate() override;

    // The controllers to plan for; none: every controller that answers a controller scan.
    void SetControllers(std::vector<int32_t> Controllers) { fControllers = std::move(Controllers); }
    // A history store or any other listener of the modules' starts and ends.
    void SetListener(IPlantUpdateListener* Listener);
    TPlantUpdate& Plant() { return *fPlant; }

    // ---- controls (tests drive them) ----
    QLineEdit* edFolder = nullptr;
    QPushButton* btnFolder = nullptr;
    QPushButton* btnPlan = nullptr;
    QTreeWidget* tvPlan = nullptr;
    QLabel* lblSummary = nullptr;
    QPushButton* btnStart = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnSaveReport = nullptr;
    QPushButton* btnClose = nullptr;
    // The folder and file choosers; tests put their own answers here. Empty: the user cancelled.
    std::function<QString()> ChooseFolder;
    std::function<QString()> ChooseReportFile;

    // The row of a module in the plan, and its progress bar.
    QProgressBar* RowProgress(int Row) const;
    // The update writes modules now (a plan is not a run).
    bool RunInProgress() const { return fRunInProgress; }
    // Stops the plan or the run as Cancel does.
    void CancelWork();

    // ---- IWorkflowUser ----
    void ProgressShow(const std::string& Title, const std::string& Text, bool CancelVisible, bool Marquee) override;
    void Progress(uint32_t Pos, uint32_t Max, bool& Cancel) override;
    void ProgressHide() override {}
    void RowStatusChanged(const TMBXDevice&) override {}
    void ModulesChanged() override {}
    bool ConfirmWarning(const std::string&) override { return false; }
    void ShowMessage(const std::string& Text, TMessageKind Kind) override;

signals:
    // A plan or a run has ended: nothing runs in the window any more.
    void Idle();

protected:
    void closeEvent(QCloseEvent* Event) override;
    // Escape closes the window as its close box does.
    void reject() override;

private:
    void btnFolderClick();
    void btnPlanClick();
    void btnStartClick();
    void btnSaveReportClick();
    void FillTable();
    void RefreshRows();
    // Every column as wide as its header and its widest usual text, and the window wide enough
    // for all of them.
    void FitColumns();
    void AskStopAndClose();
    // A plan or a run has ended: a close asked for meanwhile happens now.
    void WorkEnded();
    // Starting: a plan or run is about to begin (the buttons of a busy window).
    void UpdateButtons(bool Starting = false);
    QString PlanText() const;

    TWorkflowSession& fModel;
    std::unique_ptr<TPlantUpdate> fPlant;
    std::vector<int32_t> fControllers;
    std::vector<int> fRowModule; // table row -> plan module index (-1: a controller's own row)
    QString fStep;
    int64_t fLastRefresh = 0;
    bool fCancel = false;
    int fClaimWatch = 0; // the watch on the controllers' claims (ControllerClaims.h)
    bool fRunInProgress = false;
    bool fCloseRequested = false;
    QPointer<QMessageBox> fStopQuestion;
};
