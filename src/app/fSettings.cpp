/*
 * The settings dialog: a fixed-size form whose controls are placed by pixel in a Korvo box, an MBX
 * box and a row of send options. SetInput fills it from a TSettingsInput and Input reads it back,
 * the numbers still as text. At OK, WriteSettings checks the ranges and stores the values;
 * ExecuteSettings opens the dialog and, once it is accepted, applies the values to the session.
 * The adapter list is filled again at each showing and each drop-down, its selection following
 * EthernetAdapterID.
 */
#include "fSettings.h"

#include "uAdapterCombo.h"
#include "uAppCommon.h"

#include "link/uCommSettings.h"
#include "link/uEthernetUtils.h"
#include "operations/Operations.h"
#include "session/WorkflowSession.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QShowEvent>

namespace {

constexpr QSize ClientSize(400, 380);
constexpr int LabelLeft = 12;
constexpr int FieldLeft = 150;
constexpr int FieldWidth = 222;
constexpr int NumberWidth = 80;
constexpr int RowHeight = 21;
// Row tops within a group box, 28 pixels apart.
constexpr int RowTops[] = {20, 48, 76, 104};

QString Q(const char* Text)
{
    return QString::fromUtf8(Text);
}

QString Q(const std::string& Text)
{
    return QString::fromStdString(Text);
}

} // namespace

// dropDown comes before the popup opens, so the list can be refilled before the user sees it.
void TDropDownCombo::showPopup()
{
    emit dropDown();
    QComboBox::showPopup();
}

TfmSettings::TfmSettings(QWidget* Parent) : QDialog(Parent)
{
    setObjectName(QStringLiteral("fmSettings"));
    setWindowTitle(QStringLiteral("Settings"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(ClientSize);
    // The layout is made for the program's 11-pixel dialog font.
    QFont f = font();
    f.setPixelSize(11);
    setFont(f);
    CreateControls();
}

QLabel* TfmSettings::AddLabel(QWidget* Parent, int Top, const char* Text)
{
    auto* label = new QLabel(Q(Text), Parent);
    // A label ends 4 pixels before the field column: 150 - 12 - 4 = 134 pixels wide.
    label->setGeometry(LabelLeft, Top, FieldLeft - LabelLeft - 4, RowHeight);
    return label;
}

QLineEdit* TfmSettings::AddNumberRow(QGroupBox* Box, int Top, const char* Label, const char* Hint)
{
    QLabel* label = AddLabel(Box, Top, Label);
    auto* edit = new QLineEdit(Box);
    edit->setGeometry(FieldLeft, Top, NumberWidth, RowHeight);
    edit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Digits only while typing; an empty field is still possible and is refused at OK.
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    edit->setToolTip(Q(Hint));
    label->setBuddy(edit);
    return edit;
}

void TfmSettings::CreateControls()
{
    gbKorvo = new QGroupBox(QStringLiteral("Korvo"), this);
    gbKorvo->setGeometry(8, 8, 384, 134);
    QLabel* adapterLabel = AddLabel(gbKorvo, RowTops[0], "Network adapter:");
    cbNetworkAdapter = new TDropDownCombo(gbKorvo);
    cbNetworkAdapter->setObjectName(QStringLiteral("cbNetworkAdapter"));
    cbNetworkAdapter->setGeometry(FieldLeft, RowTops[0], FieldWidth, RowHeight + 1);
    cbNetworkAdapter->setToolTip(QStringLiteral("Netrork interface"));
    // No entry is selected while the default adapter (or one no longer present) is in use.
    cbNetworkAdapter->setPlaceholderText(QStringLiteral("(default adapter)"));
    adapterLabel->setBuddy(cbNetworkAdapter);
    QLabel* passwordLabel = AddLabel(gbKorvo, RowTops[1], "O-bus password:");
    edPassword = new QLineEdit(gbKorvo);
    edPassword->setObjectName(QStringLiteral("edPassword"));
    edPassword->setGeometry(FieldLeft, RowTops[1], FieldWidth, RowHeight);
    edPassword->setEchoMode(QLineEdit::Password);
    edPassword->setToolTip(QStringLiteral("OBus password for accessing protected Korvo controllers"));
    passwordLabel->setBuddy(edPassword);
    edTimeoutKorvoScan = AddNumberRow(gbKorvo, RowTops[2], "Detection timeout [ms]:", "Korvo scan timeout");
    cbDirect = new QCheckBox(QStringLiteral("Direct connection"), gbKorvo);
    cbDirect->setGeometry(FieldLeft, RowTops[3], FieldWidth, RowHeight);
    cbDirect->setToolTip(QStringLiteral("Direct cable connection between Korvo controller and computer"));

    gbMBX = new QGroupBox(QStringLiteral("MBX"), this);
    gbMBX->setGeometry(8, 150, 384, 134);
    edTimeoutMBXDetection = AddNumberRow(gbMBX, RowTops[0], "Detection timeout [ms]:", "MBX scan timeout");
    edTimeoutMBXInfo = AddNumberRow(gbMBX, RowTops[1], "Info fetch timeout [ms]:", "MBX information fetch timeout");
    edNadFirmwareSendTimeout = AddNumberRow(gbMBX, RowTops[2], "Send timeout [ms]:", "MBX send timeout");
    edMaxRetry = AddNumberRow(gbMBX, RowTops[3], "Send retry:", "MBX send retry");

    cbDebugLogs = new QCheckBox(QStringLiteral("Create debug logs"), this);
    cbDebugLogs->setGeometry(16, 292, 200, RowHeight);
    cbDebugLogs->setToolTip(QStringLiteral("Log communication"));
    // Beside the designed controls: off keeps the modules' pacing, one frame per exchange.
    cbFastBlocks = new QCheckBox(QStringLiteral("Fast block transfer"), this);
    cbFastBlocks->setGeometry(200, 292, 192, RowHeight);
    cbFastBlocks->setToolTip(QStringLiteral(
        "Send a block's frames in one exchange (only for boot loaders that take back-to-back frames)"));

    // How many modules a send run writes at once; the module bus decides the most.
    auto* parallelLabel = new QLabel(QStringLiteral("Send to up to"), this);
    parallelLabel->setGeometry(16, 318, 90, RowHeight);
    seParallelSends = new QSpinBox(this);
    seParallelSends->setGeometry(106, 318, 56, RowHeight);
    // The spin box refuses any count below 1 or above MaxParallelSendsLimit.
    seParallelSends->setRange(1, MaxParallelSendsLimit);
    seParallelSends->setToolTip(QStringLiteral(
        "1 writes the modules one after the other; more writes several at once, each exactly as alone"));
    parallelLabel->setBuddy(seParallelSends);
    auto* parallelTail = new QLabel(QStringLiteral("modules at once"), this);
    parallelTail->setGeometry(168, 318, 200, RowHeight);

    btnReset = new QPushButton(QStringLiteral("Default"), this);
    btnReset->setGeometry(8, 347, 75, 25);
    btnReset->setToolTip(QStringLiteral("Reset to default values"));
    // Default and Cancel never take Enter; it stays with OK.
    btnReset->setAutoDefault(false);
    btnOK = new QPushButton(QStringLiteral("&OK"), this);
    btnOK->setGeometry(236, 347, 75, 25);
    btnOK->setDefault(true);
    Button1 = new QPushButton(QStringLiteral("&Cancel"), this);
    Button1->setGeometry(317, 347, 75, 25);
    Button1->setAutoDefault(false);

    connect(btnOK, &QPushButton::clicked, this, [this] { RunGuarded(this, [this] { btnOKClick(); }); });
    connect(Button1, &QPushButton::clicked, this, &QDialog::reject); // Esc does the same
    connect(btnReset, &QPushButton::clicked, this, [this] { RunGuarded(this, [this] { btnResetClick(); }); });
    connect(cbNetworkAdapter, &QComboBox::activated, this,
            [this](int Index) { RunGuarded(this, [this, Index] { cbNetworkAdapterChange(Index); }); });
    connect(cbNetworkAdapter, &TDropDownCombo::dropDown, this,
            [this] { RunGuarded(this, [this] { cbNetworkAdapterDropDown(); }); });

    // Tab moves through the controls top to bottom, the buttons last.
    setTabOrder(cbNetworkAdapter, edPassword);
    setTabOrder(edPassword, edTimeoutKorvoScan);
    setTabOrder(edTimeoutKorvoScan, cbDirect);
    setTabOrder(cbDirect, edTimeoutMBXDetection);
    setTabOrder(edTimeoutMBXDetection, edTimeoutMBXInfo);
    setTabOrder(edTimeoutMBXInfo, edNadFirmwareSendTimeout);
    setTabOrder(edNadFirmwareSendTimeout, edMaxRetry);
    setTabOrder(edMaxRetry, cbDebugLogs);
    setTabOrder(cbDebugLogs, cbFastBlocks);
    setTabOrder(cbFastBlocks, seParallelSends);
    setTabOrder(seParallelSends, btnReset);
    setTabOrder(btnReset, btnOK);
    setTabOrder(btnOK, Button1);
}

QLineEdit* TfmSettings::NumberEdit(TSettingsNumber Field) const
{
    // snTimeoutMBXSend, and any value not listed, lead to the send timeout field.
    switch (Field) {
    case TSettingsNumber::snTimeoutKorvoScan:
        return edTimeoutKorvoScan;
    case TSettingsNumber::snTimeoutMBXDetection:
        return edTimeoutMBXDetection;
    case TSettingsNumber::snTimeoutMBXInfo:
        return edTimeoutMBXInfo;
    case TSettingsNumber::snMaxRetryMBX:
        return edMaxRetry;
    case TSettingsNumber::snTimeoutMBXSend:
        break;
    }
    return edNadFirmwareSendTimeout;
}

void TfmSettings::SetInput(const TSettingsInput& In)
{
    // Only the ID is kept here; the combo's selection follows it when RefreshAdapters runs at the
    // showing.
    EthernetAdapterID = In.EthernetAdapterID;
    cbDirect->setChecked(In.DirectConnection);
    cbDebugLogs->setChecked(In.CreateDebugLogs);
    cbFastBlocks->setChecked(In.FastBlockTransfer);
    seParallelSends->setValue(In.ParallelSends);
    edPassword->setText(Q(In.Password));
    // Expects the number fields to be numbered 0 to SettingsNumberCount - 1.
    for (int i = 0; i < SettingsNumberCount; ++i)
        NumberEdit(TSettingsNumber(i))->setText(Q(SettingsNumberText(In, TSettingsNumber(i))));
}

TSettingsInput TfmSettings::Input() const
{
    TSettingsInput in;
    in.DirectConnection = cbDirect->isChecked();
    in.CreateDebugLogs = cbDebugLogs->isChecked();
    in.FastBlockTransfer = cbFastBlocks->isChecked();
    in.ParallelSends = seParallelSends->value();
    in.Password = edPassword->text().toStdString();
    in.EthernetAdapterID = EthernetAdapterID;
    // Numbers stay text here; their ranges and format are checked in WriteSettings.
    in.TimeoutKorvoScan = edTimeoutKorvoScan->text().toStdString();
    in.TimeoutMBXDetection = edTimeoutMBXDetection->text().toStdString();
    in.TimeoutMBXInfo = edTimeoutMBXInfo->text().toStdString();
    in.MaxRetryMBX = edMaxRetry->text().toStdString();
    in.TimeoutMBXSend = edNadFirmwareSendTimeout->text().toStdString();
    return in;
}

void TfmSettings::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    // Only a show from the program (show or exec) refreshes the list, not one from the window
    // system.
    if (!Event->spontaneous())
        RunGuarded(this, [this] { FormShow(); });
}

void TfmSettings::FormShow()
{
    CenterOnMainForm(*this);
    RefreshAdapters();
}

void TfmSettings::cbNetworkAdapterDropDown()
{
    RefreshAdapters();
}

// The adapters present now, the selection following EthernetAdapterID (none when it is not among them).
void TfmSettings::RefreshAdapters()
{
    // Without an adapter list, set by ExecuteSettings, the combo stays as it is.
    if (!EthAdapters)
        return;
    // Refilling the combo emits none of its signals.
    const QSignalBlocker quiet(cbNetworkAdapter);
    cbNetworkAdapter->clear();
    EthAdapters->Refresh();
    WriteAdaptersToCombo(*EthAdapters, cbNetworkAdapter);
    // An ID not among the adapters leaves no entry selected, so the placeholder shows.
    cbNetworkAdapter->setCurrentIndex(EthAdapters->IndexOf(EthernetAdapterID));
    cbNetworkAdapter->setToolTip(cbNetworkAdapter->currentText());
}

void TfmSettings::cbNetworkAdapterChange(int Index)
{
    cbNetworkAdapter->setToolTip(cbNetworkAdapter->currentText());
    // An index out of range clears the ID, which means the default adapter.
    if (EthAdapters && Index >= 0 && Index < EthAdapters->Count())
        EthernetAdapterID = EthAdapters->GetItem(Index)->ID();
    else
        EthernetAdapterID.clear();
}

void TfmSettings::btnResetClick()
{
    // Only the fields change; nothing is stored until OK, and the adapter choice stays.
    edTimeoutKorvoScan->setText(QString::number(DefaultTimeoutKorvoScan));
    edTimeoutMBXDetection->setText(QString::number(DefaultTimeoutMBXDetection));
    edTimeoutMBXInfo->setText(QString::number(DefaultTimeoutMBXInfo));
    edNadFirmwareSendTimeout->setText(QString::number(DefaultTimeoutMBXSend));
    edMaxRetry->setText(QString::number(DefaultMaxRetryMBX));
    cbDirect->setChecked(false);
    cbDebugLogs->setChecked(false);
    cbFastBlocks->setChecked(false);
    seParallelSends->setValue(1);
    edPassword->clear();
}

void TfmSettings::btnOKClick()
{
    if (WriteSettings())
        accept();
}

bool TfmSettings::WriteSettings()
{
    const TSettingsInput in = Input();
    // The first field out of range gets the focus with its text selected, and the dialog stays
    // open.
    if (const auto refusal = FindOutOfRange(in)) {
        ShowErrorBox(this, Q(refusal->Message));
        QLineEdit* edit = NumberEdit(refusal->Field);
        edit->setFocus();
        edit->selectAll();
        return false;
    }
    TSettingsStore store;
    std::string error;
    // Valid ranges go to the settings store; the result decides whether the dialog closes.
    switch (WriteDialogSettings(store, in, error)) {
    case TSettingsWrite::swDone:
        return true;
    case TSettingsWrite::swNotANumber:
        // The values before the field are stored; the dialog still closes with OK and the apply
        // stops at the same field, so the later numbers keep what they were, stored and in effect.
        ShowErrorBox(this, Q(error));
        return true;
    case TSettingsWrite::swPasswordNotStored:
        break;
    }
    // A password that could not be stored keeps the dialog open with its error.
    ShowErrorBox(this, Q(error));
    return false;
}

bool ExecuteSettings(TfmSettings& Dialog, TWorkflowSession& Session, TEthernetAdapterInfoList& EthAdapters,
                     std::string& Password)
{
    if (Session.Busy())
        return false; // re-opening the communicator would pull the socket from under a transfer
    // The list must be set before exec, since the showing refreshes the combo from it.
    Dialog.EthAdapters = &EthAdapters;
    Dialog.SetInput(SettingsInputFrom(CurrentSettings(Session, Password)));
    // Cancel or Escape applies nothing and returns false.
    if (Dialog.exec() != QDialog::Accepted)
        return false;
    std::string error;
    ApplyDialogSettings(Session, Password, Dialog.Input(), error); // a failed field was reported at OK
    return true;
}
