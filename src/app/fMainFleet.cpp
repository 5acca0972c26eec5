// The module table's context menu: "Copy table" (tab-separated, for a spreadsheet), "Export
// table..." (a CSV file) and "Verify" (the checked modules' firmware read back and compared with the
// loaded file). The rows, their quoting and the comparison come from the presentation and the
// operations; nothing of the main window's layout changes.
#include "fMain.h"

#include "fPlantUpdate.h"
#include "stores/HistoryStore.h"
#include "plant/PlantHistory.h"
#include "plant/PlantUpdate.h"
#include "uAppCommon.h"
#include "uModuleView.h"
#include "presentation/TableExport.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QMenu>

namespace {
QString Q(const std::string& Text)
{
    return QString::fromStdString(Text);
}

QString DefaultSaveFile(QWidget* Parent, const QString& Filter, const QString& Suffix)
{
    QFileDialog dlg(Parent);
    dlg.setFont(QApplication::font()); // the system's size, not the window's 11 pixels
    dlg.setNameFilter(Filter);
    dlg.setDefaultSuffix(Suffix);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setDirectory(QDir::currentPath());
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return {};
    return dlg.selectedFiles().first();
}
} // namespace

void TfmMain::CreateTableMenu()
{
    ChooseSaveFile = [this](const QString& Filter, const QString& Suffix) { return DefaultSaveFile(this, Filter, Suffix); };
    acCopyTable = NewAction("Copy table", &TfmMain::acCopyTableExecute);
    acExportTable = NewAction("Export table...", &TfmMain::acExportTableExecute);
    acVerify = NewAction("Verify", &TfmMain::acVerifyExecute);
    acVerify->setToolTip("Read the firmware of the checked modules back and compare it with the firmware file");
    mnuMBXDevices = new QMenu(this);
    mnuMBXDevices->addAction(acCopyTable);
    mnuMBXDevices->addAction(acExportTable);
    mnuMBXDevices->addSeparator();
    mnuMBXDevices->addAction(acVerify);
    vstMBXDevices->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(vstMBXDevices, &QWidget::customContextMenuRequested, this, [this](const QPoint& Pos) {
        ActionList1Update();
        mnuMBXDevices->popup(vstMBXDevices->viewport()->mapToGlobal(Pos));
    });
}

// "Plant update..." in the controller list's context menu and Ctrl+U: the plant update window, for
// the controllers the list shows (every controller that answers when the list is empty).
void TfmMain::CreateKorvoMenu()
{
    acPlantUpdate = NewAction("Plant update...", &TfmMain::acPlantUpdateExecute, QKeySequence(Qt::CTRL | Qt::Key_U));
    mnuKorvos = new QMenu(this);
    mnuKorvos->addAction(acPlantUpdate);
    vstKorvos->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(vstKorvos, &QWidget::customContextMenuRequested, this, [this](const QPoint& Pos) {
        ActionList1Update();
        mnuKorvos->popup(vstKorvos->viewport()->mapToGlobal(Pos));
    });
}

void TfmMain::acPlantUpdateExecute()
{
    if (!fmPlantUpdate) {
        fmPlantUpdate = new TfmPlantUpdate(*fSession, this);
        fPlantHistory = std::make_unique<TPlantHistory>(fHistoryStore.get(), nullptr);
        fmPlantUpdate->SetListener(fPlantHistory.get());
        connect(fmPlantUpdate, &TfmPlantUpdate::Idle, this, [this] { CloseIfAsked(); });
    }
    if (!fmPlantUpdate->Plant().Busy()) {
        std::vector<int32_t> controllers;
        for (int i = 0; i < fSession->Korvos().Count(); ++i)
            controllers.push_back(fSession->Korvos().GetItem(i)->NAD());
        fmPlantUpdate->SetControllers(controllers);
    }
    fmPlantUpdate->show();
    fmPlantUpdate->raise();
}

void TfmMain::acCopyTableExecute()
{
    QApplication::clipboard()->setText(Q(DelimitedText(ModuleTableRows(*fSession), TsvFormat)));
}

void TfmMain::acExportTableExecute()
{
    const QString path = ChooseSaveFile("CSV file (*.csv)", "csv");
    if (path.isEmpty())
        return;
    std::string error;
    if (!SaveTextFile(path.toStdString(), DelimitedText(ModuleTableRows(*fSession), CsvFormat), error))
        ShowErrorBox(this, Q(error));
}

void TfmMain::acVerifyExecute()
{
    std::vector<TVerifyResult> results;
    const TRunResult result = VerifyFirmware(*fSession, results);
    RefreshModuleRows();
    if (results.empty())
        return;
    std::string text = "Firmware compared with \"" + fSession->FirmwareFileName() + "\":";
    bool allIdentical = true;
    for (const TVerifyResult& r : results) {
        text += "\n" + VerifyResultText(r);
        allIdentical = allIdentical && r.Outcome == TVerifyOutcome::voIdentical;
    }
    ShowMessage(text, allIdentical && result == TRunResult::rrDone ? TMessageKind::mkInformation : TMessageKind::mkError);
}
