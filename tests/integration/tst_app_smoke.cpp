// The real KorvoMBXManager program on a real X server (Xvfb): it starts, its main window appears
// at its designed client size, and a screenshot taken with the X server's own tools shows it.
#include "TestSupport.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Runs a command to its end and returns its standard output.
QString Output(const QString& Program, const QStringList& Args, const QProcessEnvironment& Env)
{
    QProcess p;
    p.setProcessEnvironment(Env);
    p.start(Program, Args);
    if (!p.waitForFinished(20000))
        return {};
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

} // namespace

class TestAppSmoke : public QObject {
    Q_OBJECT

private slots:
    void mainWindowOnARealXServer()
    {
        const QString app = qEnvironmentVariable("KORVOAPP_BIN");
        const QString xvfb = QStandardPaths::findExecutable("Xvfb");
        const QString xwininfo = QStandardPaths::findExecutable("xwininfo");
        const QString import = QStandardPaths::findExecutable("import");
        QVERIFY2(!app.isEmpty(), "KORVOAPP_BIN is not set");
        QVERIFY2(!xvfb.isEmpty() && !xwininfo.isEmpty() && !import.isEmpty(),
                 "Xvfb, xwininfo and import are needed (scripts/bootstrap installs them)");

        QTemporaryDir dir;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The server picks a free display itself and names it on its standard output, so that a
        // display left behind by another run is never shared.
        QProcess server;
        server.start(xvfb, {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        QVERIFY(server.waitForStarted(10000));
        QByteArray number;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         number += server.readAllStandardOutput();
                         return number.contains('\n');
                     },
                     15000),
                 "Xvfb named no display");
        const QString display = ":" + QString::fromLatin1(number.trimmed());
        env.insert("DISPLAY", display);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        env.insert("XDG_RUNTIME_DIR", dir.path());
        QVERIFY(QTest::qWaitFor([&] { return !Output(xwininfo, {"-root"}, env).isEmpty(); }, 15000));

        QProcess program;
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(dir.path());
        program.start(app, {});
        QVERIFY(program.waitForStarted(10000));

        // The window appears with the program's caption.
        const QRegularExpression line("\"(KorvoMBXManager v[0-9.]+)\".*\\s(\\d+)x(\\d+)\\+");
        QRegularExpressionMatch found;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QString tree = Output(xwininfo, {"-root", "-tree"}, env);
                         for (const QString& l : tree.split('\n'))
                             if (auto m = line.match(l); m.hasMatch() && m.captured(2).toInt() > 100)
                                 found = m;
                         return found.hasMatch();
                     },
                     20000),
                 "the main window did not appear");
        QCOMPARE(found.captured(2).toInt(), 941);
        QCOMPARE(found.captured(3).toInt(), 602);

        // What the X server shows is the window, not an empty screen.
        const QString shot = dir.filePath("screen.png");
        QTest::qWait(500);
        QProcess grab;
        grab.setProcessEnvironment(env);
        grab.start(import, {"-window", "root", shot});
        QVERIFY(grab.waitForFinished(20000));
        QImage image(shot);
        QVERIFY(!image.isNull());
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 5)
            for (int x = 0; x < image.width(); x += 5)
                colours.insert(image.pixel(x, y));
        QVERIFY2(colours.size() > 5, "the screenshot shows no window");

        program.terminate();
        if (!program.waitForFinished(5000))
            program.kill();
        server.terminate();
        server.waitForFinished(5000);
    }
};

QTEST_GUILESS_MAIN(TestAppSmoke)
#include "tst_app_smoke.moc"
