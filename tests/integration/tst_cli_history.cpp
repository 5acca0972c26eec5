// The service history through korvombx (KORVOMBX_BIN) against virtual modules over loopback UDP:
// each run that writes, reads, verifies or splits leaves exactly its records, which `history --json`
// returns field by field and its filters narrow; a korvombx killed in the middle of a two-module send
// leaves the first module's record complete and the second "interrupted"; a damaged history file,
// a read-only folder and a file locked by another program cost the records but not the send, are
// named in one line on standard error, and lose nothing that the file held.
// With a team server (a real PostgreSQL, tests/support/pg-server): the administrator's
// --init-server, a send uploaded by the time korvombx ends, another laptop's records through
// --sync, the team's records through --server; a server that does not answer, refuses the login or
// holds a newer schema costs a send nothing but one line; a korvombx killed during an upload loses
// and doubles nothing once it runs again.
#include "Fixtures.h"
#include "HistoryFill.h"
#include "PgServer.h"
#include "TestSupport.h"

#include "modules/uMBXHelper.h"
#include "platform/ProcessInfo.h"
#include "platform/TMemoryStream.h"
#include "stores/HistoryStore.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>

using namespace testsupport;

namespace {

struct TRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QJsonObject json;
};

QString Describe(const TRun& r)
{
    return QString("exit %1\nstdout: %2\nstderr: %3").arg(r.exitCode).arg(QString(r.out), QString(r.err));
}

QString Sha(const QByteArray& Bytes)
{
    return QCryptographicHash::hash(Bytes, QCryptographicHash::Sha256).toHex();
}

QByteArray FileBytes(const QString& Path)
{
    QFile f(Path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The firmware image as loading the file makes it: code size and checksum in its header.
QByteArray LoadedImage(const std::vector<uint8_t>& Image)
{
    TMemoryStream s(Image);
    PrepareMBXFirmwareImage(s);
    return QByteArray(reinterpret_cast<const char*>(s.Memory()), qsizetype(s.Size()));
}

sim::SimModuleConfig Module(uint32_t Nad, uint16_t Card, uint32_t Serial, const std::string& Config = {})
{
    sim::SimModuleConfig m = SimModule(Nad, Card, Serial, Config);
    m.versionMajor = 3;
    m.versionMinor = 4;
    return m;
}

// A record without the fields that depend on time and place, which are checked on their own.
QJsonObject Stable(QJsonObject Record)
{
    for (const char* key :
         {"id", "uuid", "started", "ended", "started_utc", "ended_utc", "seconds", "computer", "os_user", "program_version"})
        Record.remove(key);
    return Record;
}

std::vector<THistoryRecord> StoredRecords(const QString& Path)
{
    THistoryStore store(Path.toStdString());
    std::vector<THistoryRecord> records;
    std::string error;
    if (!store.Query({}, records, error))
        qWarning() << error.c_str();
    return records;
}

} // namespace

class TestCliHistory : public QObject {
    Q_OBJECT

    QString fBin;
    QTemporaryDir fTemp;
    TSimRig fRig;
    QString fHistory;
    QString fVersion; // the modules' firmware version as the scan shows it
    TPgServer fPg;    // the team server, started by the first case that needs it

    // The team server with the database "teamcli" made (not yet set up), and the laptops'
    // password file.
    bool StartTeamServer()
    {
        if (fPg.Running())
            return true;
        QString error;
        const bool ok = fPg.Start(&error) && fPg.CreateTeamDatabase("teamcli", &error) &&
                        WritePgpass(Path("pgpass"), fPg.Port(), {{TPgServer::Laptop, TPgServer::LaptopPassword}});
        if (!ok)
            qWarning() << error;
        return ok;
    }

    // A settings folder whose "HistoryServer" names Url.
    QString TeamConfig(const QString& Name, const QString& Url) const
    {
        QSettings settings(Path(Name) + "/Ardentia/KorvoMBXManager.conf", QSettings::IniFormat);
        settings.setValue("HistoryServer", Url);
        return Name;
    }

    static int64_t Waiting(const QString& History)
    {
        THistoryStore store(History.toStdString());
        return store.Open() ? store.PendingCount() : -1;
    }

    QString Path(const QString& Name) const { return fTemp.filePath(Name); }

    void Start(QProcess& p, const QStringList& Args, const QString& History, const QString& Config = "config",
               const QStringList& Env = {}) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", Path(Config));
        for (const QString& e : Env)
            env.insert(e.section('=', 0, 0), e.section('=', 1));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(fTemp.path());
        p.start(fBin, QStringList{"--history", History} + Args);
    }

    static TRun Finish(QProcess& p)
    {
        TRun r;
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished();
        }
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        r.json = QJsonDocument::fromJson(r.out).object();
        return r;
    }

    TRun Run(const QStringList& Args, const QString& History = {}) const
    {
        QProcess p;
        Start(p, Args, History.isEmpty() ? fHistory : History);
        return Finish(p);
    }

    // With the settings of the folder Config, standard input Input and more environment.
    TRun RunWith(const QStringList& Args, const QString& History, const QString& Config,
                 const QByteArray& Input = {}, const QStringList& Env = {}) const
    {
        QProcess p;
        Start(p, Args, History, Config, Env);
        p.write(Input);
        p.closeWriteChannel();
        return Finish(p);
    }

    QJsonArray History(const QStringList& Filter = {}) const
    {
        const TRun r = Run(QStringList{"--json", "history"} + Filter);
        if (r.exitCode != 0)
            qWarning() << Describe(r);
        return r.json["history"].toArray();
    }

    int ModuleId(uint32_t Nad) const
    {
        const std::vector<int> ids = fRig.bus->ModulesAtNAD(Nad);
        return ids.empty() ? -1 : ids.front();
    }

    QJsonObject Expected(const char* Operation, int Before, int After, int Serial, int Card, const QString& VersionAfter,
                         const QString& File, const QByteArray& Bytes, int Blocks) const
    {
        return QJsonObject{
            {"operation", Operation}, {"status", "ok"}, {"reason", QJsonValue::Null}, {"controller_nad", 5},
            {"controller_ip", "127.0.0.2"}, {"module_nad_before", Before}, {"module_nad_after", After},
            {"serial", Serial}, {"card_id", Card}, {"card_name", QString::fromStdString(CardIdToName(Card))},
            {"version_before", fVersion},
            {"version_after", VersionAfter.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(VersionAfter)},
            {"file_name", File.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(File)},
            {"file_size", File.isEmpty() && Bytes.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(qint64(Bytes.size()))},
            {"sha256", Bytes.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(Sha(Bytes))},
            {"blocks_written", Blocks}, {"block_retries", 0}};
    }

private slots:
    void initTestCase()
    {
        REQUIRE_PRIVATE_NETWORK();
        fBin = qEnvironmentVariable("KORVOMBX_BIN");
        QVERIFY2(QFileInfo(fBin).isExecutable(), "KORVOMBX_BIN must name the built korvombx (ctest sets it)");
        QVERIFY(fTemp.isValid());
        LoadDefaultCardDescriptions();
        fHistory = Path("history/history.sqlite");
        QVERIFY(fRig.Start({Module(21, 29, 5001), Module(22, 35, 5002, "[P]\r\nS=3\r\n"), Module(24, 10, 5004),
                            Module(24, 10, 5005), Module(26, 29, 5006), Module(27, 29, 5007), Module(28, 10, 5008)}));
        const TRun scan = Run({"--json", "--timeout-mbx-detection", "1500", "modules", "--controller", "5"});
        QVERIFY2(scan.exitCode == 0, qPrintable(Describe(scan)));
        fVersion = scan.json["modules"].toArray().at(0)["version"].toString();
        QVERIFY(!fVersion.isEmpty());
    }
    void cleanupTestCase() { fRig.Stop(); }

    // Firmware with a new NAD, then a new NAD alone, configuration, read-back, verify and split:
    // one record each, newest first, field by field.
    void eachRunLeavesItsRecords()
    {
        const std::vector<uint8_t> image = FirmwareImage(256, 29, 3, 5, 2, 9);
        WriteHexFile(Path("fw.hex").toStdString(), image);
        const QByteArray loaded = LoadedImage(image);
        const QByteArray ini = "[P]\r\nS=4\r\n";
        QFile iniFile(Path("cfg.ini"));
        QVERIFY(iniFile.open(QIODevice::WriteOnly) && iniFile.write(ini) == ini.size());
        iniFile.close();
        const QString out = Path("back");
        QVERIFY(QDir().mkpath(out));

        const QString started = QString::fromStdString(HistoryTimeNow());
        const QList<TRun> runs = {
            Run({"--json", "send", "--controller", "5", "--module", "21", "--new-nad", "31", "--firmware", Path("fw.hex")}),
            Run({"--json", "send", "--controller", "5", "--module", "31", "--new-nad", "32"}),
            Run({"--json", "send", "--controller", "5", "--module", "22", "--config", Path("cfg.ini")}),
            Run({"--json", "read-firmware", "--controller", "5", "--module", "32", "--out", out}),
            Run({"--json", "verify", "--controller", "5", "--module", "32", "--firmware", Path("fw.hex")}),
            Run({"--json", "split", "--controller", "5", "--module", "24"}),
        };
        for (const TRun& r : runs)
            QVERIFY2(r.exitCode == 0, qPrintable(Describe(r)));
        const QString backFile = QDir(out).absoluteFilePath("MBX-AIO8 32.bin");
        const QByteArray back = FileBytes(backFile);
        QVERIFY(!back.isEmpty());
        const QJsonArray split = runs[5].json["modules"].toArray();

        // Only the firmware write has a version after: the one the module confirmed.
        const QJsonArray records = History();
        QCOMPARE(records.size(), 7);
        const QString version = "3.5.2.9";
        QCOMPARE(Stable(records[6].toObject()),
                 Expected("firmware", 21, 31, 5001, 29, version, Path("fw.hex"), loaded, 2));
        QJsonObject nad = Expected("new NAD", 31, 32, 5001, 29, {}, {}, {}, 1);
        nad["version_before"] = version;
        QCOMPARE(Stable(records[5].toObject()), nad);
        QCOMPARE(Stable(records[4].toObject()),
                 Expected("configuration", 22, 22, 5002, 35, {}, Path("cfg.ini"), ini, 1));
        QJsonObject read = Expected("read firmware", 32, 32, 5001, 29, {}, backFile, back, 0);
        read["version_before"] = version;
        QCOMPARE(Stable(records[3].toObject()), read);
        QJsonObject verify = Expected("verify", 32, 32, 5001, 29, {}, Path("fw.hex"), loaded, 0);
        verify["version_before"] = version;
        QCOMPARE(Stable(records[2].toObject()), verify);
        // The split: a record for each module that answered after it, with its own serial and NAD.
        QSet<int> serials;
        for (int i = 0; i < 2; ++i) {
            const QJsonObject s = records[i].toObject();
            QCOMPARE(s["operation"].toString(), QString("split"));
            QCOMPARE(s["status"].toString(), QString("ok"));
            QCOMPARE(s["module_nad_before"].toInt(), 24);
            QVERIFY2(s["reason"].toString().startsWith("the modules of NAD 24 now answer under NAD "),
                     qPrintable(s["reason"].toString()));
            bool found = false;
            for (const QJsonValue& m : split)
                found = found || (m["nad"].toInt() == s["module_nad_after"].toInt() && m["serial"] == s["serial"]);
            QVERIFY2(found, qPrintable(QJsonDocument(s).toJson()));
            serials << s["serial"].toInt();
        }
        QCOMPARE(serials, (QSet<int>{5004, 5005}));

        // Time, place and program of every record.
        for (const QJsonValue& v : records) {
            QVERIFY(v["started_utc"].toString() >= started);
            QVERIFY(v["ended_utc"].toString() >= v["started_utc"].toString());
            // ISO 8601 with the offset, the same moment as the UTC text.
            QCOMPARE(QDateTime::fromString(v["started"].toString(), Qt::ISODateWithMs).toUTC(),
                     QDateTime::fromString(v["started_utc"].toString(), Qt::ISODateWithMs));
            QVERIFY(QRegularExpression("[+-]\\d\\d:\\d\\d$").match(v["started"].toString()).hasMatch());
            QVERIFY(v["seconds"].toDouble() > 0);
            QCOMPARE(v["computer"].toString(), QString::fromStdString(platform::ComputerName()));
            QCOMPARE(v["os_user"].toString(), QString::fromStdString(platform::OsUserName()));
            QVERIFY(!v["program_version"].toString().isEmpty());
        }

        // The filters, and the CSV file with the same records.
        QCOMPARE(History({"--serial", "5001"}).size(), 4);
        QCOMPARE(History({"--module", "31"}).size(), 2);
        QCOMPARE(History({"--controller", "5", "--module", "22"}).size(), 1);
        QCOMPARE(History({"--controller", "6"}).size(), 0);
        QCOMPARE(History({"--since", "2999-01-01"}).size(), 0);
        const TRun csv = Run({"history", "--serial", "5001", "--csv", Path("h.csv")});
        QVERIFY2(csv.exitCode == 0, qPrintable(Describe(csv)));
        const QList<QByteArray> lines = FileBytes(Path("h.csv")).split('\n');
        QCOMPARE(lines.size(), 6); // header, four records, the empty rest after the last line end
        QVERIFY(lines[0].startsWith("Started,Ended,Operation,Status"));
        QVERIFY(lines[1].contains(",verify,ok,") && lines[1].contains(Sha(loaded).toLatin1()));

        fRig.bus->SetNAD(ModuleId(32), 21);
    }

    // SIGKILL while the second of two modules is being written.
    void killedInTheMiddle()
    {
        const QString history = Path("killed/history.sqlite");
        const std::vector<uint8_t> image = FirmwareImage(1024, 29, 3, 6);
        WriteHexFile(Path("big.hex").toStdString(), image);
        QProcess p;
        Start(p, {"--json", "send", "--controller", "5", "--module", "26", "--module", "27", "--firmware",
                  Path("big.hex")},
              history);
        QVERIFY(p.waitForStarted());
        THistoryStore watcher(history.toStdString());
        const bool reached = QTest::qWaitFor(
            [&] {
                std::vector<THistoryRecord> r;
                std::string error;
                return watcher.Query({}, r, error) && r.size() == 2 && r[0].Status == historystatus::Running;
            },
            90000);
        p.kill();
        p.waitForFinished();
        QVERIFY(reached);

        const std::vector<THistoryRecord> records = StoredRecords(history);
        QCOMPARE(records.size(), size_t(2));
        QCOMPARE(records[1].ModuleNADBefore, 26);
        QCOMPARE(records[1].Status, std::string("ok"));
        QCOMPARE(records[1].BlocksWritten, 8);
        QVERIFY(!records[1].EndedUtc.empty());
        QCOMPARE(records[0].ModuleNADBefore, 27);
        QCOMPARE(records[0].Status, std::string(historystatus::Interrupted));
        QVERIFY(records[0].EndedUtc.empty());
    }

    void neverInTheWay_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("damaged file") << "damaged";
        QTest::newRow("read-only folder") << "read-only";
        QTest::newRow("locked by another program") << "locked";
    }
    void neverInTheWay()
    {
        QFETCH(QString, kind);
        const QString folder = Path("trouble-" + kind);
        const QString history = folder + "/history.sqlite";
        QVERIFY(QDir().mkpath(folder));
        {
            THistoryStore store(history.toStdString());
            QVERIFY(store.Open());
            THistoryRecord r = NewHistoryRecord(THistoryOperation::hoFirmware);
            r.Serial = 4242;
            EndHistoryRecord(r, "ok", {});
            store.EndModule(0, r);
        }
        if (kind == "damaged") {
            QFile f(history);
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.seek(100);
            f.write(QByteArray(3000, '\x5A'));
        }
        const QByteArray before = FileBytes(history);
        const QStringList send{"--json", "send", "--controller", "5", "--module", "28", "--new-nad", "38"};

        QProcess p;
        QSqlDatabase other;
        if (kind == "read-only") {
            // A read-only mount of the folder, in a mount namespace of the run's own: the folder
            // cannot be written even by root.
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("XDG_CONFIG_HOME", Path("config"));
            p.setProcessEnvironment(env);
            p.start("unshare", QStringList{"-m", "sh", "-c",
                                           "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && "
                                           "touch \"$0/probe\" 2>/dev/null && exit 77; exec \"$@\"",
                                           folder, fBin, "--history", history} +
                                   send);
        } else {
            if (kind == "locked") {
                other = QSqlDatabase::addDatabase("QSQLITE", "other");
                other.setDatabaseName(history);
                QVERIFY(other.open());
                QSqlQuery q(other);
                QVERIFY(q.exec("BEGIN IMMEDIATE"));
                QVERIFY(q.exec("INSERT INTO service_history (operation, started_utc, status, serial) "
                               "VALUES ('split', '2026-01-01T00:00:00.000Z', 'ok', 4343)"));
            }
            Start(p, send, history);
        }
        const TRun r = Finish(p);
        if (kind == "read-only" && r.exitCode != 0 && r.err.contains("unshare"))
            QSKIP("no mount namespace here");
        if (other.isOpen()) {
            QSqlQuery(other).exec("COMMIT");
            other.close();
        }
        other = QSqlDatabase();
        QSqlDatabase::removeDatabase("other");
        fRig.bus->SetNAD(ModuleId(38), 28);

        QVERIFY2(r.exitCode == 0, qPrintable(Describe(r)));
        QCOMPARE(r.json["modules"].toArray().at(0)["status"].toString(), QString("ok"));
        const QList<QByteArray> lines = r.err.trimmed().split('\n');
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains("service history is not recorded") && lines[0].contains(history.toUtf8()),
                 lines[0].constData());
        if (kind == "damaged") {
            QCOMPARE(FileBytes(history), before);
            return;
        }
        QList<qint64> serials;
        for (const THistoryRecord& rec : StoredRecords(history))
            serials << rec.Serial.value_or(-1);
        QCOMPARE(serials, (kind == "locked" ? QList<qint64>{4242, 4343} : QList<qint64>{4242}));
    }

    // The administrator creates the service history, a laptop's send reaches the server by the
    // time korvombx ends, another laptop's records go with --sync, and --server lists them all.
    void teamServer()
    {
        QVERIFY(StartTeamServer());
        const QString admin = fPg.Url(TPgServer::Admin, "teamcli");
        const QString mine = Path("team/mine.sqlite");
        for (int i = 0; i < 2; ++i) { // the second time it finds the history there
            const TRun init = RunWith({"--history-server", admin, "--password-stdin", "history", "--init-server"},
                                      mine, "config", QByteArray(TPgServer::AdminPassword) + "\n");
            QVERIFY2(init.exitCode == 0 && init.out.contains("is ready"), qPrintable(Describe(init)));
        }
        QVERIFY(fPg.GrantTeam("teamcli"));
        const QString laptop = fPg.Url(TPgServer::Laptop, "teamcli");
        const QString team = TeamConfig("team-config", laptop);
        const QString server = laptop.mid(QString("postgresql://").size());

        const TRun send = RunWith({"--json", "send", "--controller", "5", "--module", "21", "--new-nad", "33"}, mine, team);
        fRig.bus->SetNAD(ModuleId(33), 21);
        QVERIFY2(send.exitCode == 0 && !send.err.contains("history"), qPrintable(Describe(send)));
        QCOMPARE(Waiting(mine), int64_t(0));

        const QString other = Path("team/other.sqlite");
        QVERIFY(FillHistory(other, 3, "laptop-b", 7001));
        TRun sync = RunWith({"history", "--sync"}, other, team);
        QVERIFY2(sync.exitCode == 0, qPrintable(Describe(sync)));
        QCOMPARE(QString(sync.out), "3 records sent to " + server + "; 0 waiting on this computer\n");
        sync = RunWith({"history", "--sync"}, other, team);
        QCOMPARE(QString(sync.out), "0 records sent to " + server + "; 0 waiting on this computer\n");

        const TRun all = RunWith({"--json", "history", "--server"}, mine, team);
        QVERIFY2(all.exitCode == 0, qPrintable(Describe(all)));
        QCOMPARE(all.json["server"].toString(), server);
        const QJsonArray records = all.json["history"].toArray();
        QCOMPARE(records.size(), 4);
        QSet<QString> computers;
        for (const QJsonValue& r : records)
            computers << r["computer"].toString();
        QCOMPARE(computers, (QSet<QString>{QString::fromStdString(platform::ComputerName()), "laptop-b"}));
        const QJsonObject sent = records[0].toObject(); // the newest
        QCOMPARE(sent["operation"].toString() + " " + sent["status"].toString(), QString("new NAD ok"));
        QCOMPARE(sent["module_nad_after"].toInt(), 33);
        const TRun one = RunWith({"--json", "history", "--server", "--serial", "7002"}, mine, team);
        QCOMPARE(one.json["history"].toArray().size(), 1);

        // The command line before the setting and the password file; no server, or a password in
        // the address, is a usage error.
        const TRun elsewhere = RunWith({"--history-server", "postgresql://korvo@127.0.0.1:1/teamcli", "history", "--server"},
                                       mine, team);
        QVERIFY2(elsewhere.exitCode == 6 && elsewhere.err.contains("does not answer"), qPrintable(Describe(elsewhere)));
        const TRun wrong = RunWith({"--password-stdin", "history", "--server"}, mine, team, "not-the-password\n");
        QVERIFY2(wrong.exitCode == 6 && wrong.err.contains("refused the login"), qPrintable(Describe(wrong)));
        const TRun none = RunWith({"history", "--sync"}, mine, "config");
        QVERIFY2(none.exitCode == 1 && none.err.contains("no history server"), qPrintable(Describe(none)));
        const TRun secret = RunWith({"--history-server", "postgresql://korvo:s3cret@127.0.0.1/teamcli", "history"}, mine, team);
        QVERIFY2(secret.exitCode == 1 && secret.err.contains("password") && !secret.err.contains("s3cret"),
                 qPrintable(Describe(secret)));
    }

    void serverTroubleNeverStopsARun_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("says"); // a pattern
        // Told by the last try, or by libpq's connect time-out when the run took longer than that.
        QTest::newRow("a server that never answers") << "silent" << "did not take the records within|does not answer";
        QTest::newRow("wrong password") << "password" << "refused the login";
        QTest::newRow("a newer program's schema") << "newer" << "newer program";
        QTest::newRow("a server that hangs on the records") << "locked" << "did not take the records within";
    }
    void serverTroubleNeverStopsARun()
    {
        QFETCH(QString, kind);
        QFETCH(QString, says);
        QVERIFY(StartTeamServer());
        QString url = fPg.Url(TPgServer::Laptop, "teamcli");
        QStringList env;
        QTcpServer silent; // takes the connection, never says a word
        if (kind == "silent") {
            QVERIFY(silent.listen(QHostAddress::LocalHost));
            url = QString("postgresql://korvo@127.0.0.1:%1/teamcli").arg(silent.serverPort());
        }
        if (kind == "password") {
            QFile pgpass(Path("pgpass-wrong"));
            QVERIFY(pgpass.open(QIODevice::WriteOnly));
            pgpass.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            pgpass.write("*:*:*:korvo:not-the-password\n");
            env << "PGPASSFILE=" + pgpass.fileName();
        }
        if (kind == "newer") {
            QVERIFY(fPg.SetUpTeamDatabase("teamnewer"));
            QVERIFY(fPg.Exec("UPDATE service_history_schema SET version = version + 1", "teamnewer"));
            url = fPg.Url(TPgServer::Laptop, "teamnewer");
        }
        QSqlDatabase locker; // holds the table while the run goes on: the upload waits and waits
        if (kind == "locked") {
            QVERIFY(fPg.SetUpTeamDatabase("teamlocked"));
            url = fPg.Url(TPgServer::Laptop, "teamlocked");
            locker = QSqlDatabase::addDatabase("QPSQL", "locker");
            locker.setHostName("127.0.0.1");
            locker.setPort(fPg.Port());
            locker.setDatabaseName("teamlocked");
            locker.setUserName(TPgServer::Admin);
            locker.setPassword(TPgServer::AdminPassword);
            QVERIFY(locker.open() && locker.transaction());
            QVERIFY(QSqlQuery(locker).exec("LOCK TABLE service_history IN SHARE ROW EXCLUSIVE MODE"));
        }
        const QString history = Path("server-trouble-" + kind + "/history.sqlite");
        const TRun r = RunWith({"--json", "send", "--controller", "5", "--module", "28", "--new-nad", "38"}, history,
                               TeamConfig("config-" + kind, url), {}, env);
        fRig.bus->SetNAD(ModuleId(38), 28);
        if (locker.isOpen()) {
            locker.rollback();
            locker.close();
        }
        locker = QSqlDatabase();
        QSqlDatabase::removeDatabase("locker");
        QVERIFY2(r.exitCode == 0, qPrintable(Describe(r)));
        QCOMPARE(r.json["modules"].toArray().at(0)["status"].toString(), QString("ok"));
        const QList<QByteArray> lines = r.err.trimmed().split('\n');
        QCOMPARE(lines.size(), 1);
        QVERIFY2(QString(lines[0]).contains(QRegularExpression(says)) && lines[0].contains("wait"), lines[0].constData());
        QCOMPARE(Waiting(history), int64_t(1));
    }

    // SIGKILL in the middle of an upload; the next --sync brings the server exactly the file's records.
    void killedDuringUpload()
    {
        QVERIFY(StartTeamServer());
        QVERIFY(fPg.SetUpTeamDatabase("teamkill"));
        const QString team = TeamConfig("config-kill", fPg.Url(TPgServer::Laptop, "teamkill"));
        const QString history = Path("kill/history.sqlite");
        constexpr int count = 30000;
        QVERIFY(FillHistory(history, count, "laptop-c", 900000));
        const QString onServer = "SELECT count(*) FROM service_history";
        QProcess p;
        Start(p, {"history", "--sync"}, history, team);
        QVERIFY(p.waitForStarted());
        QVERIFY(QTest::qWaitFor([&] { return fPg.Number(onServer, "teamkill") > 0; }, 120000));
        p.kill();
        p.waitForFinished();
        const qint64 atKill = fPg.Number(onServer, "teamkill");
        if (atKill == count)
            QSKIP("the upload ended before it could be killed");
        QVERIFY(Waiting(history) > 0);

        const TRun again = RunWith({"history", "--sync"}, history, team);
        QVERIFY2(again.exitCode == 0 && again.out.endsWith("; 0 waiting on this computer\n"), qPrintable(Describe(again)));
        QCOMPARE(fPg.Number(onServer, "teamkill"), qint64(count));
        // The very records of the file, each once.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "ids");
        db.setDatabaseName(history);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec("SELECT record_uuid FROM service_history ORDER BY record_uuid") );
        QStringList local;
        while (q.next())
            local << q.value(0).toString();
        q.finish();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("ids");
        const QString digest = QCryptographicHash::hash(local.join(',').toUtf8(), QCryptographicHash::Md5).toHex();
        QCOMPARE(fPg.Number(QString("SELECT CASE WHEN md5(string_agg(record_uuid::text, ',' ORDER BY record_uuid::text))"
                                    " = '%1' THEN 1 ELSE 0 END FROM service_history").arg(digest),
                            "teamkill"),
                 qint64(1));
    }
};

QTEST_GUILESS_MAIN(TestCliHistory)
#include "tst_cli_history.moc"
