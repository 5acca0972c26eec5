// The small dialogs driven as a user drives them: the progress dialog's Cancel and its reuse, the
// scan wait closing by itself, the risk confirmation's results, the autofill dialog's rule and
// memory, the About box's addresses.
#include "AppDriver.h"
#include "fAbout.h"
#include "fAutofill.h"
#include "fMBXScanProgress.h"
#include "fProgress.h"
#include "fWarning.h"
#include "modulebus/uMBXComm.h"
#include "modules/uMBXHelper.h"
#include "platform/Platform.h"
#include "uAppCommon.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <functional>

namespace {

// Runs Steps on the modal dialog once its own loop has shown it.
template <typename TDialog>
void WhenShown(const std::function<void(TDialog&)>& Steps)
{
    // A zero-delay timer fires only once control reaches an event loop, which for a modal exec()
    // is the dialog's own loop, so the steps run after the dialog is up.
    QTimer::singleShot(0, [Steps] {
        auto* dialog = qobject_cast<TDialog*>(QApplication::activeModalWidget());
        // A failing check returns from this lambda only, so the test function is still waiting in
        // exec() while the dialog stays open.
        QVERIFY2(dialog, "the dialog is not the active modal window");
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        Steps(*dialog);
    });
}

// Expected top-left corner of Form when it is centred over Main, worked out per axis on frame
// geometry through the application's own CenteredCoordinate.
QPoint CentredOver(const QWidget& Main, const QWidget& Form)
{
    const QRect m = Main.frameGeometry();
    const QRect f = Form.frameGeometry();
    return {CenteredCoordinate(m.left(), m.width(), f.width()), CenteredCoordinate(m.top(), m.height(), f.height())};
}

} // namespace

// Each slot drives one dialog with real mouse and key events; fMain stays shown throughout as the
// parent every centring check measures against.
class TestAppDialogs : public QObject {
    Q_OBJECT
    QWidget fMain;
    // A step that goes wrong inside a dialog's own loop ends the test instead of leaving it hanging.
    apptest::TModalFailSafe fFailSafe;

private slots:
    void initTestCase()
    {
        fMain.setGeometry(120, 80, 941, 602);
        fMain.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fMain));
        // Registers fMain with the application code, so the dialogs built below centre over it.
        SetMainForm(&fMain);
    }

    // ---- progress dialog ----

    void progressWithoutCancelThenHideRestoresIt()
    {
        TfmProgress form(&fMain);
        // The third argument false asks for no Cancel button.
        form.ShowForm("Scanning", "Scanning Korvo controllers...", false, TProgressStyle::psNormal);
        QVERIFY(form.isVisible());
        // The form is shown modeless, so no modal widget is active and the caller keeps running
        // while it is up.
        QVERIFY(!form.isModal());
        QVERIFY(!QApplication::activeModalWidget());
        QCOMPARE(form.windowTitle(), QString("Scanning"));
        QCOMPARE(form.Label1->text(), QString("Scanning Korvo controllers..."));
        QVERIFY(!form.btnCancel->isVisible());
        QCOMPARE(form.size(), QSize(354, 127));
        // A minimum size equal to the maximum means the user cannot resize the form.
        QCOMPARE(form.minimumSize(), form.maximumSize());
        QCOMPARE(form.pos(), CentredOver(fMain, form));

        // Esc with no Cancel button offers no cancel.
        QTest::keyClick(&form, Qt::Key_Escape);
        QVERIFY(!form.Canceled);
        QVERIFY(form.isVisible());

        form.HideForm();
        QVERIFY(!form.isVisible());
        // isVisibleTo checks the button's own hidden flag while the form is hidden: after
        // HideForm, the Cancel button is ready again for the next use.
        QVERIFY(form.btnCancel->isVisibleTo(&form));
        form.ShowForm("Scanning MBX devices", "Reading card info...", true, TProgressStyle::psNormal);
        QVERIFY(form.btnCancel->isVisible());
    }

    void progressCancelIsKeptUntilTheNextUse_data()
    {
        QTest::addColumn<bool>("byKey");
        QTest::newRow("Cancel button") << false;
        QTest::newRow("Esc") << true;
    }
    void progressCancelIsKeptUntilTheNextUse()
    {
        QFETCH(bool, byKey);
        TfmProgress form(&fMain);
        form.ShowForm("Writing", "Sending firmware...", true, TProgressStyle::psNormal);
        form.pbProgress->setMaximum(400);
        form.pbProgress->setValue(120);
        // Both ways of cancelling must set the same flag.
        if (byKey)
            QTest::keyClick(&form, Qt::Key_Escape);
        else
            QTest::mouseClick(form.btnCancel, Qt::LeftButton);
        QVERIFY(form.Canceled);
        QVERIFY(form.isVisible()); // the caller hides it, never the dialog itself

        // The operation moves on to its next stage before it has polled the flag.
        form.ShowForm("Writing", "Sending configuration...", true, TProgressStyle::psNormal);
        // Showing again without HideForm keeps Canceled set, so a caller that polls late still
        // sees it; only the label and the progress value change.
        QVERIFY(form.Canceled);
        QCOMPARE(form.Label1->text(), QString("Sending configuration..."));
        QCOMPARE(form.pbProgress->value(), 0);

        // HideForm followed by ShowForm starts a fresh use with Canceled cleared.
        form.HideForm();
        form.ShowForm("Reading", "Reading firmware...", true, TProgressStyle::psNormal);
        QVERIFY(!form.Canceled);
    }

    void progressMarqueeEndsWithHideForm()
    {
        TfmProgress form(&fMain);
        form.pbProgress->setMaximum(250);
        form.ShowForm("Waiting", "Waiting for the firmware to start...", false, TProgressStyle::psMarquee);
        // A maximum of 0 makes QProgressBar draw a busy bar; HideForm must bring back the 250 set
        // before the marquee.
        QCOMPARE(form.pbProgress->maximum(), 0); // the running bar
        form.HideForm();
        QCOMPARE(form.ProgressStyle(), TProgressStyle::psNormal);
        QCOMPARE(form.pbProgress->maximum(), 250);
        // With the range still at 0..0 the value would be clamped, so reading back 125 shows the
        // range really came back.
        form.pbProgress->setValue(125);
        QCOMPARE(form.pbProgress->value(), 125);
    }

    // ---- module scan wait ----

    void scanBarPosition_data()
    {
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("expected");
        QTest::newRow("start") << qint64(0) << 2500 << 0;
        QTest::newRow("half") << qint64(1250) << 2500 << 50;
        // The percentage rounds halves to the even whole number: 0.5 goes to 0, 1.5 goes to 2 and
        // 2.5 goes to 2.
        QTest::newRow("0.5 % down") << qint64(5) << 1000 << 0;
        QTest::newRow("1.5 % up") << qint64(15) << 1000 << 2;
        QTest::newRow("2.5 % down") << qint64(25) << 1000 << 2;
        QTest::newRow("end") << qint64(2500) << 2500 << 100;
        // A tick late past the end and a zero total both give 100; an elapsed time below zero
        // gives 0.
        QTest::newRow("late tick") << qint64(2600) << 2500 << 100;
        QTest::newRow("nothing to wait") << qint64(0) << 0 << 100;
        QTest::newRow("clock before start") << qint64(-40) << 2500 << 0;
    }
    void scanBarPosition()
    {
        QFETCH(qint64, elapsed);
        QFETCH(int, total);
        QFETCH(int, expected);
        QCOMPARE(TfmMBXScanProgress::BarPosition(elapsed, total), expected);
    }

    void scanWaitClosesByItselfWithFullBar()
    {
        TMBXCommunicator comm; // never connected
        // A communicator that was never connected reports a start time of 0, so Now is replaced to
        // count from this test's own start.
        QCOMPARE(comm.ConnectionStartTime(), int64_t(0));
        TfmMBXScanProgress form(&fMain);
        QCOMPARE(form.windowTitle(), QString("Scanning"));
        QCOMPARE(form.size(), QSize(356, 122));
        QCOMPARE(form.Timer1->interval(), 50);
        // The timer already runs before exec(), so ticks can land before the dialog is shown;
        // scanWaitEndedBeforeShowingStillEnds covers that case.
        QVERIFY(form.Timer1->isActive());
        form.MBXComm = &comm;
        form.TotalWaitTime = 2500;
        const int64_t connected = platform::TickCount();
        form.Now = [connected] { return platform::TickCount() - connected; };

        int midway = -1;
        // Sampled 800 ms into a 2500 ms wait, about 32 %, so the bar must lie strictly between its
        // ends.
        QTimer::singleShot(800, &form, [&] { midway = form.pbProgress->value(); });
        QElapsedTimer clock;
        clock.start();
        const int result = form.exec();
        QCOMPARE(result, int(QDialog::Accepted));
        QVERIFY(!form.Canceled);
        QCOMPARE(form.pbProgress->value(), 100);
        // The 2400 ms bound leaves 100 ms of slack below the 2500 ms wait.
        QVERIFY(clock.elapsed() >= 2400);
        QVERIFY2(midway > 0 && midway < 100, qPrintable(QString::number(midway)));
    }

    void scanWaitCancel_data()
    {
        QTest::addColumn<bool>("byKey");
        QTest::newRow("Cancel button") << false;
        QTest::newRow("Esc") << true;
    }
    void scanWaitCancel()
    {
        QFETCH(bool, byKey);
        TMBXCommunicator comm;
        TfmMBXScanProgress form(&fMain);
        form.MBXComm = &comm;
        // A 60 s wait cannot end by itself while the test runs, so only the cancel can close the
        // dialog.
        form.TotalWaitTime = 60000;
        const int64_t connected = platform::TickCount();
        form.Now = [connected] { return platform::TickCount() - connected; };
        WhenShown<TfmMBXScanProgress>([byKey](TfmMBXScanProgress& dialog) {
            if (byKey)
                QTest::keyClick(&dialog, Qt::Key_Escape);
            else
                QTest::mouseClick(dialog.btnCancel, Qt::LeftButton);
        });
        // Both the Cancel button and Esc reject the dialog and set Canceled.
        QCOMPARE(form.exec(), int(QDialog::Rejected));
        QVERIFY(form.Canceled);
    }

    void scanWaitOfZeroEndsAtOnceWithFullBar()
    {
        TMBXCommunicator comm;
        TfmMBXScanProgress form(&fMain);
        form.MBXComm = &comm;
        // With nothing to wait for, exec() must return Accepted with the bar already full.
        form.TotalWaitTime = 0;
        QTimer::singleShot(10000, &form, [&form] { form.reject(); }); // a hang fails, not blocks
        QCOMPARE(form.exec(), int(QDialog::Accepted));
        QCOMPARE(form.pbProgress->value(), 100);
    }

    // The caller connects after creating the dialog, and its connect pumps messages: a tick then
    // may end the wait measured from an earlier connection. The shown dialog still waits for the
    // connection that is current, and still ends by itself.
    void scanWaitEndedBeforeShowingStillEnds()
    {
        TMBXCommunicator comm;
        TfmMBXScanProgress form(&fMain);
        form.MBXComm = &comm;
        form.TotalWaitTime = 300;
        // Now counts from 1000 ms ago, past the 300 ms wait, so the timer stops during the qWait
        // that follows.
        int64_t connected = platform::TickCount() - 1000; // an old connection
        form.Now = [&connected] { return platform::TickCount() - connected; };
        // qWait processes events, so the dialog's timer ticks even though the dialog is not shown.
        QTest::qWait(200);
        QVERIFY(!form.Timer1->isActive()); // that wait has ended

        // The lambda captures connected by reference, so moving it to now makes Now start again
        // from zero; exec() must restart the stopped wait.
        connected = platform::TickCount(); // the new connection
        QTimer::singleShot(10000, &form, [&form] { form.reject(); });
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(form.exec(), int(QDialog::Accepted));
        QVERIFY(!form.Canceled);
        // The 250 ms bound leaves 50 ms of slack below the 300 ms wait, showing it measured the
        // new connection.
        QVERIFY(clock.elapsed() >= 250);
    }

    // ---- risk confirmation ----

    void warningResult_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<int>("expected");
        // A result of 1 means confirmed and 2 means refused; only a ticked box followed by the Ok
        // button gives 1.
        QTest::newRow("Enter unticked") << "enter" << 2;
        QTest::newRow("Esc unticked") << "esc" << 2;
        QTest::newRow("Cancel button") << "cancel" << 2;
        QTest::newRow("close box") << "close" << 2;
        // Clicking the disabled Ok does nothing, so Esc is needed to close the dialog.
        QTest::newRow("disabled Ok clicked") << "ok esc" << 2;
        QTest::newRow("ticked, Enter") << "tick enter" << 2;
        QTest::newRow("ticked, Esc") << "tick esc" << 2;
        QTest::newRow("ticked, Cancel") << "tick cancel" << 2;
        QTest::newRow("ticked, Ok") << "tick ok" << 1;
        QTest::newRow("ticked by Space, Ok") << "space ok" << 1;
        // A second tick clears the box and disables Ok again, so the Ok click is ignored and Esc
        // closes the dialog.
        QTest::newRow("ticked and unticked, Ok") << "tick tick ok esc" << 2;
    }
    void warningResult()
    {
        QFETCH(QString, steps);
        QFETCH(int, expected);
        WhenShown<TfmWarningDlg>([steps](TfmWarningDlg& dialog) {
            for (const QString& step : steps.split(' ')) {
                // Keys go to whichever widget has focus, as a real keypress would.
                if (step == "enter")
                    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
                else if (step == "esc")
                    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
                else if (step == "cancel")
                    QTest::mouseClick(dialog.btnNo, Qt::LeftButton);
                else if (step == "close")
                    dialog.close();
                else if (step == "ok")
                    QTest::mouseClick(dialog.btnYes, Qt::LeftButton);
                else if (step == "tick")
                    QTest::mouseClick(dialog.cbConfirm, Qt::LeftButton);
                else if (step == "space")
                    QTest::keyClick(dialog.cbConfirm, Qt::Key_Space);
            }
        });
        // ShowWarningDlg runs the dialog modally, and the steps queued above run inside its loop.
        QCOMPARE(ShowWarningDlg("You are programming MBX module with different card id!"), expected);
    }

    void warningTickEnablesOkAndUntickDisablesIt()
    {
        TfmWarningDlg dialog(&fMain);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QString("Warning"));
        QCOMPARE(dialog.size(), QSize(353, 133));
        QCOMPARE(dialog.pos(), CentredOver(fMain, dialog));
        QCOMPARE(dialog.cbConfirm->text(), QString(" I understand the risk"));
        QCOMPARE(dialog.btnYes->text(), QString("&Ok"));
        QVERIFY(!dialog.Image1->pixmap().isNull());
        QVERIFY(!dialog.btnYes->isEnabled());
        QTest::mouseClick(dialog.cbConfirm, Qt::LeftButton);
        QVERIFY(dialog.btnYes->isEnabled());
        QTest::mouseClick(dialog.cbConfirm, Qt::LeftButton);
        QVERIFY(!dialog.btnYes->isEnabled());
        // Space toggles the box like a click, enabling Ok again after the untick.
        QTest::keyClick(dialog.cbConfirm, Qt::Key_Space);
        QVERIFY(dialog.btnYes->isEnabled());
    }

    void warningLineBreaks_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        // Each \r\n, \n\r, lone \r and lone \n becomes one \n, and an empty line between two
        // breaks stays.
        QTest::newRow("firmware version") << "You are programming MBX module with firmware version not compatible with "
                                             "bootloader!\r\nThis may damage the module permanently.\n\rDo you want "
                                             "to continue?"
                                          << "You are programming MBX module with firmware version not compatible with "
                                             "bootloader!\nThis may damage the module permanently.\nDo you want to "
                                             "continue?";
        QTest::newRow("blank line kept") << "A\r\n\r\nB" << "A\n\nB";
        QTest::newRow("lone breaks") << "A\rB\nC" << "A\nB\nC";
        QTest::newRow("no break") << "plain" << "plain";
    }
    void warningLineBreaks()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        TfmWarningDlg dialog(&fMain);
        dialog.SetText(text);
        QCOMPARE(dialog.lblText->text(), shown);
        // The whole message is visible, and the dialog keeps a fixed border.
        QVERIFY(dialog.lblText->heightForWidth(dialog.lblText->width()) <= dialog.lblText->height());
        QVERIFY(dialog.cbConfirm->y() >= dialog.lblText->geometry().bottom());
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
        QCOMPARE(dialog.width(), 353);
    }

    // ---- autofill ----

    void autofillRule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("okEnabled");
        QTest::addColumn<int>("position");
        // Only whole numbers from 1 to 30000 enable Ok. Leading blanks and a plus sign are
        // accepted, but trailing characters are not. FirstNAD gives the value when it is valid and
        // otherwise 100, the value a fresh dialog starts with.
        QTest::newRow("zero") << "0" << false << 100;
        QTest::newRow("negative") << "-1" << false << 100;
        QTest::newRow("text") << "abc" << false << 100;
        QTest::newRow("empty") << "" << false << 100;
        QTest::newRow("number then text") << "12x" << false << 100;
        QTest::newRow("blank after") << "250 " << false << 100;
        QTest::newRow("blanks before") << "  250" << true << 250;
        QTest::newRow("plus sign") << "+7" << true << 7;
        QTest::newRow("lowest") << "1" << true << 1;
        QTest::newRow("highest") << "30000" << true << 30000;
        QTest::newRow("beyond the up-down") << "30001" << false << 100;
    }
    void autofillRule()
    {
        QFETCH(QString, text);
        QFETCH(bool, okEnabled);
        QFETCH(int, position);
        TfmAutofill form(&fMain);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // Pasted in one go, as typing would pass through shorter numbers on the way.
        form.edFirstNAD->selectAll();
        QApplication::clipboard()->setText(text);
        // Ctrl+V replaces the selected text; the empty case clears the selection with Delete
        // instead.
        if (text.isEmpty())
            QTest::keyClick(form.edFirstNAD, Qt::Key_Delete);
        else
            QTest::keyClick(form.edFirstNAD, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(form.edFirstNAD->text(), text);
        QCOMPARE(form.btnOk->isEnabled(), okEnabled);
        QCOMPARE(form.FirstNAD(), position);
    }

    void autofillEnterDoesNothingWhileOkIsDisabled()
    {
        TfmAutofill form(&fMain);
        WhenShown<TfmAutofill>([](TfmAutofill& dialog) {
            dialog.edFirstNAD->selectAll();
            // "0" replaces the selected text and disables Ok, so Enter must leave the dialog open.
            QTest::keyClicks(dialog.edFirstNAD, "0");
            QTest::keyClick(dialog.edFirstNAD, Qt::Key_Return);
            QVERIFY(dialog.isVisible());
            // Esc still rejects while Ok is disabled.
            QTest::keyClick(dialog.edFirstNAD, Qt::Key_Escape);
        });
        QCOMPARE(form.exec(), int(QDialog::Rejected));
    }

    void autofillKeepsTheLastFirstNAD()
    {
        TfmAutofill form(&fMain);
        QCOMPARE(form.windowTitle(), QString("Auto fill"));
        QCOMPARE(form.size(), QSize(237, 105));
        WhenShown<TfmAutofill>([this](TfmAutofill& dialog) {
            QCOMPARE(dialog.pos(), CentredOver(fMain, dialog));
            // On opening, the edit holds 100, fully selected, with focus in it.
            QCOMPARE(dialog.edFirstNAD->text(), QString("100"));
            QVERIFY(dialog.btnOk->isEnabled());
            QCOMPARE(QApplication::focusWidget(), dialog.edFirstNAD);
            QTest::keyClicks(dialog.edFirstNAD, "250"); // the text is selected on opening
            QTest::keyClick(dialog.edFirstNAD, Qt::Key_Return);
        });
        // Accepting stores 250, and the next opening shows it again.
        QCOMPARE(form.exec(), int(QDialog::Accepted));
        QCOMPARE(form.FirstNAD(), 250);

        WhenShown<TfmAutofill>([](TfmAutofill& dialog) {
            QCOMPARE(dialog.edFirstNAD->text(), QString("250"));
            QTest::mouseClick(dialog.Button2, Qt::LeftButton);
        });
        // Rejecting through Button2 leaves FirstNAD at the last accepted 250.
        QCOMPARE(form.exec(), int(QDialog::Rejected));
        QCOMPARE(form.FirstNAD(), 250);
    }

    void autofillUpDownStepsWithinItsRange()
    {
        TfmAutofill form(&fMain);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // Each step moves the value by one, whether it comes from the up-down buttons or the arrow
        // keys.
        QTest::mouseClick(form.UpDown1->btnUp, Qt::LeftButton);
        QCOMPARE(form.edFirstNAD->text(), QString("101"));
        QTest::keyClick(form.edFirstNAD, Qt::Key_Down);
        QTest::keyClick(form.edFirstNAD, Qt::Key_Down);
        QCOMPARE(form.edFirstNAD->text(), QString("99"));
        QCOMPARE(form.FirstNAD(), 99);

        form.edFirstNAD->setText("30000");
        // The range ends at 30000 and at 1: a step beyond either end leaves the value where it is.
        QTest::mouseClick(form.UpDown1->btnUp, Qt::LeftButton);
        QCOMPARE(form.FirstNAD(), 30000);
        form.edFirstNAD->setText("1");
        QTest::mouseClick(form.UpDown1->btnDown, Qt::LeftButton);
        QCOMPARE(form.FirstNAD(), 1);
        QCOMPARE(form.edFirstNAD->text(), QString("1"));

        // From text that is no number the step starts at the last position.
        form.edFirstNAD->setText("40");
        // "x" is no number, so the step counts from 40, the last valid position, and gives 41,
        // which enables Ok again.
        form.edFirstNAD->setText("x");
        QTest::mouseClick(form.UpDown1->btnUp, Qt::LeftButton);
        QCOMPARE(form.edFirstNAD->text(), QString("41"));
        QVERIFY(form.btnOk->isEnabled());
    }

    // ---- About box ----

    void aboutOpensItsAddresses()
    {
        TfmAbout form(&fMain);
        QStringList opened;
        // The replacement records each address that a click would open, so the test can check it.
        form.OpenDocument = [&opened](const QString& address) { opened << address; };
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.windowTitle(), QString("About"));
        QCOMPARE(form.size(), QSize(458, 253));
        QCOMPARE(form.pos(), CentredOver(fMain, form));
        QCOMPARE(form.Image1->pixmap().size(), QSize(458, 253));
        QCOMPARE(form.lblVersionNum->text(), QString::fromStdString(VersionText(3)));
        QCOMPARE(form.Label5->cursor().shape(), Qt::PointingHandCursor);

        // A build that names no maker's addresses shows none, rather than addresses that lead nowhere.
        for (QLabel* link : {form.Label5, form.Label6})
            QVERIFY2(link->text().isEmpty() ? link->isHidden() : !link->text().contains("example"),
                     qPrintable(link->text()));

        // Non-empty addresses show both labels; clicking the mail label opens the address with a
        // "mailto: " prefix, space included.
        form.SetAddresses("https://maker.test/mbx", "service@maker.test");
        QVERIFY(form.Label5->isVisible() && form.Label6->isVisible());
        QTest::mouseClick(form.Label6, Qt::LeftButton);
        QTest::mouseClick(form.Label5, Qt::LeftButton);
        QCOMPARE(opened, QStringList({"mailto: service@maker.test", "https://maker.test/mbx"}));
        // Empty addresses hide both labels again.
        form.SetAddresses({}, {});
        QVERIFY(form.Label5->isHidden() && form.Label6->isHidden());
    }

    void aboutCloses_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("result");
        QTest::newRow("OK") << "ok" << int(QDialog::Accepted);
        QTest::newRow("Enter") << "enter" << int(QDialog::Accepted);
        // Esc rejects whether focus is on OK or on the dialog itself, while Enter on OK accepts
        // like a click.
        QTest::newRow("Esc on OK") << "esc" << int(QDialog::Rejected);
        QTest::newRow("Esc on the box") << "esc-box" << int(QDialog::Rejected);
    }
    void aboutCloses()
    {
        QFETCH(QString, how);
        QFETCH(int, result);
        TfmAbout form(&fMain);
        WhenShown<TfmAbout>([how](TfmAbout& dialog) {
            if (how == "ok")
                QTest::mouseClick(dialog.btnOK, Qt::LeftButton);
            else if (how == "enter")
                QTest::keyClick(dialog.btnOK, Qt::Key_Return);
            else if (how == "esc")
                QTest::keyClick(dialog.btnOK, Qt::Key_Escape);
            else
                QTest::keyClick(&dialog, Qt::Key_Escape);
        });
        QCOMPARE(form.exec(), result);
    }
};

// QTEST_MAIN creates the QApplication the widgets need and runs each private slot, feeding every
// test the rows of its _data slot.
QTEST_MAIN(TestAppDialogs)
#include "tst_app_dialogs.moc"
