// The progress dialog shown while a long operation runs. It does not block the main window: the
// enabling rules of the main window's commands keep the running operation safe.
#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

enum class TProgressStyle { psNormal, psMarquee };

class TfmProgress : public QDialog {
    Q_OBJECT
public:
    explicit TfmProgress(QWidget* Parent = nullptr);

    // Set by the Cancel button; the running operation polls it and stops. It stays set until the
    // first ShowForm after a HideForm, so a further ShowForm of the same operation (a new stage,
    // a new caption) cannot swallow a click that the operation has not seen yet.
    bool Canceled = false;

    QLabel* Label1;
    QProgressBar* pbProgress;
    QPushButton* btnCancel;

    // Caption, text, Cancel button and bar style; bar position 0. Shows the window, centred over
    // the main window, when it is hidden; while shown it only updates these items.
    void ShowForm(const QString& ATitle, const QString& ACaption, bool CancelBtnVisible,
                  TProgressStyle ProgressStyle);
    // Hides the window and leaves it ready for the next use: Cancel visible, normal bar.
    void HideForm();

    TProgressStyle ProgressStyle() const { return fStyle; }

public slots:
    // Esc, Enter and the close box all mean the Cancel button here; the window never closes
    // itself, its caller hides it.
    void reject() override;

protected:
    void showEvent(QShowEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;

private:
    void btnCancelClick();
    void SetProgressStyle(TProgressStyle Style);

    bool fInUse = false;
    TProgressStyle fStyle = TProgressStyle::psNormal;
    int fNormalMaximum = 100;
};
