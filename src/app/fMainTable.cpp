// The main window's side of the session: the module table kept in step with the session, the
// enabling rules applied, and the progress, messages and warnings the session asks for.
#include "fMain.h"

#include "fMBXScanProgress.h"
#include "fProgress.h"
#include "fWarning.h"
#include "uAppCommon.h"
#include "uModuleModel.h"
#include "uModuleView.h"
#include "presentation/TableRules.h"

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeView>

namespace {
QString Q(const std::string& Text)
{
    return QString::fromStdString(Text);
}

void SetEnabled(QAction* Action, bool Value)
{
    // The setter is called only when the state differs.
    if (Action->isEnabled() != Value)
        Action->setEnabled(Value);
}

// A command's hint: its own, or while another run holds the controller, what runs there. The
// command's own hint is kept aside the first time.
template <class T> void SetInUseHint(T* Target, const QString& InUse)
{
    static const char* const Own = "korvoOwnHint";
    // The first call stores the current tooltip under the property; later calls with an empty
    // InUse restore it. Example: own hint "Scan", InUse "Bus test" shows "Bus test", and the next
    // empty call shows "Scan" again.
    if (!Target->property(Own).isValid())
        Target->setProperty(Own, Target->toolTip());
    const QString hint = InUse.isEmpty() ? Target->property(Own).toString() : InUse;
    if (Target->toolTip() != hint)
        Target->setToolTip(hint);
}
} // namespace

// ---- rows ----

TMBXDevice* TfmMain::RowDevice(int Row) const
{
    return fModuleModel->Device(Row);
}

QPushButton* TfmMain::SplitButton(int Row) const
{
    // Returns null for -1, for rows past the end, and before any buttons are built.
    return Row >= 0 && Row < int(fSplitButtons.size()) ? fSplitButtons[size_t(Row)] : nullptr;
}

int TfmMain::FocusedRow() const
{
    const QModelIndex i = vstMBXDevices->currentIndex();
    // -1 when the view has no current index.
    return i.isValid() ? i.row() : -1;
}

void TfmMain::SelectRow(int Row)
{
    if (Row < 0) {
        vstMBXDevices->selectionModel()->clear();
        return;
    }
    // Column 0 becomes current, and the whole row is selected in place of any earlier selection.
    vstMBXDevices->selectionModel()->setCurrentIndex(fModuleModel->index(Row, 0),
                                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void TfmMain::RebuildSplitButtons()
{
    // The model was reset, which removed the old row widgets with it.
    fSplitButtons.assign(size_t(fModuleModel->rowCount()), nullptr);
    // The first row's height is used; when the view reports none, 17 pixels is the fallback.
    const int height = vstMBXDevices->sizeHintForRow(0) > 0 ? vstMBXDevices->sizeHintForRow(0) : 17;
    for (int row = 0; row < fModuleModel->rowCount(); ++row) {
        // The button sits in a plain holder at a fixed 50-pixel width so it does not stretch to
        // the cell; the view takes ownership of the holder.
        auto* holder = new QWidget;
        auto* b = new QPushButton("Split", holder);
        b->setGeometry(0, 0, 50, height);
        b->setToolTip(Q(wftext::SplitHint));
        const TMBXDevice* d = RowDevice(row);
        // The lambda keeps the device, not the row, and looks up its current row when clicked, so
        // after a sort or a drag the right module is split.
        connect(b, &QPushButton::clicked, this, [this, d] { Run([&] { SplitButtonClick(fModuleModel->RowOf(d)); }); });
        vstMBXDevices->setIndexWidget(fModuleModel->index(row, mcSplit), holder);
        fSplitButtons[size_t(row)] = b;
    }
}

void TfmMain::UpdateSplitButtons()
{
    // The in-use text is fetched only when there are buttons to label.
    const QString inUse = fSplitButtons.empty() ? QString() : Q(fSession->KorvoInUse());
    for (int row = 0; row < int(fSplitButtons.size()); ++row) {
        QPushButton* b = fSplitButtons[size_t(row)];
        const TMBXDevice* d = RowDevice(row);
        if (!b)
            continue;
        // The button shows only for duplicate modules, and is enabled as SplitEnabled decides.
        const bool visible = d && d->Duplicate();
        if (b->isVisible() != visible)
            b->setVisible(visible);
        const bool enabled = d && SplitEnabled(*fSession, *d);
        if (b->isEnabled() != enabled)
            b->setEnabled(enabled);
        SetInUseHint(b, inUse);
    }
}

void TfmMain::RefreshModuleRows()
{
    // Buttons are rebuilt only when Refresh reports a model reset, which removed the old ones.
    if (fModuleModel->Refresh())
        RebuildSplitButtons();
    UpdateSplitButtons();
}

void TfmMain::UpdateHeaderCheck()
{
    // The header box is ticked when at least one module is checked.
    vstMBXDevices->CheckHeader()->SetChecked(fSession->CheckedCount() > 0);
    RefreshModuleRows();
}

void TfmMain::UpdateSortGlyphs()
{
    // The glyph shows the direction of the next sort.
    const TSortState& m = fSession->ModuleSort();
    vstMBXDevices->header()->setSortIndicator(m.Column(), m.Ascending() ? Qt::AscendingOrder : Qt::DescendingOrder);
    const TSortState& k = fSession->KorvoSort();
    vstKorvos->header()->setSortIndicator(k.Column(), k.Ascending() ? Qt::AscendingOrder : Qt::DescendingOrder);
}

// ---- enabling rules ----

void TfmMain::ActionList1Update()
{
    // fInUpdate stops re-entry while an update runs; without a session there is nothing to
    // evaluate.
    if (fInUpdate || !fSession)
        return;
    fInUpdate = true;
    TActionInput in;
    const TMBXDevice* focused = RowDevice(FocusedRow());
    // A focused row counts only when it holds a device; otherwise -1 is reported.
    in.FocusedRow = focused ? FocusedRow() : -1;
    const int k = fKorvoModel->CheckedRow();
    in.KorvoRows = fKorvoModel->rowCount();
    // A chosen controller needs a checked row that also holds a controller.
    in.KorvoChosen = k >= 0 && fSession->Korvos().GetItem(k) != nullptr;
    in.SendNewNADChecked = cbSendNewNAD->isChecked();
    const TActionStates s = ActionStates(*fSession, in);
    // The rules may force the send-NAD box off; it is unticked only if it is ticked.
    if (s.UncheckSendNewNAD && cbSendNewNAD->isChecked())
        cbSendNewNAD->setChecked(false);
    SetEnabled(acScanKorvos, s.ScanKorvos);
    SetEnabled(acClearKorvos, s.ClearKorvos);
    SetEnabled(acScanMBXDevices, s.ScanMBXDevices);
    SetEnabled(acClearMBX, s.ClearMBX);
    SetEnabled(acMoveMBXUp, s.MoveMBXUp);
    SetEnabled(acMoveMBXDown, s.MoveMBXDown);
    SetEnabled(acAutoFill, s.AutoFill);
    SetEnabled(acWriteNewNADs, s.WriteNewNADs);
    SetEnabled(acOpenFirmware, s.OpenFirmware);
    SetEnabled(acClearFirmware, s.ClearFirmware);
    SetEnabled(acOpenConfiguration, s.OpenConfiguration);
    SetEnabled(acClearConfig, s.ClearConfig);
    SetEnabled(acReadFirmware, s.ReadFirmware);
    SetEnabled(acReadConfiguration, s.ReadConfiguration);
    SetEnabled(acBusTest, s.BusTest);
    SetEnabled(acAbout, s.About);
    SetEnabled(acClose, s.Close);
    SetEnabled(acCopyTable, s.CopyTable);
    // Export follows the copy rule.
    SetEnabled(acExportTable, s.CopyTable);
    SetEnabled(acVerify, s.Verify);
    // Plant update, the settings button and the controller list are all off while the session is
    // busy.
    SetEnabled(acPlantUpdate, !s.Busy);
    if (cbSendNewNAD->isEnabled() != s.SendNewNAD)
        cbSendNewNAD->setEnabled(s.SendNewNAD);
    if (cbSendFirmware->isEnabled() != s.SendFirmware)
        cbSendFirmware->setEnabled(s.SendFirmware);
    if (cbSendConfiguration->isEnabled() != s.SendConfiguration)
        cbSendConfiguration->setEnabled(s.SendConfiguration);
    if (btnSettings->isEnabled() != !s.Busy)
        btnSettings->setEnabled(!s.Busy);
    fModuleModel->SetEditingAllowed(s.EditNewNAD);
    vstKorvos->setEnabled(!s.Busy);
    // The commands that would talk to the controller say why they are off.
    const QString inUse = Q(s.InUse);
    // Both the actions and their buttons get the in-use hint, or their own hint back.
    for (QAction* a : {acScanMBXDevices, acWriteNewNADs, acReadFirmware, acReadConfiguration, acBusTest, acVerify})
        SetInUseHint(a, inUse);
    for (QPushButton* b : {btnScanMBX, btnWrite, btnReadFirmware, btnReadConfiguration, btnBusQuality})
        SetInUseHint(b, inUse);
    UpdateSplitButtons();
    fInUpdate = false;
}

// ---- what the session asks of its user ----

void TfmMain::ProgressShow(const std::string& Title, const std::string& Text, bool CancelVisible, bool Marquee)
{
    fmProgress->ShowForm(Q(Title), Q(Text), CancelVisible, Marquee ? TProgressStyle::psMarquee : TProgressStyle::psNormal);
    ActionList1Update();
}

void TfmMain::Progress(uint32_t Pos, uint32_t Max, bool& Cancel)
{
    QProgressBar* bar = fmProgress->pbProgress;
    if (bar->minimum() != 0 || bar->maximum() != 0) { // a marquee bar keeps running
        // A maximum of 0 means done; the bar would otherwise turn into a busy indicator.
        const int max = Max > 0 ? int(std::min<uint32_t>(Max, INT32_MAX)) : 1;
        bar->setMaximum(max);
        bar->setValue(Max > 0 ? int(std::min<uint32_t>(Pos, uint32_t(max))) : 1);
    }
    // Cancel is only ever set here, never reset, so a cancel already requested by the caller
    // stands.
    if (fmProgress->Canceled)
        Cancel = true;
}

void TfmMain::ProgressHide()
{
    fmProgress->HideForm();
}

void TfmMain::RowStatusChanged(const TMBXDevice& Device)
{
    const int row = fModuleModel->RowOf(&Device);
    // A known row repaints all of its columns; an unknown device triggers a full refresh.
    if (row >= 0)
        emit fModuleModel->dataChanged(fModuleModel->index(row, 0),
                                       fModuleModel->index(row, TModuleTableModel::ColumnCount - 1));
    else
        RefreshModuleRows();
}

void TfmMain::ModulesChanged()
{
    const TMBXDevice* focused = RowDevice(FocusedRow());
    const bool rebuilt = fModuleModel->Refresh();
    // Focus is restored by device only after a rebuild, since a plain refresh keeps the selection.
    if (rebuilt) {
        RebuildSplitButtons();
        SelectRow(fModuleModel->RowOf(focused));
    }
    UpdateSplitButtons();
    vstMBXDevices->CheckHeader()->SetChecked(fSession->CheckedCount() > 0);
    UpdateSortGlyphs();
}

bool TfmMain::ConfirmWarning(const std::string& Text)
{
    // Only a dialog result of 1 confirms.
    return ShowWarningDlg(Q(Text)) == 1;
}

void TfmMain::ShowMessage(const std::string& Text, TMessageKind Kind)
{
    // Errors go to the error box; every other kind shows an information box under the application
    // title.
    if (Kind == TMessageKind::mkError)
        ShowErrorBox(this, Q(Text));
    else
        QMessageBox::information(this, QString::fromUtf8(AppTitle), Q(Text));
}

bool TfmMain::DetectionWait(TMBXCommunicator& Comm, int32_t TotalWaitMs)
{
    TfmMBXScanProgress dlg(this);
    dlg.TotalWaitTime = TotalWaitMs;
    dlg.MBXComm = &Comm;
    // True only when the dialog was accepted and not canceled.
    return dlg.exec() == QDialog::Accepted && !dlg.Canceled;
}

void TfmMain::WaitCursor(bool On)
{
    if (On) {
        // The calls nest: On, On, Off keeps the wait cursor, and a second Off restores it; an Off
        // at depth 0 is ignored.
        if (fCursorDepth++ == 0)
            QApplication::setOverrideCursor(Qt::WaitCursor);
    } else if (fCursorDepth > 0 && --fCursorDepth == 0) {
        QApplication::restoreOverrideCursor();
    }
}
