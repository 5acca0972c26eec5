// The main window's commands: each runs one operation on the session and shows its outcome.
#include "fMain.h"

#include "fAbout.h"
#include "fAutofill.h"
#include "fBusTest.h"
#include "fProgress.h"
#include "fSettings.h"
#include "uElidedLabel.h"
#include "uModuleModel.h"
#include "uModuleView.h"
#include "NewNADDelegate.h"
#include "link/uKorvo.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QTreeView>

namespace {
// Converts with QString::fromStdString, which reads the bytes as UTF-8.
QString Q(const std::string& Text)
{
    return QString::fromStdString(Text);
}

// Compares the end of the path without regard to case, so "FW.HEX" matches ".hex"; the dot is part
// of Ext, so "firmwarehex" does not match.
bool HasExtension(const QString& Path, const char* Ext)
{
    return Path.endsWith(QString::fromLatin1(Ext), Qt::CaseInsensitive);
}
} // namespace

void TfmMain::acAboutExecute()
{
    fmAbout->exec();
}

void TfmMain::acCloseExecute()
{
    close();
}

// ---- controllers ----

void TfmMain::acScanKorvosExecute()
{
    // The check is a row index, and the scan clears and reorders the controller list, so the check
    // is dropped before the rows change under it.
    fKorvoModel->SetCheckedRow(-1);
    fSession->ScanKorvos(); // clears both lists, discovers, sorts ascending by NAD
    fKorvoModel->Refresh();
    UpdateSortGlyphs();
}

void TfmMain::acClearKorvosExecute()
{
    // The check is dropped first so the model never holds a checked row beyond the now empty list.
    fKorvoModel->SetCheckedRow(-1);
    fSession->ClearModules();
    fSession->Korvos().Clear();
    fKorvoModel->Refresh();
}

void TfmMain::vstKorvosClick(int Row)
{
    // The row is looked up before the bounds guard; when it holds no controller, the check still
    // moves but no controller is chosen.
    const TKorvo* k = fSession->Korvos().GetItem(Row);
    if (Row < 0 || Row >= fKorvoModel->rowCount())
        return;
    fKorvoModel->SetCheckedRow(Row);
    // Another controller than the target empties the module table (the session decides).
    if (k)
        fSession->ChooseKorvo(k->NAD(), k->IP());
}

void TfmMain::vstKorvosDblClick(int Row)
{
    if (Row < 0 || Row >= fKorvoModel->rowCount())
        return;
    // The click handling runs first so the session has chosen this controller before the module
    // scan starts.
    vstKorvosClick(Row);
    // The scan starts only when the row holds a controller and the enabling rules currently allow
    // the scan.
    if (fSession->Korvos().GetItem(Row) && acScanMBXDevices->isEnabled())
        acScanMBXDevicesExecute();
}

void TfmMain::vstKorvosHeaderClick()
{
    // The checked controller is remembered by its NAD rather than its row, because the sort moves
    // rows; -1 stands for no check.
    const int checked = fKorvoModel->CheckedRow();
    const TKorvo* k = checked >= 0 ? fSession->Korvos().GetItem(checked) : nullptr;
    const int32_t nad = k ? k->NAD() : -1;
    fSession->SortKorvos(); // also empties the module table
    fKorvoModel->Refresh();
    // The check stays with its controller; the user scans again in any case.
    int row = -1;
    // With nad at -1 the loop does not run and the check is cleared; if two controllers share a
    // NAD, the last matching row wins.
    for (int i = 0; nad >= 0 && i < fSession->Korvos().Count(); ++i)
        if (fSession->Korvos().GetItem(i)->NAD() == nad)
            row = i;
    fKorvoModel->SetCheckedRow(row);
    UpdateSortGlyphs();
}

// ---- module table ----

void TfmMain::acScanMBXDevicesExecute()
{
    // Switched off first, because processEvents below could otherwise deliver a second trigger of
    // this command while it still runs.
    acScanMBXDevices->setEnabled(false);
    // The old rows leave the screen before the detection; the new ones show as a whole.
    fSession->ClearModules();
    // Painting now and letting pending events run puts the emptied table on screen before the
    // blocking detection begins.
    vstMBXDevices->repaint();
    QCoreApplication::processEvents();
    vstMBXDevices->setUpdatesEnabled(false);
    // The destructor turns updates back on whenever the function leaves, including by an
    // exception, so the table cannot stay frozen.
    struct TResume {
        TfmMain* w;
        ~TResume() { w->vstMBXDevices->setUpdatesEnabled(true); }
    } resume{this};
    ScanMBXDevices(*fSession);
    UpdateSortGlyphs();
}

void TfmMain::acClearMBXExecute()
{
    fSession->ClearModules();
    UpdateSortGlyphs();
}

void TfmMain::vstMBXDevicesHeaderClick(int Column)
{
    // Only the sortable columns reorder the session's list; a click on any other column just
    // refreshes the glyphs and rows.
    if (Column >= mcNAD && Column <= mcStatus) {
        // The focused row is kept by device pointer and found again after the sort; a negative row
        // from RowOf clears the selection.
        const TMBXDevice* focused = RowDevice(FocusedRow());
        fSession->SortModulesBy(Column);
        SelectRow(fModuleModel->RowOf(focused));
    }
    UpdateSortGlyphs();
    RefreshModuleRows();
}

void TfmMain::MoveFocused(int Delta)
{
    const int row = FocusedRow();
    const TMBXDevice* d = RowDevice(row);
    // Nothing changes when no device is focused or the session refuses the move.
    if (!d || !fSession->MoveModule(row, row + Delta))
        return;
    SelectRow(fModuleModel->RowOf(d));
    UpdateSortGlyphs();
}

void TfmMain::acMoveMBXUpExecute()
{
    MoveFocused(-1);
}

void TfmMain::acMoveMBXDownExecute()
{
    MoveFocused(+1);
}

void TfmMain::vstMBXDevicesDragDrop(int From, int Target, bool Before)
{
    const TMBXDevice* d = RowDevice(From);
    if (!d || Target < 0 || Target == From)
        return;
    // Index the row takes once it has left its old place.
    int to = Before ? Target : Target + 1;
    if (From < to)
        --to;
    // A drop just before or after the row itself yields its own index (From 2, Target 3, Before
    // true gives 2), so no move happens.
    if (to != From)
        fSession->MoveModule(From, to);
    // Any drop counts as a manual order, so the sort column is cleared even when the row stayed
    // put.
    fSession->ModuleSort().ClearColumn();
    SelectRow(fModuleModel->RowOf(d));
    UpdateSortGlyphs();
    RefreshModuleRows();
}

void TfmMain::StartNewNADEdit()
{
    const int row = FocusedRow();
    if (row < 0)
        return;
    const QModelIndex cell = fModuleModel->index(row, mcNewNAD);
    // The editor opens only when the model flags the focused row's New NAD cell as editable.
    if (cell.flags() & Qt::ItemIsEditable)
        vstMBXDevices->edit(cell);
}

void TfmMain::acAutoFillExecute()
{
    // A canceled dialog leaves the table unchanged.
    if (fmAutofill->exec() != QDialog::Accepted)
        return;
    fSession->AutoFill(fmAutofill->FirstNAD());
    RefreshModuleRows();
    // The checkbox follows whether the checked modules now have a new NAD.
    cbSendNewNAD->setChecked(fSession->CheckedModuleHasNewNAD());
}

void TfmMain::SplitButtonClick(int Row)
{
    TMBXDevice* d = RowDevice(Row);
    // A row outside the model yields no device, and the click does nothing.
    if (!d)
        return;
    // The row shows "splitting..." meanwhile; the scan at the end empties the table and fills it again.
    SplitModule(*fSession, d);
    UpdateSortGlyphs();
}

// ---- sending ----

TSendChoices TfmMain::SendChoices() const
{
    // Brace initialisation fills TSendChoices in field order: new NAD, firmware, configuration.
    return {cbSendNewNAD->isChecked(), cbSendFirmware->isChecked(), cbSendConfiguration->isChecked()};
}

void TfmMain::acWriteNewNADsExecute()
{
    // A value being typed into the New NAD column counts.
    fNewNADDelegate->EndActiveEdit();
    // The run count before the write lets ShowRunSummary report only the runs this command began.
    const int runs = fSession->RunsBegun();
    WriteNewNADs(*fSession, SendChoices());
    RefreshModuleRows();
    ShowRunSummary(runs);
}

// ---- files ----

void TfmMain::acOpenFirmwareExecute()
{
    const QString path = ChooseOpenFile("MBX firmware (*.hex)", "hex");
    // An empty path means the dialog was canceled.
    if (path.isEmpty())
        return;
    // Another extension leaves the loaded firmware as it is.
    const bool hex = HasExtension(path, ".hex");
    fSession->OpenFirmware(path.toStdString());
    if (hex)
        cbSendFirmware->setChecked(fSession->Firmware() != nullptr);
    ShowFirmwareInfo();
}

void TfmMain::acClearFirmwareExecute()
{
    fSession->ClearFirmware();
    // With nothing loaded there is nothing to send, so the box is unchecked.
    cbSendFirmware->setChecked(false);
    ShowFirmwareInfo();
}

void TfmMain::acOpenConfigurationExecute()
{
    const QString path = ChooseOpenFile("MBX configuration (*.ini)", "ini");
    if (path.isEmpty())
        return;
    const bool ini = HasExtension(path, ".ini");
    fSession->OpenConfiguration(path.toStdString());
    if (ini)
        cbSendConfiguration->setChecked(fSession->Configuration() != nullptr);
    ShowConfigurationInfo();
}

void TfmMain::acClearConfigExecute()
{
    fSession->ClearConfiguration();
    cbSendConfiguration->setChecked(false);
    ShowConfigurationInfo();
    RefreshModuleRows();
}

void TfmMain::ShowFirmwareInfo()
{
    const bool loaded = fSession->Firmware() != nullptr;
    // Without firmware, every label is blanked; the elided label keeps the full path, and the
    // tooltip shows it whole.
    const QString path = loaded ? Q(fSession->FirmwareFileName()) : QString();
    lblFirmwareName->SetFullText(path);
    lblFirmwareName->setToolTip(path);
    lblCardID->setText(loaded ? Q(fSession->FirmwareCardName()) : QString());
    lblVersion->setText(loaded ? Q(fSession->FirmwareVersionText()) : QString());
}

void TfmMain::ShowConfigurationInfo()
{
    const bool loaded = fSession->Configuration() != nullptr;
    const QString path = loaded ? Q(fSession->ConfigurationFileName()) : QString();
    lblConfigName->SetFullText(path);
    lblConfigName->setToolTip(path);
    lblConfigSize->setText(loaded ? Q(fSession->ConfigurationSizeText()) : QString());
}

void TfmMain::acReadFirmwareExecute()
{
    const QString folder = ChooseFolder(Q(wftext::FolderPromptFirmware));
    if (folder.isEmpty())
        return;
    // The same count-before-run pattern as the write, so the summary covers only this read.
    const int runs = fSession->RunsBegun();
    ReadFirmware(*fSession, folder.toStdString());
    ShowRunSummary(runs);
}

void TfmMain::acReadConfigurationExecute()
{
    const QString folder = ChooseFolder(Q(wftext::FolderPromptConfiguration));
    if (folder.isEmpty())
        return;
    const int runs = fSession->RunsBegun();
    ReadConfiguration(*fSession, folder.toStdString());
    ShowRunSummary(runs);
}

// ---- other windows ----

void TfmMain::acBusTestExecute()
{
    // The measurement borrows the checked rows; the table is whole again afterwards.
    ExecuteBusTest(this, *fSession);
    RefreshModuleRows();
}

void TfmMain::btnSettingsClick()
{
    ExecuteSettings(*fmSettings, *fSession, *EthAdapters, fPassword);
}
