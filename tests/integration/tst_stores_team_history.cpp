// The team's service history against a real PostgreSQL server (tests/support/pg-server, inside the
// private network namespace), logged in as the service laptops' role with only the README's grants:
// two laptops' files uploaded to one server and read back field by field, the server's filters
// matching the local ones; a running record that ends after its upload, and a late older revision
// that changes nothing; the server killed in the middle of a run and started again (nothing lost,
// nothing doubled, the user told once); a server that refuses the records in each of its ways,
// which costs nothing but the upload. And the server's address as the settings give it.
#include "PgServer.h"
#include "TestSupport.h"

#include "stores/HistoryServer.h"
#include "stores/HistoryUploader.h"

#include <QTemporaryDir>

#include <algorithm>
#include <mutex>

using namespace testsupport;

namespace {

// Builds a record with fixed values for every field the caller does not give; the file name holds
// an apostrophe, double quotes and a backslash, and the field-by-field comparisons require them to
// come back from the server unchanged.
THistoryRecord Make(THistoryOperation Operation, std::optional<int64_t> Serial, int32_t Controller, int32_t Before,
                    std::optional<int32_t> After, const std::string& Started, const std::string& Computer)
{
    THistoryRecord r = NewHistoryRecord(Operation);
    r.StartedUtc = Started;
    r.Computer = Computer;
    r.OsUser = "anna";
    r.ControllerNAD = Controller;
    r.ControllerIP = "127.0.0.2";
    r.ModuleNADBefore = Before;
    r.ModuleNADAfter = After;
    r.Serial = Serial;
    r.CardID = 29;
    r.CardName = "MBX-AIO8";
    r.VersionBefore = "3.4.0.0";
    r.FileName = "/firmware/It's \"quoted\" \\ here.hex";
    r.FileSize = 65536;
    r.Sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    r.BlocksWritten = 512;
    r.BlockRetries = 3;
    return r;
}

// Takes the record by value and returns a finished copy. VersionAfter is set only for an "ok"
// firmware run, and any other status gets a reason: the verify at "error" in initTestCase ends
// with Reason "block 17: no answer" and no VersionAfter.
THistoryRecord Ended(THistoryRecord R, const std::string& Ended, double Seconds, const std::string& Status)
{
    R.EndedUtc = Ended;
    R.Seconds = Seconds;
    R.Status = Status;
    if (Status == "ok" && R.Operation == THistoryOperation::hoFirmware)
        R.VersionAfter = "3.5.0.0";
    if (Status != "ok")
        R.Reason = "block 17: no answer";
    return R;
}

// Every field but the store's row number; empty when the records are the same.
QString Difference(const THistoryRecord& A, const THistoryRecord& B)
{
    // Absent optional values print as "none", so a missing serial never equals serial 0, and
    // Seconds keeps 17 significant digits, so two doubles that differ only in their last bits
    // still count as different.
    const auto text = [](const THistoryRecord& R) {
        return QStringList{QString::fromStdString(R.Uuid), QString::number(int(R.Operation)),
                           QString::fromStdString(R.StartedUtc), QString::fromStdString(R.EndedUtc),
                           QString::fromStdString(R.Computer), QString::fromStdString(R.OsUser),
                           QString::fromStdString(R.ProgramVersion), QString::number(R.ProcessId),
                           QString::fromStdString(R.ProcessStart), QString::number(R.ControllerNAD),
                           QString::fromStdString(R.ControllerIP), QString::number(R.ModuleNADBefore),
                           R.ModuleNADAfter ? QString::number(*R.ModuleNADAfter) : "none",
                           R.Serial ? QString::number(*R.Serial) : "none", R.CardID ? QString::number(*R.CardID) : "none",
                           QString::fromStdString(R.CardName), QString::fromStdString(R.VersionBefore),
                           QString::fromStdString(R.VersionAfter), QString::fromStdString(R.FileName),
                           R.FileSize ? QString::number(*R.FileSize) : "none", QString::fromStdString(R.Sha256),
                           QString::fromStdString(R.Status), QString::fromStdString(R.Reason),
                           QString::number(R.BlocksWritten), QString::number(R.BlockRetries),
                           QString::number(R.Seconds, 'g', 17)}
            .join(" | ");
    };
    const QString a = text(A), b = text(B);
    // On a difference both lines are returned, so the failure message shows the two records one
    // above the other.
    return a == b ? QString() : a + "\n  vs\n" + b;
}

// Keeps the order of the records, so comparing two of these lists also compares their order.
QStringList Uuids(const std::vector<THistoryRecord>& Records)
{
    QStringList ids;
    for (const THistoryRecord& r : Records)
        ids << QString::fromStdString(r.Uuid);
    return ids;
}

// Opens a new store for each call, so it reads what the file holds at that moment; a failed query
// only logs a warning and returns what Query left in the vector.
std::vector<THistoryRecord> Local(const QString& Path, const THistoryFilter& Filter = {})
{
    THistoryStore store(Path.toStdString());
    std::vector<THistoryRecord> records;
    std::string error;
    if (!store.Query(Filter, records, error))
        qWarning() << error.c_str();
    return records;
}

int64_t Waiting(const QString& Path)
{
    THistoryStore store(Path.toStdString());
    // -1 when the file cannot be opened, so a wait for 0 pending records cannot pass by accident.
    return store.Open() ? store.PendingCount() : -1;
}

// What an uploader told, from its thread.
struct TTold {
    // OnProblem is called on the uploader's thread while the test thread reads, so Add and Get
    // both take this lock and Get hands back a copy.
    std::mutex Mutex;
    QStringList Texts;
    void Add(const std::string& Text)
    {
        std::lock_guard<std::mutex> lock(Mutex);
        Texts << QString::fromStdString(Text);
    }
    QStringList Get()
    {
        std::lock_guard<std::mutex> lock(Mutex);
        return Texts;
    }
};

} // namespace

// All cases share one server, started once. The laptops' five records live in fTeam, and every
// case that uploads or changes a database makes a database of its own, which keeps the count of
// five in twoLaptopsReadEachOther true.
class TestTeamHistory : public QObject {
    Q_OBJECT

    QTemporaryDir fDir;
    TPgServer fServer;
    // Counters that make each name unique: team1, team2, … and laptop1.sqlite, laptop2.sqlite, …
    int fDatabases = 0;
    int fFiles = 0;
    // The two laptops of the shared-server cases.
    QString fLaptopA, fLaptopB;
    // Name of the database that holds laptop A's three records and laptop B's two records.
    std::string fTeam;

    // The counter is raised before use, so the first name is laptop1.sqlite; only the path is made
    // here, not the file.
    QString NewFile() { return fDir.filePath(QString("laptop%1.sqlite").arg(++fFiles)); }

    // A team database of its own for a case, set up as the README says.
    std::string NewDatabase()
    {
        const QString name = QString("team%1").arg(++fDatabases);
        QString error;
        // A failed setup only warns; the case then fails when it cannot use the database.
        if (!fServer.SetUpTeamDatabase(name, &error))
            qWarning() << error;
        return name.toStdString();
    }

    // The address carries no password; unless a case passes one, the login's password comes from
    // the password file written in initTestCase.
    THistoryServerAddress Laptop(const std::string& Database) const
    {
        return fServer.Address(TPgServer::Laptop, Database);
    }

    std::vector<THistoryRecord> OnServer(const std::string& Database, const THistoryFilter& Filter = {})
    {
        // A new server object on each call, so every poll inside qWaitFor sees what the server
        // holds now.
        THistoryServer server(Laptop(Database));
        std::vector<THistoryRecord> records;
        std::string error;
        if (!server.Query(Filter, records, error))
            qWarning() << error.c_str();
        return records;
    }

    // Scans the whole database for the uuid; nullopt while the record has not been uploaded yet.
    std::optional<THistoryRecord> OnServer(const std::string& Database, const std::string& Uuid)
    {
        for (const THistoryRecord& r : OnServer(Database))
            if (r.Uuid == Uuid)
                return r;
        return std::nullopt;
    }

private slots:
    void initTestCase()
    {
        REQUIRE_PRIVATE_NETWORK();
        QVERIFY(fDir.isValid());
        QString error;
        QVERIFY2(fServer.Start(&error), qPrintable(error));
        // The laptops' password comes from the password file, as on a service laptop.
        QVERIFY(WritePgpass(fDir.filePath("pgpass"), fServer.Port(), {{TPgServer::Laptop, TPgServer::LaptopPassword}}));

        // Two laptops that worked on the same module (serial 50104) and on others.
        fTeam = NewDatabase();
        fLaptopA = NewFile();
        fLaptopB = NewFile();
        THistoryStore a(fLaptopA.toStdString()), b(fLaptopB.toStdString());
        QVERIFY(a.Open() && b.Open());
        // Hour 8 becomes "08", so these start times sort as text in time order, which the
        // newest-first comparison of the server's list relies on.
        const auto h = [](int Hour) { return QString("2026-12-16T%1:31:02.123Z").arg(Hour, 2, 10, QChar('0')).toStdString(); };
        // Key 0 is passed because these finished records never had a BeginModule.
        a.EndModule(0, Ended(Make(THistoryOperation::hoFirmware, 50104, 5, 21, 31, h(8), "laptop-a"), h(9), 278.5, "ok"));
        a.EndModule(0, Ended(Make(THistoryOperation::hoSplit, std::nullopt, 5, 24, 40, h(10), "laptop-a"), h(11), 1.25, "ok"));
        a.EndModule(0, Ended(Make(THistoryOperation::hoVerify, 50105, 6, 22, 22, h(12), "laptop-a"), h(13), 12.0, "error"));
        b.EndModule(0, Ended(Make(THistoryOperation::hoConfiguration, 50104, 6, 31, 31, h(9), "laptop-b"), h(10), 3.5, "ok"));
        // Laptop B's last record is begun but never ended, so one of the five on the server is
        // still running; at hour 14 it is also the newest.
        b.BeginModule(Make(THistoryOperation::hoFirmware, 50106, 5, 27, std::nullopt, h(14), "laptop-b"));
        // Each laptop syncs once, in the foreground. Waiting 0 shows that all of its records went
        // up, so the later cases read 3 + 2 = 5 records.
        for (const QString& laptop : {fLaptopA, fLaptopB}) {
            THistoryUploader uploader(laptop.toStdString(), Laptop(fTeam));
            const THistoryUploader::TSyncResult r = uploader.SyncNow();
            QVERIFY2(r.Ok, r.Error.c_str());
            QCOMPARE(r.Waiting, int64_t(0));
        }
    }

    void urls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("address"); // user|host|port|database|sslmode, or the error's words
        QTest::newRow("every part") << "postgresql://korvo@db.example:5433/team?sslmode=verify-full"
                                    << "korvo|db.example|5433|team|verify-full";
        QTest::newRow("libpq's short scheme, default port") << "postgres://korvo@db/team" << "korvo|db|5432|team|";
        // The brackets around an IPv6 host are not part of the host that comes out.
        QTest::newRow("IPv6 host") << "postgresql://korvo@[::1]:6000/team" << "korvo|::1|6000|team|";
        // "%40" in the user is decoded, giving "svc@plant".
        QTest::newRow("encoded user") << "postgresql://svc%40plant@db/team" << "svc@plant|db|5432|team|";
        QTest::newRow("a password") << "postgresql://korvo:s3cret@db/team" << "error:holds a password";
        // An empty password is refused too, so a colon after the user is enough to fail.
        QTest::newRow("an empty password") << "postgresql://korvo:@db/team" << "error:holds a password";
        QTest::newRow("no user") << "postgresql://db/team" << "error:no user";
        QTest::newRow("no database") << "postgresql://korvo@db" << "error:no database";
        QTest::newRow("unknown sslmode") << "postgresql://korvo@db/team?sslmode=sometimes" << "error:sslmode";
        QTest::newRow("a password as parameter") << "postgresql://korvo@db/team?password=s3cret"
                                                 << "error:unknown parameter";
        QTest::newRow("another database") << "mysql://korvo@db/team" << "error:postgresql://";
    }
    void urls()
    {
        QFETCH(QString, url);
        QFETCH(QString, address);
        THistoryServerAddress a;
        std::string error;
        const bool ok = ParseHistoryServerUrl(url.toStdString(), a, error);
        if (address.startsWith("error:")) {
            QVERIFY(!ok);
            QVERIFY2(QString::fromStdString(error).contains(address.mid(6)), error.c_str());
            // No error text may repeat the password from the URL.
            QVERIFY2(!QString::fromStdString(error).contains("s3cret"), error.c_str());
            return;
        }
        QVERIFY2(ok, error.c_str());
        // An absent port comes out as 5432 and an absent sslmode as an empty last field, as the
        // rows above show.
        QCOMPARE(QString::fromStdString(a.User + "|" + a.Host + "|" + std::to_string(a.Port) + "|" + a.Database + "|" +
                                        a.SslMode),
                 address);
    }

    // Each laptop reads the other's records from the server, every field as it was recorded.
    void twoLaptopsReadEachOther()
    {
        std::vector<THistoryRecord> local = Local(fLaptopA);
        for (const THistoryRecord& r : Local(fLaptopB))
            local.push_back(r);
        // Start times are compared as text, newest first; this works because they all share one
        // zero-padded format.
        std::sort(local.begin(), local.end(),
                  [](const THistoryRecord& x, const THistoryRecord& y) { return x.StartedUtc > y.StartedUtc; });
        const std::vector<THistoryRecord> team = OnServer(fTeam);
        // Three records from laptop A and two from laptop B.
        QCOMPARE(team.size(), size_t(5));
        QCOMPARE(Uuids(team), Uuids(local)); // newest first, as the local file lists them
        for (size_t i = 0; i < team.size(); ++i)
            QVERIFY2(Difference(team[i], local[i]).isEmpty(), qPrintable(Difference(team[i], local[i])));
    }

    // The same filter keeps the same records on the server as in the two files.
    void serverFiltersAsTheFileDoes_data()
    {
        QTest::addColumn<qint64>("serial"); // -1: none; -2: records without a serial
        QTest::addColumn<int>("controller");
        QTest::addColumn<int>("module");
        QTest::addColumn<QString>("since");
        QTest::newRow("serial") << qint64(50104) << -1 << -1 << "";
        QTest::newRow("no serial") << qint64(-2) << -1 << -1 << "";
        QTest::newRow("controller") << qint64(-1) << 6 << -1 << "";
        QTest::newRow("NAD before") << qint64(-1) << -1 << 21 << "";
        // 21 occurs only in laptop A's firmware run, as its NAD before; 31 occurs as that run's
        // NAD after and in laptop B's configuration.
        QTest::newRow("NAD after") << qint64(-1) << -1 << 31 << "";
        // This is exactly the start time of laptop A's split, so the boundary record is judged the
        // same way by both sides.
        QTest::newRow("since") << qint64(-1) << -1 << -1 << "2026-12-16T10:31:02.123Z";
        // With these records, serial 50104 keeps laptop A's firmware run and laptop B's
        // configuration; adding controller 5 leaves only the firmware run.
        QTest::newRow("serial and controller") << qint64(50104) << 5 << -1 << "";
    }
    void serverFiltersAsTheFileDoes()
    {
        QFETCH(qint64, serial);
        QFETCH(int, controller);
        QFETCH(int, module);
        QFETCH(QString, since);
        THistoryFilter f;
        // -1 leaves a filter field unset, so a row filters only on the columns it gives.
        if (serial >= 0)
            f.Serial = serial;
        f.SerialUnknown = serial == -2;
        if (controller >= 0)
            f.ControllerNAD = controller;
        if (module >= 0)
            f.ModuleNAD = module;
        f.SinceUtc = since.toStdString();
        // Each file is filtered on its own and the results are joined; both lists are sorted
        // because the server's order interleaves the two laptops.
        QStringList expected = Uuids(Local(fLaptopA, f)) + Uuids(Local(fLaptopB, f));
        const QStringList team = Uuids(OnServer(fTeam, f));
        // A row whose filter kept nothing on either side would pass the comparison trivially, so
        // the server must return something.
        QVERIFY(!team.isEmpty());
        QStringList sorted = team;
        sorted.sort();
        expected.sort();
        QCOMPARE(sorted, expected);
    }

    // A running record goes up as soon as it is stored and is completed on the server when the
    // module ends; an older revision that arrives late changes nothing there.
    void recordThatEndsLater()
    {
        const std::string team = NewDatabase();
        const QString path = NewFile();
        THistoryStore store(path.toStdString());
        QVERIFY(store.Open());
        THistoryUploader uploader(path.toStdString(), Laptop(team));
        // Each stored revision wakes the background uploader instead of leaving it to wait for its
        // next try.
        store.OnRecorded = [&uploader] { uploader.Trigger(); };
        uploader.Start();

        THistoryRecord r = Make(THistoryOperation::hoFirmware, 50200, 5, 21, std::nullopt, HistoryTimeNow(), "laptop-a");
        const int64_t key = store.BeginModule(r);
        QVERIFY(key > 0);
        // Polls the server for up to a minute until the running revision has arrived.
        QVERIFY(QTest::qWaitFor([&] { return OnServer(team, r.Uuid).has_value(); }, 60000));
        const THistoryRecord running = *OnServer(team, r.Uuid);
        QCOMPARE(running.Status, std::string(historystatus::Running));

        // Completes the same record, under the same uuid and store key, as a module run ends.
        r.ModuleNADAfter = 21;
        EndHistoryRecord(r, "ok", {});
        r.VersionAfter = "3.5.0.0";
        store.EndModule(key, r);
        // value_or(running) treats a record not found as still running, so the poll never
        // dereferences an empty optional.
        QVERIFY(QTest::qWaitFor([&] { return OnServer(team, r.Uuid).value_or(running).Status == "ok"; }, 60000));
        QVERIFY2(Difference(*OnServer(team, r.Uuid), r).isEmpty(), qPrintable(Difference(*OnServer(team, r.Uuid), r)));
        // Once the file reports nothing pending, no upload of the uploader's own is still under
        // way when the old revision is sent below.
        QVERIFY(QTest::qWaitFor([&] { return Waiting(path) == 0; }, 60000));

        THistoryServer late(Laptop(team));
        std::string error;
        // Sends the stored running revision straight to the server, bypassing the file and the
        // uploader.
        QVERIFY2(late.Upsert({{running, 1}}, error), error.c_str());
        // Still one row, and it still holds the finished revision.
        QCOMPARE(OnServer(team).size(), size_t(1));
        QVERIFY2(Difference(*OnServer(team, r.Uuid), r).isEmpty(), qPrintable(Difference(*OnServer(team, r.Uuid), r)));
    }

    // Records made while the server is gone wait in the file and go when it is back: none lost,
    // none twice, and the user told once although every record tried again.
    void serverStoppedMidRun()
    {
        const std::string team = NewDatabase();
        const QString path = NewFile();
        THistoryStore store(path.toStdString());
        QVERIFY(store.Open());
        TTold told;
        THistoryUploader uploader(path.toStdString(), Laptop(team));
        uploader.OnProblem = [&told](const std::string& Text) { told.Add(Text); };
        store.OnRecorded = [&uploader] { uploader.Trigger(); };
        uploader.Start();
        // Begins a record and, when End is set, finishes it under the key BeginModule returned.
        const auto record = [&store](int Serial, bool End) {
            THistoryRecord r = Make(THistoryOperation::hoFirmware, Serial, 5, 21, 21, HistoryTimeNow(), "laptop-a");
            const int64_t key = store.BeginModule(r);
            if (End) {
                EndHistoryRecord(r, "ok", {});
                store.EndModule(key, r);
            }
            return std::make_pair(key, r);
        };
        for (int serial : {1, 2, 3})
            record(serial, true);
        // Serial 4 stays running, so the server has four rows, one of them still running, before
        // it goes.
        auto [key, open] = record(4, false); // a module under way when the server goes
        QVERIFY(QTest::qWaitFor([&] { return OnServer(team).size() == 4; }, 60000));

        // With the server gone, the run goes on: the fourth module ends and four more are
        // recorded.
        QVERIFY(fServer.Kill());
        EndHistoryRecord(open, "ok", {});
        store.EndModule(key, open);
        for (int serial : {5, 6, 7, 8})
            record(serial, true);
        // 4 records from before the stop plus 4 made while it was down.
        QCOMPARE(Local(path).size(), size_t(8)); // the run went on and recorded everything
        // The uploader's first failed try is the one that tells the user.
        QVERIFY(QTest::qWaitFor([&] { return !told.Get().isEmpty(); }, 60000));
        // Tries fail 1, 3, 7 and 15 s after the first; the next would come after 31 s.
        QTest::qWait(16000);

        QString error;
        // Starts the server again on the same data, so the four rows from before are still there.
        QVERIFY2(fServer.Start(&error), qPrintable(error));
        QVERIFY(uploader.Flush(5000)); // one try at once, pause or not
        QCOMPARE(Waiting(path), int64_t(0));
        // Eight rows, not twelve: re-sent records replace their rows, and serial 4 now holds its
        // finished revision.
        QCOMPARE(OnServer(team).size(), size_t(8));
        for (const THistoryRecord& r : Local(path)) {
            const std::optional<THistoryRecord> there = OnServer(team, r.Uuid);
            QVERIFY(there);
            QVERIFY2(Difference(*there, r).isEmpty(), qPrintable(Difference(*there, r)));
        }
        // Each retry failed while the server was down, yet the user was told only once.
        QCOMPARE(told.Get().size(), 1);
        QVERIFY2(told.Get()[0].contains("does not answer") && told.Get()[0].contains("wait"), qPrintable(told.Get()[0]));
    }

    // Each way a server refuses the records: the user is told what it is, once, and the records
    // wait in the file.
    void refused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("problem");
        QTest::addColumn<QString>("says");
        QTest::newRow("wrong password") << "password" << int(THistoryServerProblem::hpLoginRefused) << "refused the login";
        QTest::newRow("no password anywhere") << "no password" << int(THistoryServerProblem::hpLoginRefused) << "refused the login";
        QTest::newRow("nothing listens") << "port" << int(THistoryServerProblem::hpUnreachable) << "does not answer";
        QTest::newRow("no service history yet") << "no schema" << int(THistoryServerProblem::hpNoSchema) << "--init-server";
        QTest::newRow("a newer program's schema") << "newer" << int(THistoryServerProblem::hpNewerSchema) << "newer program";
        QTest::newRow("TLS required, the server has none") << "tls" << int(THistoryServerProblem::hpFailed) << "SSL";
    }
    void refused()
    {
        QFETCH(QString, kind);
        QFETCH(int, problem);
        QFETCH(QString, says);
        // Each row gets its own database because two rows change theirs: one raises the schema
        // version, another adds a database with no schema.
        std::string team = NewDatabase();
        THistoryServerAddress address = Laptop(team);
        std::string password;
        // Only this row passes a password of its own to the server object and the uploader.
        if (kind == "password")
            password = "not-the-password";
        if (kind == "no password")
            address.User = TPgServer::Admin; // not in the password file
        if (kind == "port")
            address.Port = 1;
        if (kind == "no schema") {
            // A new, empty database that gets no service history schema; its name comes from the
            // counter, so it needs no quoting in the SQL.
            team += "_bare";
            QVERIFY(fServer.Exec(QString("CREATE DATABASE %1").arg(QString::fromStdString(team))));
            address.Database = team;
        }
        if (kind == "newer")
            QVERIFY(fServer.Exec("UPDATE service_history_schema SET version = version + 1", QString::fromStdString(team)));
        if (kind == "tls")
            address.SslMode = "require";

        THistoryServer server(address, password);
        std::string error;
        // Opening alone must fail and sort the failure into the row's kind of problem.
        QVERIFY(!server.Open(error));
        QCOMPARE(int(server.Problem()), problem);
        QVERIFY2(QString::fromStdString(error).contains(says), error.c_str());

        // One finished record and one running record, so two are waiting.
        const QString path = NewFile();
        {
            THistoryStore store(path.toStdString());
            QVERIFY(store.Open());
            store.EndModule(0, Ended(Make(THistoryOperation::hoFirmware, 1, 5, 21, 21, HistoryTimeNow(), "laptop-a"),
                                     HistoryTimeNow(), 1, "ok"));
            store.BeginModule(Make(THistoryOperation::hoVerify, 1, 5, 21, 21, HistoryTimeNow(), "laptop-a"));
        }
        TTold told;
        THistoryUploader uploader(path.toStdString(), address, password);
        // A foreground sync fails with the same text as Open: nothing is sent, and both records
        // stay waiting.
        const THistoryUploader::TSyncResult sync = uploader.SyncNow();
        QVERIFY(!sync.Ok);
        QCOMPARE(sync.Sent, int64_t(0));
        QCOMPARE(sync.Waiting, int64_t(2));
        QCOMPARE(sync.Error, error);

        // The hook is set only after SyncNow, so just the background tries' messages are counted.
        uploader.OnProblem = [&told](const std::string& Text) { told.Add(Text); };
        uploader.Start();
        // Three quick triggers, each of which could lead to another failed try.
        for (int i = 0; i < 3; ++i)
            uploader.Trigger();
        QVERIFY(QTest::qWaitFor([&] { return !told.Get().isEmpty(); }, 60000));
        // However many tries have failed by now, the user has been told only once.
        QTest::qWait(3500); // tries again meanwhile
        QCOMPARE(told.Get().size(), 1);
        QVERIFY2(told.Get()[0].contains(says), qPrintable(told.Get()[0]));
        // Nothing was taken out of the file: both records still wait.
        QCOMPARE(Waiting(path), int64_t(2));
    }
};

// Runs the cases without a GUI application object, because nothing here needs a display.
QTEST_GUILESS_MAIN(TestTeamHistory)
#include "tst_stores_team_history.moc"
