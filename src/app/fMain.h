// The main window: the controller list, the module table, the firmware and configuration boxes and
// every command of the program as an action. It owns no protocol and no rule: the jobs run in the
// session, the table's texts and the enabling rules come from the shared table rules.
#pragma once

#include "operations/Operations.h"
#include "presentation/RunTexts.h"
#include "session/WorkflowSession.h"
#include "stores/HistoryServer.h"
#include "stores/HistoryUploader.h"

#include <QAction>
#include <QWidget>

#include <QMessageBox>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QGroupBox;
class QLabel;
class QMenu;

class QPushButton;
class QToolButton;
class QTreeView;
class TAnchorLayout;
class TElidedLabel;
class TKorvoListModel;
class TModuleTableModel;
class TModuleTreeView;
class TNewNADDelegate;
class QMessageBox;
class THistoryStore;
class TfmAbout;
class TfmHistory;
class TfmAutofill;
class TfmProgress;
class TfmPlantUpdate;
class TPlantHistory;
class TfmSettings;
class TEthernetAdapterInfoList;

class TfmMain : public QWidget, public IWorkflowUser {
    Q_OBJECT
public:
    static constexpr int DesignWidth = 941;
    static constexpr int DesignHeight = 602;

    explicit TfmMain(QWidget* Parent = nullptr);
    ~TfmMain() override;

    // The dialogs kept for the program's life, created after the main window (program start).
    void CreateKeptDialogs();

    TWorkflowSession& Session() { return *fSession; }

    // ---- controls (tests drive them) ----
    TModuleTreeView* vstMBXDevices = nullptr;
    QTreeView* vstKorvos = nullptr;
    QGroupBox* gbFirmware = nullptr;
    QGroupBox* gbConfiguration = nullptr;
    TElidedLabel* lblFirmwareName = nullptr;
    QLabel* lblCardID = nullptr;
    QLabel* lblVersion = nullptr;
    TElidedLabel* lblConfigName = nullptr;
    QLabel* lblConfigSize = nullptr;
    QCheckBox* cbSendNewNAD = nullptr;
    QCheckBox* cbSendFirmware = nullptr;
    QCheckBox* cbSendConfiguration = nullptr;
    QPushButton* btnWrite = nullptr;
    QPushButton* btnSettings = nullptr;
    QPushButton* btnScanKorvos = nullptr;
    QPushButton* btnScanMBX = nullptr;
    QPushButton* btnFill = nullptr;
    QPushButton* btnBusQuality = nullptr;
    QPushButton* btnOpenFirmware = nullptr;
    QPushButton* btnClearFirmware = nullptr;
    QPushButton* btnReadFirmware = nullptr;
    QPushButton* btnOpenConfiguration = nullptr;
    QPushButton* btnClearConfiguration = nullptr;
    QPushButton* btnReadConfiguration = nullptr;
    QToolButton* btnMoveUp = nullptr;
    QToolButton* btnMoveDown = nullptr;

    // ---- actions ----
    QAction* acAbout = nullptr;
    QAction* acClose = nullptr;
    QAction* acWriteNewNADs = nullptr;
    QAction* acMoveMBXUp = nullptr;
    QAction* acMoveMBXDown = nullptr;
    QAction* acScanKorvos = nullptr;
    QAction* acScanMBXDevices = nullptr;
    QAction* acClearKorvos = nullptr;
    QAction* acClearMBX = nullptr;
    QAction* acClearFirmware = nullptr;
    QAction* acClearConfig = nullptr;
    QAction* acOpenFirmware = nullptr;
    QAction* acOpenConfiguration = nullptr;
    QAction* acReadFirmware = nullptr;
    QAction* acReadConfiguration = nullptr;
    QAction* acAutoFill = nullptr;
    QAction* acBusTest = nullptr;
    // The module table's context menu: the table as text for a spreadsheet, and verify.
    QMenu* mnuMBXDevices = nullptr;
    QAction* acCopyTable = nullptr;
    QAction* acExportTable = nullptr;
    QAction* acVerify = nullptr;
    // "History...": the service history of the focused module, or all of it.
    QAction* acHistory = nullptr;
    TfmHistory* fmHistory = nullptr;
    // The one notice of a service history that cannot be recorded (not modal: nothing waits on it).
    QMessageBox* mbHistoryProblem = nullptr;
    // The controller list's context menu: the plant update window (also Ctrl+U).
    QMenu* mnuKorvos = nullptr;
    QAction* acPlantUpdate = nullptr;
    TfmPlantUpdate* fmPlantUpdate = nullptr;

    TfmProgress* fmProgress = nullptr;
    TfmAutofill* fmAutofill = nullptr;
    TfmAbout* fmAbout = nullptr;
    TfmSettings* fmSettings = nullptr;
    // The PC's network adapters, refreshed at creation; the Settings dialog uses this list.
    std::unique_ptr<TEthernetAdapterInfoList> EthAdapters;

    // The smallest client area at which no control covers another.
    QSize MinimumClientSize() const { return fMinimumClientSize; }
    // The question asked when the window is closed during a transfer (none while not asked).
    QMessageBox* StopQuestion() const { return fStopQuestion; }

    // The file and folder choosers (the system's dialogs); tests put their own answers here.
    // Empty result: the user cancelled.
    std::function<QString(const QString& Filter, const QString& DefaultSuffix)> ChooseOpenFile;
    std::function<QString(const QString& Prompt)> ChooseFolder;
    std::function<QString(const QString& Filter, const QString& DefaultSuffix)> ChooseSaveFile;

    // ---- the main window's operations ----
    void ActionList1Update();
    void RefreshModuleRows();
    void UpdateHeaderCheck();
    void ShowFirmwareInfo();
    void ShowConfigurationInfo();
    // The record of a row of the module table, and the Split button of a row (none without).
    TMBXDevice* RowDevice(int Row) const;
    QPushButton* SplitButton(int Row) const;
    int FocusedRow() const;
    TModuleTableModel* ModuleModel() const { return fModuleModel; }
    TKorvoListModel* KorvoModel() const { return fKorvoModel; }
    // Controller list clicks as the mouse would give them.
    void vstKorvosClick(int Row);
    void vstKorvosDblClick(int Row);
    void vstKorvosHeaderClick();
    void vstMBXDevicesHeaderClick(int Column);
    void vstMBXDevicesDragDrop(int From, int Target, bool Before);
    void StartNewNADEdit();
    // The service history's store (none when it could not be made); OpenHistory records into the
    // file at Path from now on (the "HistoryFile" setting's or the usual one when empty).
    THistoryStore* HistoryStore() const { return fHistoryStore.get(); }
    void OpenHistory(const std::string& Path = {});

    // ---- IWorkflowUser ----
    void ProgressShow(const std::string& Title, const std::string& Text, bool CancelVisible, bool Marquee) override;
    void Progress(uint32_t Pos, uint32_t Max, bool& Cancel) override;
    void ProgressHide() override;
    void RowStatusChanged(const TMBXDevice& Device) override;
    void ModulesChanged() override;
    bool ConfirmWarning(const std::string& Text) override;
    void ShowMessage(const std::string& Text, TMessageKind Kind) override;
    bool DetectionWait(TMBXCommunicator& Comm, int32_t TotalWaitMs) override;
    void WaitCursor(bool On) override;

protected:
    bool event(QEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;

private:
    void CreateActions();
    QAction* NewAction(const QString& Caption, void (TfmMain::*Handler)(), const QKeySequence& Shortcut = {});
    void CreateTopArea();
    void CreateFirmwareBox();
    void CreateConfigurationBox();
    void CreateLists();
    void CreateModuleTable();
    void CreateBottomPanel();
    QPushButton* BoundButton(QWidget* Parent, const QString& Caption, QAction* Action, const QString& Hint);
    void FormResize();
    // Runs a command under the guard; a close asked for during it happens afterwards.
    void Run(const std::function<void()>& Command);
    QSize ComputeMinimumClientSize() const;
    // Close during a transfer: the question, and its "Yes" (cancel as Cancel does, quit when stopped).
    void AskStopAndQuit();
    void StopAndQuit();
    // A command runs here or in the plant update window.
    bool Working() const;
    // Nothing runs any more: a close asked for meanwhile happens now.
    void CloseIfAsked();
    // The summary of the send or read run that the last command began (none when it began none).
    void ShowRunSummary(int RunsBefore);
    void RebuildSplitButtons();
    void UpdateSplitButtons();
    void UpdateSortGlyphs();
    void SelectRow(int Row);
    void MoveFocused(int Delta);
    TSendChoices SendChoices() const;

    void acAboutExecute();
    void acCloseExecute();
    void acWriteNewNADsExecute();
    void acMoveMBXUpExecute();
    void acMoveMBXDownExecute();
    void acScanKorvosExecute();
    void acScanMBXDevicesExecute();
    void acClearKorvosExecute();
    void acClearMBXExecute();
    void acClearFirmwareExecute();
    void acClearConfigExecute();
    void acOpenFirmwareExecute();
    void acOpenConfigurationExecute();
    void acReadFirmwareExecute();
    void acReadConfigurationExecute();
    void acAutoFillExecute();
    void acBusTestExecute();
    void btnSettingsClick();
    void SplitButtonClick(int Row);
    void WMEndEditNode();
    // fMainFleet.cpp
    void CreateTableMenu();
    void acCopyTableExecute();
    void acExportTableExecute();
    void acVerifyExecute();
    // fMainHistory.cpp
    void CreateHistory();
    void acHistoryExecute();
    void ShowHistoryProblem(const std::string& Text);
    void StartTeamHistory();
    void CreateKorvoMenu();
    void acPlantUpdateExecute();

    std::unique_ptr<TWorkflowSession> fSession;
    std::unique_ptr<THistoryStore> fHistoryStore;
    std::unique_ptr<THistoryUploader> fHistoryUploader; // with a team server: after the store, ended first
    std::optional<THistoryServerAddress> fTeamServer;
    std::unique_ptr<TPlantHistory> fPlantHistory; // the plant update window's records
    TModuleTableModel* fModuleModel = nullptr;
    TKorvoListModel* fKorvoModel = nullptr;
    TNewNADDelegate* fNewNADDelegate = nullptr;
    TAnchorLayout* fAnchors = nullptr;
    TAnchorLayout* fFirmwareAnchors = nullptr;
    TAnchorLayout* fConfigAnchors = nullptr;
    QWidget* fBottomPanel = nullptr;
    TAnchorLayout* fPanelAnchors = nullptr;
    std::vector<QPushButton*> fSplitButtons; // per row, none for a row without
    std::string fPassword;                   // the O-bus password, only ever in memory
    QPointer<QMessageBox> fStopQuestion;
    QSize fMinimumClientSize;
    int fCursorDepth = 0;
    bool fCloseRequested = false;
    bool fInUpdate = false;
    int fClaimWatch = 0; // the watch on the controllers' claims (ControllerClaims.h)
};

// Program start after the application object exists: the main window and the kept dialogs.
std::unique_ptr<TfmMain> CreateMainForm();
