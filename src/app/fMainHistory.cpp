// The service history in the main window: the store the runs record into, opened at start, and the
// uploader to the team server when one is set; "History..." in the module table's context menu; the
// Serial cell's hint with the module's last write; and the one notice when the history cannot be
// recorded or uploaded.
#include "fMain.h"

#include "fHistory.h"
#include "uAppCommon.h"
#include "uModuleModel.h"
#include "uModuleView.h"
#include "stores/HistoryStore.h"
#include "presentation/TableRules.h"
#include "stores/SettingsStore.h"

#include <QApplication>
#include <QMenu>
#include <QMessageBox>

void TfmMain::CreateHistory()
{
    acHistory = NewAction("History...", &TfmMain::acHistoryExecute);
    acHistory->setToolTip("What was written to, read from, verified and split on the modules");
    mnuMBXDevices->addSeparator();
    mnuMBXDevices->addAction(acHistory);
    fModuleModel->SerialHint = [this](const TMBXDevice& Device) {
        return fHistoryStore && Device.CardInfoKnown() ? LastWriteHint(fHistoryStore->ForSerial(Device.Serial()))
                                                       : std::string();
    };
    OpenHistory();
}

void TfmMain::OpenHistory(const std::string& Path)
{
    fSession->SetServiceRecorder(nullptr);
    if (fmHistory)
        fmHistory->close();
    delete fmHistory;
    fmHistory = nullptr;
    fHistoryUploader.reset();
    fHistoryStore = std::make_unique<THistoryStore>(Path.empty() ? THistoryStore::ChoosePath(TSettingsStore(), {}) : Path);
    fHistoryStore->OnProblem = [this](const std::string& Text) { ShowHistoryProblem(Text); };
    fHistoryStore->Open();
    fSession->SetServiceRecorder(fHistoryStore.get());
    StartTeamHistory();
}

// The team server of the "HistoryServer" setting: an uploader beside the local file, and "Team" in
// the History window. Its problems come from the uploader's thread and are shown on this one.
void TfmMain::StartTeamHistory()
{
    fTeamServer.reset();
    const std::string url = THistoryServer::ChooseUrl(TSettingsStore(), {});
    if (url.empty() || !fHistoryStore->IsOpen())
        return;
    THistoryServerAddress address;
    std::string error;
    if (!ParseHistoryServerUrl(url, address, error)) {
        ShowHistoryProblem("The team server is not used: " + error);
        return;
    }
    fTeamServer = address;
    fHistoryUploader = std::make_unique<THistoryUploader>(fHistoryStore->Path(), address);
    QPointer<TfmMain> self(this);
    fHistoryUploader->OnProblem = [self](const std::string& Text) {
        QMetaObject::invokeMethod(
            qApp, [self, Text] { if (self) self->ShowHistoryProblem(Text); }, Qt::QueuedConnection);
    };
    THistoryUploader* uploader = fHistoryUploader.get();
    fHistoryStore->OnRecorded = [uploader] { uploader->Trigger(); };
    uploader->Start();
}

// A box the user may read at leisure: a run that meets the problem goes on meanwhile.
void TfmMain::ShowHistoryProblem(const std::string& Text)
{
    if (!mbHistoryProblem) {
        mbHistoryProblem = new QMessageBox(QMessageBox::Warning, windowTitle(), {}, QMessageBox::Ok, this);
        mbHistoryProblem->setModal(false);
        mbHistoryProblem->setWindowModality(Qt::NonModal);
    }
    mbHistoryProblem->setText(QString::fromStdString(Text));
    mbHistoryProblem->show();
}

// The focused module's records (by serial when its card information gave one, else by controller
// and NAD), otherwise all of them.
void TfmMain::acHistoryExecute()
{
    if (!fHistoryStore)
        return;
    if (!fmHistory) {
        fmHistory = new TfmHistory(*fHistoryStore, this);
        if (fTeamServer)
            fmHistory->SetTeam(
                [address = *fTeamServer](const THistoryFilter& Filter, std::vector<THistoryRecord>& Records,
                                         std::string& Error) {
                    THistoryServer server(address);
                    return server.Open(Error) && server.Query(Filter, Records, Error);
                },
                THistoryServer(*fTeamServer).Description());
    }
    std::optional<THistoryModule> module;
    if (const TMBXDevice* d = RowDevice(FocusedRow())) {
        module = THistoryModule{std::nullopt, fSession->ChosenKorvo(), d->NAD()};
        if (d->CardInfoKnown() && !HidesCardFields(*d))
            module->Serial = d->Serial();
    }
    fmHistory->ShowRecords(module);
    fmHistory->show();
    fmHistory->raise();
    fmHistory->activateWindow();
}
