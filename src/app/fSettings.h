// The Settings dialog: O-bus password, network adapter, direct connection, the time-outs and the
// retry count, the debug logs. Made once at program start and kept; the main window's Settings
// button runs it through ExecuteSettings.
#pragma once

#include "session/SettingsApply.h"

#include <QComboBox>
#include <QDialog>

#include <string>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class TEthernetAdapterInfoList;
class TWorkflowSession;

// A drop-down list that says when its list is about to open, so that it can be refilled first.
class TDropDownCombo : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;
    void showPopup() override;
signals:
    void dropDown();
};

class TfmSettings : public QDialog {
    Q_OBJECT
public:
    explicit TfmSettings(QWidget* Parent = nullptr);

    // The main window's adapter list (not owned) and the adapter chosen here.
    TEthernetAdapterInfoList* EthAdapters = nullptr;
    std::string EthernetAdapterID;

    // Fills the controls (the adapter choice goes to EthernetAdapterID) and reads them back.
    void SetInput(const TSettingsInput& Input);
    TSettingsInput Input() const;
    // The edit of a number field.
    QLineEdit* NumberEdit(TSettingsNumber Field) const;

    QGroupBox* gbKorvo;
    QGroupBox* gbMBX;
    TDropDownCombo* cbNetworkAdapter;
    QLineEdit* edPassword;
    QLineEdit* edTimeoutKorvoScan;
    QCheckBox* cbDirect;
    QLineEdit* edTimeoutMBXDetection;
    QLineEdit* edTimeoutMBXInfo;
    QLineEdit* edNadFirmwareSendTimeout;
    QLineEdit* edMaxRetry;
    QCheckBox* cbDebugLogs;
    QCheckBox* cbFastBlocks;
    QSpinBox* seParallelSends;
    QPushButton* btnReset;
    QPushButton* btnOK;
    QPushButton* Button1;

protected:
    void showEvent(QShowEvent* Event) override;

private:
    void CreateControls();
    QLineEdit* AddNumberRow(QGroupBox* Box, int Top, const char* Label, const char* Hint);
    QLabel* AddLabel(QWidget* Parent, int Top, const char* Text);
    void FormShow();
    void RefreshAdapters();
    void btnOKClick();
    void btnResetClick();
    void cbNetworkAdapterChange(int Index);
    void cbNetworkAdapterDropDown();
    // Writes the store; true when the dialog may close with OK.
    bool WriteSettings();
};

// The Settings button: fills the dialog from what is in effect (Password is the main window's copy
// of the O-bus password), shows it modally and, when it is confirmed, applies its values (see
// ApplyDialogSettings). Nothing opens while the session is busy with a long operation. True when the
// dialog was confirmed.
bool ExecuteSettings(TfmSettings& Dialog, TWorkflowSession& Session, TEthernetAdapterInfoList& EthAdapters,
                     std::string& Password);
