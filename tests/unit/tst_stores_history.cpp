// The service history's store on its own: a file of the first schema version brought up to date
// with its records intact; running records marked "interrupted" only when the program that wrote
// them is gone; a damaged file, an unusable folder, a newer file and a locked file cost records but
// never the run, are reported once and are left as they were; the filters; the Serial cell's hint.
#include "TestSupport.h"

#include "platform/ProcessInfo.h"
#include "stores/HistoryStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSet>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <map>

#include <sys/resource.h>

namespace {

QByteArray FileBytes(const QString& Path)
{
    QFile f(Path);
    // A file that cannot be opened reads as empty, so comparing the bytes before and after a
    // failed open still works.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs SQL statements (separated by ";\n") on the file through a connection of its own.
bool RunSql(const QString& Path, const QString& Script)
{
    // The connection lives in the inner block, so every handle to it is gone before removeDatabase
    // runs. Once a statement fails, or the open fails, the rest are skipped and false is returned.
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "fixture");
        db.setDatabaseName(Path);
        ok = db.open();
        // Splitting on ";\n" means the last statement needs no semicolon. Lines starting with "--"
        // are dropped before a statement runs.
        for (const QString& statement : Script.split(";\n", Qt::SkipEmptyParts)) {
            QString sql;
            for (const QString& line : statement.split('\n'))
                if (!line.trimmed().startsWith("--"))
                    sql += line + '\n';
            if (!sql.trimmed().isEmpty() && ok) {
                QSqlQuery q(db);
                ok = q.exec(sql);
                if (!ok)
                    qWarning() << q.lastError().text() << sql;
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase("fixture");
    return ok;
}

THistoryRecord Record(THistoryOperation Operation, int64_t Serial, int32_t Controller, int32_t Before,
                      int32_t After, const std::string& Started)
{
    // The record is ended as "ok" right away, so it can be stored whole with EndModule(0, ...).
    THistoryRecord r = NewHistoryRecord(Operation);
    r.StartedUtc = Started;
    r.Serial = Serial;
    r.ControllerNAD = Controller;
    r.ModuleNADBefore = Before;
    r.ModuleNADAfter = After;
    EndHistoryRecord(r, "ok", {});
    return r;
}

std::vector<THistoryRecord> All(THistoryStore& Store)
{
    std::vector<THistoryRecord> records;
    std::string error;
    // An empty filter returns every record. A query error only logs a warning and gives an empty
    // list.
    if (!Store.Query({}, records, error))
        qWarning() << error.c_str();
    return records;
}

// The sizes of the file and its companions together: a limit above them lets nothing grow much.
qint64 FileSizes(const QString& Path)
{
    qint64 n = 0;
    // Takes the largest of the three sizes. A companion file that does not exist counts as 0.
    for (const QString& p : {Path, Path + "-wal", Path + "-shm"})
        n = std::max(n, QFileInfo(p).size());
    return n;
}

// While it lives, this process cannot make a file larger than Bytes: writes beyond fail as on a full disk.
class TFileSizeLimit {
public:
    explicit TFileSizeLimit(qint64 Bytes)
    {
        // SIGXFSZ is ignored, so a write past the limit fails with an error instead of ending the
        // test process.
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &fSaved);
        rlimit limit = fSaved;
        limit.rlim_cur = rlim_t(Bytes);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the limit that was saved, so writes after the scope may grow the file again.
    ~TFileSizeLimit() { setrlimit(RLIMIT_FSIZE, &fSaved); }

private:
    rlimit fSaved{};
};

} // namespace

class TestHistory : public QObject {
    Q_OBJECT

    QTemporaryDir fDir;
    int fFile = 0;
    // Each call gives a new file in the temporary folder, so no test sees another test's records.
    // filters keeps one file on purpose.
    QString NewPath() { return fDir.filePath(QString("h%1.sqlite").arg(++fFile)); }

private slots:
    void migratesTheFirstVersion()
    {
        const QString path = NewPath();
        QFile script(QString(KORVO_TEST_DATA) + "/history/v1.sql");
        QVERIFY(script.open(QIODevice::ReadOnly));
        QVERIFY(RunSql(path, QString::fromUtf8(script.readAll())));

        // Open runs the migration on the version-1 file.
        THistoryStore store(path.toStdString());
        QVERIFY2(store.Open(), store.Problem().c_str());
        std::vector<THistoryRecord> records = All(store);
        QCOMPARE(records.size(), size_t(3));
        // Newest first; every field of the old records as it was.
        const THistoryRecord& fw = records[2];
        QCOMPARE(fw.Operation, THistoryOperation::hoFirmware);
        QCOMPARE(fw.StartedUtc, std::string("2026-12-16T10:31:02.000Z"));
        QCOMPARE(fw.EndedUtc, std::string("2026-12-16T10:35:40.500Z"));
        QCOMPARE(fw.Computer, std::string("svc-laptop"));
        QCOMPARE(fw.OsUser, std::string("anna"));
        QCOMPARE(fw.ControllerNAD, 5);
        QCOMPARE(fw.ControllerIP, std::string("127.0.0.50"));
        QCOMPARE(fw.ModuleNADBefore, 101);
        QCOMPARE(fw.ModuleNADAfter, std::optional<int32_t>(101));
        QCOMPARE(fw.Serial, std::optional<int64_t>(4711));
        QCOMPARE(fw.CardName, std::string("MBX-AIO8"));
        QCOMPARE(fw.VersionBefore + ">" + fw.VersionAfter, std::string("3.4.0.0>3.5.0.0"));
        QCOMPARE(fw.FileSize, std::optional<int64_t>(65536));
        QCOMPARE(fw.BlocksWritten, 512);
        QCOMPARE(fw.BlockRetries, 3);
        QCOMPARE(fw.Seconds, 278.5);
        QCOMPARE(fw.Status, std::string("ok"));
        QCOMPARE(records[1].Operation, THistoryOperation::hoVerify);
        // The old program's running record has no process to ask: interrupted.
        QCOMPARE(records[0].Operation, THistoryOperation::hoConfiguration);
        QCOMPARE(records[0].Status, std::string(historystatus::Interrupted));

        // The file now has the current schema, and a new record keeps its process.
        THistoryRecord r = Record(THistoryOperation::hoNewNAD, 4713, 5, 103, 104, HistoryTimeNow());
        QVERIFY(store.BeginModule(r) > 0);
        records = All(store);
        QCOMPARE(records.size(), size_t(4));
        const auto added = std::find_if(records.begin(), records.end(),
                                        [](const THistoryRecord& R) { return R.Serial == 4713; });
        QVERIFY(added != records.end());
        QCOMPARE(added->ProcessId, platform::CurrentProcessId());
        QCOMPARE(added->ProcessStart, platform::ProcessStartMark(platform::CurrentProcessId()));
        // A separate connection checks the schema version and WAL journal mode. The handle is
        // reset before removeDatabase so no open connection remains.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec("PRAGMA user_version") && q.next());
        QCOMPARE(q.value(0).toInt(), THistoryStore::SchemaVersion);
        QVERIFY(q.exec("PRAGMA journal_mode") && q.next());
        QCOMPARE(q.value(0).toString(), QString("wal"));
        q.finish();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("check");
    }

    // A file of the second version: a serial that was not read becomes none, the plant's "failed"
    // the word every operation uses, a version after only where a write that went well confirmed
    // it; every record gets an id of its own and waits for the team server.
    void migratesTheSecondVersion()
    {
        const QString path = NewPath();
        QFile script(QString(KORVO_TEST_DATA) + "/history/v2.sql");
        QVERIFY(script.open(QIODevice::ReadOnly));
        QVERIFY(RunSql(path, QString::fromUtf8(script.readAll())));

        THistoryStore store(path.toStdString());
        QVERIFY2(store.Open(), store.Problem().c_str());
        // The expected values themselves come from the v2.sql fixture.
        const std::vector<THistoryRecord> r = All(store); // newest first: new NAD, configuration, plant, firmware
        QCOMPARE(r.size(), size_t(4));
        QCOMPARE(r[3].Serial, std::optional<int64_t>(4711));
        QCOMPARE(r[3].VersionAfter, std::string("3.5.0.0"));
        QCOMPARE(r[2].Operation, THistoryOperation::hoPlantUpdate);
        QCOMPARE(r[2].Status, std::string(historystatus::Error));
        QCOMPARE(r[2].VersionAfter, std::string());
        QCOMPARE(r[2].Reason, std::string("block 51: no answer"));
        QCOMPARE(r[1].Serial, std::optional<int64_t>());
        QCOMPARE(r[1].Status, std::string(historystatus::Cancelled));
        QCOMPARE(r[1].VersionAfter, std::string());
        QCOMPARE(r[0].VersionAfter, std::string());
        QCOMPARE(r[0].ModuleNADAfter, std::optional<int32_t>(114));
        QSet<QString> ids;
        for (const THistoryRecord& x : r)
            ids << QString::fromStdString(x.Uuid);
        QCOMPARE(ids.size(), 4);
        QVERIFY(!ids.contains(QString()));
        // QUuid::Random is version 4. Only one id is checked; the others are checked only for
        // being present and distinct.
        QVERIFY(QUuid::fromString(*ids.begin()).version() == QUuid::Random);
        // Every migrated record counts as waiting for upload.
        QCOMPARE(store.PendingCount(), int64_t(4));
        // Found by controller and NAD when no serial was read, and only then.
        THistoryFilter f;
        f.SerialUnknown = true;
        f.ControllerNAD = 5;
        f.ModuleNAD = 103;
        std::vector<THistoryRecord> found;
        std::string error;
        QVERIFY(store.Query(f, found, error));
        QCOMPARE(found.size(), size_t(1));
        f.ModuleNAD = 101;
        QVERIFY(store.Query(f, found, error));
        QCOMPARE(found.size(), size_t(0));
    }

    // What the uploader sends: a record's latest revision until that revision is marked uploaded. A
    // record that changes after it was read for an upload stays pending; a record stored whole after
    // its start was stored after all stays one record.
    void uploadBookkeeping()
    {
        THistoryStore store(NewPath().toStdString());
        QVERIFY(store.Open());
        THistoryRecord r = NewHistoryRecord(THistoryOperation::hoFirmware);
        r.Serial = 50104;
        // BeginModule returns the row key. The running revision is pending at once.
        const int64_t key = store.BeginModule(r);
        QVERIFY(key > 0);
        std::vector<THistoryStore::TUpload> pending;
        std::string error;
        QVERIFY(store.PendingUploads(100, pending, error));
        QCOMPARE(pending.size(), size_t(1));
        QCOMPARE(pending[0].Record.Uuid, r.Uuid);
        QCOMPARE(pending[0].Record.Status, std::string(historystatus::Running));

        EndHistoryRecord(r, historystatus::Ok, {});
        // The record ends after its running revision was read for upload. MarkUploaded must mark
        // only the revision it read, so the ended revision stays pending.
        store.EndModule(key, r); // ends while its running revision is on the way
        QVERIFY(store.MarkUploaded(pending, error));
        QCOMPARE(store.PendingCount(), int64_t(1));
        QVERIFY(store.PendingUploads(100, pending, error));
        QCOMPARE(pending.size(), size_t(1));
        QCOMPARE(pending[0].Record.Status, std::string(historystatus::Ok));
        QVERIFY(store.MarkUploaded(pending, error));
        QCOMPARE(store.PendingCount(), int64_t(0));

        // Key 0 means there is no stored start. The record is matched by its Uuid, so the count
        // stays at one and the new revision becomes pending again.
        store.EndModule(0, r); // its start "could not be stored": the same record, completed again
        QCOMPARE(All(store).size(), size_t(1));
        QCOMPARE(store.PendingCount(), int64_t(1));
    }

    // Records stored together go in one transaction: another program sees none of them until all
    // are stored, and the uploader is woken once, when they are.
    void storedTogether()
    {
        const QString path = NewPath();
        THistoryStore store(path.toStdString());
        QVERIFY(store.Open());
        int woken = 0;
        store.OnRecorded = [&] { ++woken; };
        // A second store on the same file stands in for another program. Because it reads while
        // the first store holds its transaction, it sees none of the records yet.
        THistoryStore other(path.toStdString());
        QVERIFY(other.Open());
        THistoryRecord first = NewHistoryRecord(THistoryOperation::hoPlantUpdate);
        const THistoryRecord second = NewHistoryRecord(THistoryOperation::hoPlantUpdate);
        store.StoreTogether([&] {
            const int64_t key = store.BeginModule(first);
            QVERIFY(store.BeginModule(second) > 0);
            EndHistoryRecord(first, historystatus::Ok, {});
            store.EndModule(key, first);
            QVERIFY(All(other).empty());
            QCOMPARE(woken, 0);
        });
        QCOMPARE(woken, 1);
        std::vector<std::string> statuses;
        for (const THistoryRecord& r : All(other))
            statuses.push_back(r.Uuid == first.Uuid ? "first " + r.Status : "second " + r.Status);
        std::sort(statuses.begin(), statuses.end());
        QCOMPARE(statuses, (std::vector<std::string>{"first ok", "second running"}));
    }

    // An end whose start is no longer in the file (rolled back, say) stores the record whole, and
    // an end never writes over another record that holds its key.
    void endWithoutItsStart()
    {
        const QString path = NewPath();
        THistoryStore store(path.toStdString());
        QVERIFY(store.Open());
        THistoryRecord lost = NewHistoryRecord(THistoryOperation::hoPlantUpdate);
        const THistoryRecord other = NewHistoryRecord(THistoryOperation::hoPlantUpdate);
        const int64_t lostKey = store.BeginModule(lost);
        const int64_t otherKey = store.BeginModule(other);
        QVERIFY(lostKey > 0 && otherKey > 0);
        // Deletes the start through another connection, so the store's key now points at nothing.
        QVERIFY(RunSql(path, QString("DELETE FROM service_history WHERE id = %1").arg(lostKey)));
        EndHistoryRecord(lost, historystatus::Ok, {});
        store.EndModule(lostKey, lost);
        THistoryRecord stranger = NewHistoryRecord(THistoryOperation::hoVerify);
        EndHistoryRecord(stranger, historystatus::Error, "x");
        // otherKey belongs to a record with another Uuid, so the stranger is stored as a record of
        // its own and other stays running.
        store.EndModule(otherKey, stranger);
        std::map<std::string, std::string> status;
        for (const THistoryRecord& r : All(store))
            status[r.Uuid] = r.Status;
        QCOMPARE(status.size(), size_t(3));
        QCOMPARE(status[lost.Uuid], std::string(historystatus::Ok));
        QCOMPARE(status[other.Uuid], std::string(historystatus::Running));
        QCOMPARE(status[stranger.Uuid], std::string(historystatus::Error));
        // Neither case counts as a problem worth reporting.
        QVERIFY(store.Problem().empty());
    }

    // A turn whose commit fails (the disk full here: a file size limit) is told, and nothing of it
    // is lost: the next write stores its records again, each once, in their latest state.
    void failedCommitLosesNothing()
    {
        const QString path = NewPath();
        THistoryStore store(path.toStdString());
        QVERIFY(store.Open());
        QStringList told;
        store.OnProblem = [&](const std::string& Text) { told << QString::fromStdString(Text); };
        std::vector<THistoryRecord> records;
        for (int i = 0; i < 40; ++i) {
            records.push_back(NewHistoryRecord(THistoryOperation::hoPlantUpdate));
            // Forty reasons of 8000 bytes each come to about 320 KB, far past the 4096 bytes of
            // room allowed, so the commit must fail.
            records.back().Reason = std::string(8000, char('a' + i % 26));
        }
        std::vector<int64_t> keys;
        {
            const TFileSizeLimit limit(FileSizes(path) + 4096);
            store.StoreTogether([&] {
                for (const THistoryRecord& r : records)
                    keys.push_back(store.BeginModule(r));
            });
        }
        QCOMPARE(told.size(), 1);
        QVERIFY(All(store).empty());
        EndHistoryRecord(records[0], historystatus::Ok, {});
        // The retry writes every record of the failed turn once, record 0 as ended and the other
        // 39 still running.
        store.StoreTogether([&] { store.EndModule(keys[0], records[0]); });
        const std::vector<THistoryRecord> stored = All(store);
        QCOMPARE(stored.size(), records.size());
        for (const THistoryRecord& r : stored)
            QCOMPARE(r.Status, std::string(r.Uuid == records[0].Uuid ? historystatus::Ok : historystatus::Running));
    }

    // A history file on a network drive is left alone: one notice that names it and the team server,
    // and the records go to the usual local file.
    void networkDriveGoesLocal()
    {
        const QByteArray data = qgetenv("XDG_DATA_HOME");
        // Points the local data folder into the temporary folder, so DefaultPath() lands there.
        // The old value is restored at the end, or unset if there was none.
        qputenv("XDG_DATA_HOME", fDir.filePath("local-data").toUtf8());
        const QString shared = fDir.filePath("net/history.sqlite");
        THistoryStore store(shared.toStdString());
        // Treats every path under "net" as a network drive, in place of the real check.
        store.IsNetworkPath = [&](const std::string& P) { return QString::fromStdString(P).startsWith(fDir.filePath("net")); };
        QStringList told;
        store.OnProblem = [&](const std::string& Text) { told << QString::fromStdString(Text); };
        QVERIFY(store.Open());
        QCOMPARE(store.Path(), THistoryStore::DefaultPath());
        QVERIFY(store.Path().rfind(fDir.filePath("local-data").toStdString(), 0) == 0);
        QVERIFY(store.BeginModule(NewHistoryRecord(THistoryOperation::hoVerify)) > 0);
        QCOMPARE(told.size(), 1);
        QVERIFY2(told[0].contains(shared) && told[0].contains("network drive") && told[0].contains("HistoryServer"),
                 qPrintable(told[0]));
        // The shared file is never created, not even as an empty database.
        QVERIFY(!QFile::exists(shared));
        QCOMPARE(All(store).size(), size_t(1));
        if (data.isNull())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", data);
    }

    // Times are kept in UTC and shown in local time with the offset; CSV and JSON get ISO 8601.
    void timeTexts_data()
    {
        QTest::addColumn<QString>("utc");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("iso");
        QTest::newRow("winter") << "2026-12-16T09:13:05.123Z" << "2026-12-16 10:13:05 +01:00"
                                << "2026-12-16T10:13:05.123+01:00";
        QTest::newRow("summer") << "2026-07-01T09:13:05.000Z" << "2026-07-01 11:13:05 +02:00"
                                << "2026-07-01T11:13:05.000+02:00";
        // Text that is not a time passes through all three conversions unchanged.
        QTest::newRow("not a time") << "garbage" << "garbage" << "garbage";
    }
    void timeTexts()
    {
        QFETCH(QString, utc);
        QFETCH(QString, shown);
        QFETCH(QString, iso);
        const QByteArray tz = qgetenv("TZ");
        // The POSIX rule gives UTC+1 in winter and UTC+2 from the last Sunday of March to the last
        // Sunday of October. tzset makes the C library read it again.
        qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
        tzset();
        QCOMPARE(QString::fromStdString(HistoryLocalTime(utc.toStdString())), shown);
        QCOMPARE(QString::fromStdString(HistoryIsoTime(utc.toStdString())), iso);
        THistoryRecord r = NewHistoryRecord(THistoryOperation::hoVerify);
        r.StartedUtc = utc.toStdString();
        QVERIFY(QString::fromStdString(HistoryCsv({r})).split('\n')[1].startsWith(iso + ","));
        if (tz.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", tz);
        tzset();
    }

    void interruptedOnlyWhenItsProgramIsGone_data()
    {
        // A process that has already ended leaves an id that belongs to no running program. 999999
        // is used if no id was reported.
        QProcess ended;
        ended.start("true", QStringList{});
        QVERIFY(ended.waitForFinished());
        const int64_t gone = ended.processId() > 0 ? ended.processId() : 999999;
        const int64_t self = platform::CurrentProcessId();
        const std::string here = platform::ComputerName();
        QTest::addColumn<QString>("computer");
        QTest::addColumn<qint64>("pid");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("status");
        QTest::newRow("this program, still running")
            << QString::fromStdString(here) << qint64(self) << QString::fromStdString(platform::ProcessStartMark(self))
            << "running";
        QTest::newRow("a program that ended") << QString::fromStdString(here) << qint64(gone) << "" << "interrupted";
        // Gives this process's own id with a start mark that does not match, standing for an id
        // reused by another program.
        QTest::newRow("its id now another program's") << QString::fromStdString(here) << qint64(self) << "1"
                                                      << "interrupted";
        // A record from another computer cannot be checked, so it stays running.
        QTest::newRow("another computer's") << "another-host" << qint64(gone) << "" << "running";
    }
    void interruptedOnlyWhenItsProgramIsGone()
    {
        QFETCH(QString, computer);
        QFETCH(qint64, pid);
        QFETCH(QString, start);
        QFETCH(QString, status);
        const QString path = NewPath();
        {
            THistoryStore writer(path.toStdString());
            QVERIFY(writer.Open());
            THistoryRecord r = NewHistoryRecord(THistoryOperation::hoFirmware);
            r.Computer = computer.toStdString();
            r.ProcessId = pid;
            r.ProcessStart = start.toStdString();
            QVERIFY(writer.BeginModule(r) > 0);
        }
        THistoryStore reader(path.toStdString());
        QVERIFY(reader.Open());
        const std::vector<THistoryRecord> records = All(reader);
        QCOMPARE(records.size(), size_t(1));
        QCOMPARE(QString::fromStdString(records[0].Status), status);
    }

    void neverInTheWay_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("says");
        QTest::newRow("damaged file") << "damaged" << "damaged";
        QTest::newRow("folder under a file") << "under a file" << "cannot be created";
        QTest::newRow("newer version") << "newer" << "newer version";
    }
    void neverInTheWay()
    {
        QFETCH(QString, kind);
        QFETCH(QString, says);
        QString path = NewPath();
        if (kind == "damaged") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The SQLite header text is followed by filler bytes, so the file looks like a
            // database but cannot be read as one.
            f.write(QByteArray("SQLite format 3").append(4096, '\x5A'));
        } else if (kind == "under a file") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("a file, not a folder");
            // The parent of the path is a plain file, so the folder cannot be created.
            path += "/history.sqlite";
        } else {
            QVERIFY(RunSql(path, "CREATE TABLE later (x);\nPRAGMA user_version = 99"));
        }
        // For the folder case the snapshot is of the file that is in the way, since the history
        // file cannot exist.
        const QByteArray before = FileBytes(kind == "under a file" ? QFileInfo(path).path() : path);

        THistoryStore store(path.toStdString());
        QStringList told;
        store.OnProblem = [&](const std::string& Text) { told << QString::fromStdString(Text); };
        // The result of Open is ignored because it is expected to fail in every row.
        store.Open();
        THistoryRecord r = Record(THistoryOperation::hoFirmware, 1, 5, 10, 10, HistoryTimeNow());
        QCOMPARE(store.BeginModule(r), int64_t(0));
        store.EndModule(0, r);
        store.EndModule(0, r);
        // One failing start and two ends still produce only one notice, which names the path and
        // the reason.
        QCOMPARE(told.size(), 1);
        QVERIFY2(told[0].contains(path) && told[0].contains(says), qPrintable(told[0]));
        QCOMPARE(FileBytes(kind == "under a file" ? QFileInfo(path).path() : path), before);
    }

    // Another program holds the file's write lock: the records wait a short while, then are given
    // up with one notice; a record whose start was lost is stored whole at its end once the lock is
    // gone, and the other program's record is kept.
    void lockedByAnotherProgram()
    {
        const QString path = NewPath();
        THistoryStore store(path.toStdString());
        QStringList told;
        store.OnProblem = [&](const std::string& Text) { told << QString::fromStdString(Text); };
        QVERIFY(store.Open());
        {
            QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other");
            other.setDatabaseName(path);
            QVERIFY(other.open());
            QSqlQuery q(other);
            // BEGIN IMMEDIATE takes the write lock at once and holds it until COMMIT, so every
            // write from the store has to wait.
            QVERIFY(q.exec("BEGIN IMMEDIATE"));
            QVERIFY(q.exec("INSERT INTO service_history (operation, started_utc, status, serial) "
                           "VALUES ('split', '2026-01-01T00:00:00.000Z', 'ok', 77)"));
            THistoryRecord r = Record(THistoryOperation::hoFirmware, 9, 5, 10, 10, HistoryTimeNow());
            QCOMPARE(store.BeginModule(r), int64_t(0));
            QCOMPARE(store.BeginModule(r), int64_t(0));
            // Two starts given up still produce one notice.
            QCOMPARE(told.size(), 1);
            QVERIFY2(told[0].contains("locked") && told[0].contains(path), qPrintable(told[0]));
            QVERIFY(q.exec("COMMIT"));
            q.finish();
            other.close();
            // The lock is gone now, so the record whose start was lost is stored whole at its end.
            store.EndModule(0, r);
        }
        QSqlDatabase::removeDatabase("other");
        const std::vector<THistoryRecord> records = All(store);
        QCOMPARE(records.size(), size_t(2));
        // The record started now sorts before the other program's earlier one, since records come
        // newest first.
        QCOMPARE(records[0].Serial, std::optional<int64_t>(9));
        QCOMPARE(records[0].Status, std::string("ok"));
        QCOMPARE(records[1].Serial, std::optional<int64_t>(77));
    }

    void filters_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QList<qint64>>("serials");
        QTest::newRow("none: newest first") << "" << QList<qint64>{3, 2, 2, 1};
        QTest::newRow("serial") << "serial 2" << QList<qint64>{2, 2};
        QTest::newRow("controller") << "controller 6" << QList<qint64>{3};
        // The module filter matches the NAD before or after, so 20 finds both serial-2 records and
        // 21 finds only the record that changed the NAD.
        QTest::newRow("module NAD before") << "module 20" << QList<qint64>{2, 2};
        QTest::newRow("module NAD after") << "module 21" << QList<qint64>{2};
        QTest::newRow("since") << "since 2026-03-01" << QList<qint64>{3, 2};
        QTest::newRow("all of them") << "serial 2,controller 5,module 21,since 2026-03-01" << QList<qint64>{2};
    }
    void filters()
    {
        QFETCH(QString, filter);
        QFETCH(QList<qint64>, serials);
        // The static path makes every row share one file, which is seeded only while it is empty.
        static const QString path = NewPath();
        THistoryStore store(path.toStdString());
        QVERIFY(store.Open());
        if (All(store).empty()) {
            store.EndModule(0, Record(THistoryOperation::hoFirmware, 1, 5, 10, 10, "2026-01-10T08:00:00.000Z"));
            store.EndModule(0, Record(THistoryOperation::hoVerify, 2, 5, 20, 20, "2026-02-10T08:00:00.000Z"));
            store.EndModule(0, Record(THistoryOperation::hoNewNAD, 2, 5, 20, 21, "2026-03-10T08:00:00.000Z"));
            store.EndModule(0, Record(THistoryOperation::hoSplit, 3, 6, 30, 31, "2026-04-10T08:00:00.000Z"));
        }
        THistoryFilter f;
        for (const QString& part : filter.split(',', Qt::SkipEmptyParts)) {
            // Each comma-separated part is "name value", and section(' ', 1) is the text after the
            // first space.
            const QString value = part.section(' ', 1);
            if (part.startsWith("serial"))
                f.Serial = value.toLongLong();
            else if (part.startsWith("controller"))
                f.ControllerNAD = value.toInt();
            else if (part.startsWith("module"))
                f.ModuleNAD = value.toInt();
            else
                f.SinceUtc = HistorySinceFromText(value.toStdString());
        }
        std::vector<THistoryRecord> records;
        std::string error;
        QVERIFY(store.Query(f, records, error));
        QList<qint64> got;
        for (const THistoryRecord& r : records)
            got << qint64(r.Serial.value_or(-1));
        QCOMPARE(got, serials);
    }

    void serialHint_data()
    {
        // The hint counts a write as verified only when a later verify has the same Sha256. An
        // earlier verify or a different image leaves it not verified.
        QTest::addColumn<QStringList>("records"); // newest first: "operation,status,before,after,sha[,nad after]"
        QTest::addColumn<QString>("hint");
        QTest::newRow("verified") << QStringList{"verify,ok,3.5.0.0,3.5.0.0,AA", "firmware,ok,3.4.0.0,3.5.0.0,AA"}
                                  << "T, 3.4.0.0 -> 3.5.0.0, verified";
        QTest::newRow("a verify of another image") << QStringList{"verify,ok,3.5.0.0,3.5.0.0,BB",
                                                                  "firmware,ok,3.4.0.0,3.5.0.0,AA"}
                                                   << "T, 3.4.0.0 -> 3.5.0.0, not verified";
        QTest::newRow("a verify before the write")
            << QStringList{"firmware,ok,3.4.0.0,3.5.0.0,AA", "verify,ok,3.4.0.0,3.4.0.0,AA"}
            << "T, 3.4.0.0 -> 3.5.0.0, not verified";
        QTest::newRow("failed write") << QStringList{"firmware,error,3.4.0.0,3.4.0.0,AA"}
                                      << "T, 3.4.0.0 -> 3.4.0.0, error";
        QTest::newRow("new NAD, reads skipped")
            << QStringList{"read firmware,ok,3.4.0.0,3.4.0.0,CC", "new NAD,ok,3.4.0.0,3.4.0.0,,12"}
            << "T, NAD 10 -> 12";
        QTest::newRow("no write") << QStringList{"read firmware,ok,3.4.0.0,3.4.0.0,CC"} << "";
    }
    void serialHint()
    {
        QFETCH(QStringList, records);
        QFETCH(QString, hint);
        std::vector<THistoryRecord> list;
        for (const QString& text : records) {
            const QStringList f = text.split(',');
            THistoryRecord r = Record(*HistoryOperationFromName(f[0].toStdString()), 1, 5, 10,
                                      f.size() > 5 ? f[5].toInt() : 10, "2026-12-16T10:31:02.000Z");
            r.Status = f[1].toStdString();
            r.VersionBefore = f[2].toStdString();
            r.VersionAfter = f[3].toStdString();
            r.Sha256 = f[4].toStdString();
            list.push_back(r);
        }
        // The start time is shown without its offset and replaces T in the expected hint. An empty
        // hint, for a list with no write, stays empty.
        const QString when = QString::fromStdString(HistoryLocalTime("2026-12-16T10:31:02.000Z", false));
        QCOMPARE(QString::fromStdString(LastWriteHint(list)), hint.isEmpty() ? hint : hint.replace("T", when));
    }
};

QTEST_GUILESS_MAIN(TestHistory)
#include "tst_stores_history.moc"
