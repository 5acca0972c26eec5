// Takes the README's pictures of the desktop program: it starts the demo simulator in this process,
// drives the main window through a controller scan, a module scan, a send and a plant update, opens
// each dialog, and saves what the X server shows. Run it through scripts/screenshots (Xvfb in a private network
// namespace); it refuses to run on a display it cannot grab or outside 127.x addresses.
#include "app/fHistory.h"
#include "app/fMain.h"
#include "app/fPlantUpdate.h"
#include "app/fProgress.h"
#include "app/uAppCommon.h"
#include "app/uModuleView.h"
#include "modules/uMBXHelper.h"
#include "sim/SimConfig.h"
#include "sim/Simulator.h"

#include <QPushButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHeaderView>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <functional>

namespace {

QString gOut;

void Pump(int Ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < Ms)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// What the X server shows of this widget's window (no window manager: no frame).
void Shot(QWidget* W, const QString& Name)
{
    QWidget* top = W->window();
    const QRect r = top->frameGeometry();
    const QPixmap p = QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height());
    const QString file = gOut + "/" + Name + ".png";
    if (!p.save(file))
        std::fprintf(stderr, "screenshots: cannot write %s\n", qPrintable(file));
    else
        std::printf("%s  %dx%d\n", qPrintable(file), r.width(), r.height());
}

// Photographs the next modal dialog once it is up, then closes it with Done (or reject).
void ShootNextDialog(const QString& Name, std::function<void(QDialog*)> Done = {})
{
    QTimer::singleShot(600, [Name, Done] {
        auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dlg) {
            std::fprintf(stderr, "screenshots: no dialog for %s\n", qPrintable(Name));
            return;
        }
        Shot(dlg, Name);
        if (Done)
            Done(dlg);
        else
            dlg->reject();
    });
}

// Photographs the first message box whose text starts with Start, whenever it comes up, and
// presses Button on it (or closes it).
void ShootMessageBox(const QString& Name, const QString& Start, QMessageBox::StandardButton Button = QMessageBox::Ok)
{
    auto* poll = new QTimer;
    poll->setInterval(100);
    QObject::connect(poll, &QTimer::timeout, [poll, Name, Start, Button] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || !box->text().startsWith(Start))
            return;
        poll->stop();
        poll->deleteLater();
        Pump(300);
        Shot(box, Name);
        if (QAbstractButton* b = box->button(Button))
            b->click();
        else
            box->reject();
    });
    poll->start();
}

// The module table's header around its sort glyph, enlarged.
void ShotOfHeader(TfmMain* W, const QString& Name)
{
    QHeaderView* h = W->vstMBXDevices->header();
    const QPoint at = h->mapToGlobal(QPoint(0, 0));
    const QPixmap p = QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 420, h->height());
    const QString file = gOut + "/" + Name + ".png";
    if (p.scaled(p.size() * 2).save(file))
        std::printf("%s\n", qPrintable(file));
}

} // namespace

int main(int argc, char* argv[])
{
    LoadDefaultCardDescriptions();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(AppTitle));
    gOut = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    const QString sample = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    if (QGuiApplication::platformName() != "xcb") {
        std::fprintf(stderr, "screenshots: needs an X server (platform is %s)\n", qPrintable(QGuiApplication::platformName()));
        return 1;
    }

    sim::TSimulator simulator(sim::DemoSimConfig());
    std::string error;
    if (!simulator.Start(&error)) {
        std::fprintf(stderr, "screenshots: simulator: %s\n", error.c_str());
        return 1;
    }

    std::unique_ptr<TfmMain> w = CreateMainForm();
    w->move(0, 0);
    w->show();
    Pump(800);
    Shot(w.get(), "main-empty");

    w->acScanKorvos->trigger();
    Pump(300);
    w->vstKorvosClick(0);
    w->ActionList1Update();
    // The scan's own window while it listens.
    QTimer::singleShot(1200, [] {
        if (QWidget* scanning = QApplication::activeModalWidget())
            Shot(scanning, "scan-progress");
    });
    w->acScanMBXDevices->trigger();
    Pump(500);
    w->ActionList1Update();
    Shot(w.get(), "main-window");
    ShotOfHeader(w.get(), "sort-glyph");

    if (!sample.isEmpty()) {
        w->ChooseOpenFile = [sample](const QString&, const QString&) { return sample; };
        w->acOpenFirmware->trigger();
        Pump(300);
        w->ActionList1Update();
        // The progress window during the run: photographed from inside the send's own waits. The
        // window's Close asks first; "No" lets the send go on until Cancel stops it, and the
        // summary tells what the run left behind.
        QTimer::singleShot(2500, [&] { Shot(w->fmProgress, "progress"); Shot(w.get(), "main-sending"); });
        QTimer::singleShot(3000, [&] { w->close(); });
        ShootMessageBox("close-question", "A transfer is running.", QMessageBox::No);
        QTimer::singleShot(4500, [&] {
            w->fmProgress->btnCancel->click();
        });
        ShootMessageBox("summary", "Send:");
        w->acWriteNewNADs->trigger();
        Pump(500);
        // The same send with both modules at once: each row with its own percentage.
        w->Session().SetParallelSends(2);
        QTimer::singleShot(2500, [&] { Shot(w->fmProgress, "progress-parallel"); Shot(w.get(), "main-parallel"); });
        QTimer::singleShot(3500, [&] { w->fmProgress->btnCancel->click(); });
        ShootMessageBox("summary-parallel", "Send:");
        w->acWriteNewNADs->trigger();
        w->Session().SetParallelSends(1);
        Pump(500);
        // The service history of those sends.
        w->acHistory->trigger();
        if (w->fmHistory) {
            w->fmHistory->move(0, 0);
            Pump(500);
            Shot(w->fmHistory, "history");
            w->fmHistory->close();
        }
        // The plant update of both controllers from the samples' folder: the plan, a run and its end.
        w->acPlantUpdate->trigger();
        if (TfmPlantUpdate* fm = w->fmPlantUpdate) {
            fm->move(0, 0);
            fm->ChooseFolder = [&] { return QFileInfo(sample).absolutePath(); };
            fm->btnFolder->click();
            fm->btnPlan->click();
            Pump(300);
            Shot(fm, "plant-plan");
            QTimer::singleShot(15000, [&] { Shot(fm, "plant-run"); });
            fm->btnStart->click();
            Pump(300);
            Shot(fm, "plant-summary");
            fm->close();
        }
    }

    ShootNextDialog("about");
    w->acAbout->trigger();
    w->ActionList1Update();
    ShootNextDialog("autofill");
    w->acAutoFill->trigger();
    ShootNextDialog("settings");
    w->btnSettings->click();
    Pump(300);
    w.reset();
    simulator.Stop();
    return 0;
}
