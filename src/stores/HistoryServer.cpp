/*
 * Connects to a shared PostgreSQL history store through Qt's QPSQL driver, under a connection name
 * of its own for each THistoryServer object, and moves records both ways. Upsert sends uploads in
 * batches of literal-valued INSERT ... ON CONFLICT statements inside one transaction, and Query
 * reads filtered records back, newest first. Open runs Connect and then CheckSchema, and Upsert
 * and Query call it themselves whenever fOpen is false. Every failure goes through Fail, which
 * sets fProblem to the kind of failure and Error to its text; a failed statement also closes the
 * connection, so the next call reconnects. InitSchema creates the tables, and only when
 * CheckSchema found none.
 */
#include "stores/HistoryServer.h"

#include "stores/HistoryFilterSql.h"

#include "stores/SettingsStore.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>

#include <sodium.h>

#include <algorithm>
#include <atomic>

namespace {

QString Q(const std::string& Text)
{
    return QString::fromStdString(Text);
}

// The table whose highest version CheckSchema compares with SchemaVersion; SchemaV1 creates it
// with one row.
const char* const SchemaTable = "service_history_schema";

// Where the driver would come from: a Debian package on Linux, two DLLs beside the program on Windows (the
// Windows package carries only the SQLite driver).
#ifdef Q_OS_WIN
const char* const NoDriverText =
    "the PostgreSQL driver of Qt (QPSQL: sqldrivers\\qsqlpsql.dll, with libpq.dll beside the program) is not installed";
#else
// The text Connect gives when addDatabase yields an invalid connection, which is how Qt reports a
// driver it cannot load.
const char* const NoDriverText = "the PostgreSQL driver of Qt (QPSQL, libqt6sql6-psql) is not installed";
#endif

// Version 1: the local file's fields, the record id as key, the revision the uploader sent, and
// times as timestamptz; the look-ups by serial and by time use an index each.
const char* const SchemaV1[] = {
    "CREATE TABLE service_history_schema (version integer NOT NULL)",
    "INSERT INTO service_history_schema (version) VALUES (1)",
    "CREATE TABLE service_history ("
    " record_uuid uuid PRIMARY KEY,"
    " id bigint GENERATED ALWAYS AS IDENTITY,"
    " revision bigint NOT NULL,"
    " operation text NOT NULL,"
    " started_utc timestamptz NOT NULL,"
    " ended_utc timestamptz,"
    " computer text, os_user text, program_version text, process_id bigint, process_start text,"
    " controller_nad integer, controller_ip text,"
    " module_nad_before integer, module_nad_after integer,"
    " serial bigint, card_id integer, card_name text,"
    " version_before text, version_after text,"
    " file_name text, file_size bigint, file_sha256 text,"
    " status text NOT NULL, reason text,"
    " blocks_written integer, block_retries integer, seconds double precision)",
    "CREATE INDEX service_history_serial ON service_history (serial, started_utc)",
    "CREATE INDEX service_history_started ON service_history (started_utc)",
};

// The columns an upload writes, each with its type: every value is cast to it (a NULL in a many-row
// VALUES list has no type of its own).
struct TColumn {
    const char* Name;
    const char* Type;
};
// Index c here must name the same column as index c of UploadValues, since UpsertSql pairs each
// value with UploadColumns[c].Type by position; id is absent because the server generates it.
const TColumn UploadColumns[] = {
    {"record_uuid", "uuid"}, {"revision", "bigint"}, {"operation", "text"}, {"started_utc", "timestamptz"},
    {"ended_utc", "timestamptz"}, {"computer", "text"}, {"os_user", "text"}, {"program_version", "text"},
    {"process_id", "bigint"}, {"process_start", "text"}, {"controller_nad", "integer"}, {"controller_ip", "text"},
    {"module_nad_before", "integer"}, {"module_nad_after", "integer"}, {"serial", "bigint"},
    {"card_id", "integer"}, {"card_name", "text"}, {"version_before", "text"}, {"version_after", "text"},
    {"file_name", "text"}, {"file_size", "bigint"}, {"file_sha256", "text"}, {"status", "text"}, {"reason", "text"},
    {"blocks_written", "integer"}, {"block_retries", "integer"}, {"seconds", "double precision"},
};

// Times back in the records' own form, "2026-12-16T10:31:02.123Z".
const char* const UtcText = "to_char(%1 AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";

// Every optional number goes as a 64-bit integer or NULL; the column cast in UpsertSql narrows it
// where the column is an integer.
template <class T> QVariant Opt(const std::optional<T>& Value)
{
    return Value ? QVariant::fromValue(qlonglong(*Value)) : QVariant();
}

// An empty text is stored as NULL, and TextOf turns NULL back into an empty string, so empty
// fields survive the round trip.
QVariant Text(const std::string& Value)
{
    return Value.empty() ? QVariant() : QVariant(Q(Value));
}

// -1, the record's "no NAD", becomes NULL; RecordOf maps NULL back to -1.
QVariant NonNegative(int32_t Value)
{
    return Value < 0 ? QVariant() : QVariant(Value);
}

// 27 values in the order of UploadColumns; uuid, revision, operation, start time, process id,
// status and the counters go as they are, the other fields through Text, NonNegative or Opt.
std::vector<QVariant> UploadValues(const THistoryStore::TUpload& U)
{
    const THistoryRecord& R = U.Record;
    return {Q(R.Uuid), qlonglong(U.Revision), Q(HistoryOperationName(R.Operation)), Q(R.StartedUtc), Text(R.EndedUtc),
            Text(R.Computer), Text(R.OsUser), Text(R.ProgramVersion), qlonglong(R.ProcessId), Text(R.ProcessStart),
            NonNegative(R.ControllerNAD), Text(R.ControllerIP), NonNegative(R.ModuleNADBefore), Opt(R.ModuleNADAfter),
            Opt(R.Serial), Opt(R.CardID), Text(R.CardName), Text(R.VersionBefore), Text(R.VersionAfter),
            Text(R.FileName), Opt(R.FileSize), Text(R.Sha256), Q(R.Status), Text(R.Reason), R.BlocksWritten,
            R.BlockRetries, R.Seconds};
}

// A value as an SQL literal, quoted and escaped by the driver itself.
QString Literal(const QSqlDriver& Driver, const QVariant& Value)
{
    // A null value leaves the field unset, so formatValue writes NULL, and the ::type that follows
    // gives that NULL its column's type.
    QSqlField field(QString(), Value.metaType());
    if (!Value.isNull())
        field.setValue(Value);
    return Driver.formatValue(field);
}

// The rows go as literals in one statement: a prepared statement of that many placeholders costs
// the server a second parse of every value (QPSQL executes it as EXECUTE with the values written
// out), and the upload half its speed.
QString UpsertSql(const QSqlDriver& Driver, const std::vector<THistoryStore::TUpload>& Records, size_t First,
                  size_t Count)
{
    // names lists every column; updates copies each column except the conflict key from the
    // proposed row (excluded), so a winning upload replaces the whole stored record.
    QString names, updates;
    for (const TColumn& c : UploadColumns) {
        names += QString(names.isEmpty() ? "" : ", ") + c.Name;
        if (QString(c.Name) != "record_uuid")
            updates += QString(updates.isEmpty() ? "" : ", ") + c.Name + " = excluded." + c.Name;
    }
    QString sql = "INSERT INTO service_history (" + names + ") VALUES ";
    // One parenthesised row per upload from First to First+Count-1: First 4 and Count 2 give
    // "VALUES (...), (...)" for records 4 and 5.
    for (size_t i = First; i < First + Count; ++i) {
        const std::vector<QVariant> values = UploadValues(Records[i]);
        sql += i == First ? "(" : ", (";
        for (size_t c = 0; c < values.size(); ++c)
            sql += (c == 0 ? "" : ", ") + Literal(Driver, values[c]) + "::" + UploadColumns[c].Type;
        sql += ")";
    }
    // An upload that arrives late (a retry, a second uploader) never takes back a newer revision.
    return sql + " ON CONFLICT (record_uuid) DO UPDATE SET " + updates +
           " WHERE service_history.revision < excluded.revision";
}

// Columns in exactly the order RecordOf reads them, id first and record_uuid last; both times go
// through to_char, so they come back in the records' own UTC text, and a NULL ended_utc stays
// NULL.
QString SelectSql()
{
    return QString("SELECT id, operation, ") + QString(UtcText).arg("started_utc") + ", " +
           QString(UtcText).arg("ended_utc") +
           ", computer, os_user, program_version, process_id, process_start, controller_nad, controller_ip,"
           " module_nad_before, module_nad_after, serial, card_id, card_name, version_before, version_after,"
           " file_name, file_size, file_sha256, status, reason, blocks_written, block_retries, seconds,"
           " record_uuid::text FROM service_history";
}

// The value is read as a 64-bit integer and then converted to T; NULL gives no value.
template <class T> std::optional<T> OptOf(const QVariant& V)
{
    return V.isNull() ? std::nullopt : std::optional<T>(T(V.toLongLong()));
}

std::string TextOf(const QVariant& V)
{
    return V.toString().toStdString();
}

// Reads the columns by a running index i, so a change to SelectSql's column list must be made here
// in the same place. An operation name this program does not know reads as hoFirmware, NULL NADs
// read as -1, NULL texts as empty strings and NULL counters and seconds as 0.
THistoryRecord RecordOf(const QSqlQuery& q)
{
    THistoryRecord r;
    int i = 0;
    r.Id = q.value(i++).toLongLong();
    r.Operation = HistoryOperationFromName(TextOf(q.value(i++))).value_or(THistoryOperation::hoFirmware);
    r.StartedUtc = TextOf(q.value(i++));
    r.EndedUtc = TextOf(q.value(i++));
    r.Computer = TextOf(q.value(i++));
    r.OsUser = TextOf(q.value(i++));
    r.ProgramVersion = TextOf(q.value(i++));
    r.ProcessId = q.value(i++).toLongLong();
    r.ProcessStart = TextOf(q.value(i++));
    r.ControllerNAD = OptOf<int32_t>(q.value(i++)).value_or(-1);
    r.ControllerIP = TextOf(q.value(i++));
    r.ModuleNADBefore = OptOf<int32_t>(q.value(i++)).value_or(-1);
    r.ModuleNADAfter = OptOf<int32_t>(q.value(i++));
    r.Serial = OptOf<int64_t>(q.value(i++));
    r.CardID = OptOf<int32_t>(q.value(i++));
    r.CardName = TextOf(q.value(i++));
    r.VersionBefore = TextOf(q.value(i++));
    r.VersionAfter = TextOf(q.value(i++));
    r.FileName = TextOf(q.value(i++));
    r.FileSize = OptOf<int64_t>(q.value(i++));
    r.Sha256 = TextOf(q.value(i++));
    r.Status = TextOf(q.value(i++));
    r.Reason = TextOf(q.value(i++));
    r.BlocksWritten = q.value(i++).toInt();
    r.BlockRetries = q.value(i++).toInt();
    r.Seconds = q.value(i++).toDouble();
    r.Uuid = TextOf(q.value(i++));
    return r;
}

// libpq's own words, first line, without its "connection to server at ... failed: " lead.
std::string LibpqReason(const QSqlError& Error)
{
    QString text = Error.databaseText().trimmed();
    text = text.section('\n', 0, 0);
    // Keeps the text after the last "failed: " (8 characters): "connection to server at \"db1\",
    // port 5432 failed: FATAL:  password authentication failed for user \"svc\"" becomes "password
    // authentication failed for user \"svc\"".
    const int failed = text.lastIndexOf("failed: ");
    if (failed >= 0)
        text = text.mid(failed + 8);
    text.replace("FATAL:  ", "").replace("ERROR:  ", "");
    return text.trimmed().toStdString();
}

// What a failed connection attempt means. libpq tells it in words only (in English unless the
// computer's language has a translation; an unknown text is passed on as it is).
THistoryServerProblem ConnectProblem(const std::string& Reason)
{
    // Login phrases are checked before the unreachable ones, so a text holding both counts as a
    // refused login; "role \"" matches libpq's texts that name a role.
    for (const char* login : {"password authentication failed", "no password supplied", "no pg_hba.conf entry",
                              "authentication failed", "role \""})
        if (Reason.find(login) != std::string::npos)
            return THistoryServerProblem::hpLoginRefused;
    for (const char* gone : {"Connection refused", "timeout expired", "could not translate host name",
                             "No route to host", "Network is unreachable", "server closed the connection",
                             "the database system is", "could not connect"})
        if (Reason.find(gone) != std::string::npos)
            return THistoryServerProblem::hpUnreachable;
    // Any other text, including a translated one, is a general failure.
    return THistoryServerProblem::hpFailed;
}

// A statement that failed because the server went away (shut down, restarted, the network
// dropped) rather than because of the statement: libpq then has no SQLSTATE, or one of class 08
// (connection exception) or 57P (the server shutting down).
bool ConnectionLost(const QSqlError& Error)
{
    // An empty SQLSTATE counts as lost too, since a statement the server itself rejected carries a
    // code.
    const QString state = Error.nativeErrorCode();
    return state.isEmpty() || state.startsWith("08") || state.startsWith("57P");
}

std::string NewConnectionName()
{
    // A process-wide counter, atomic so that objects built on different threads still get distinct
    // names (korvo-team-history-1, -2, ...); Qt keys each connection by this name.
    static std::atomic<int> next{0};
    return "korvo-team-history-" + std::to_string(++next);
}

bool AllowedSslMode(const QString& Mode)
{
    // The six sslmode values libpq accepts; anything else is refused when the address is parsed,
    // before any connect.
    return QStringList{"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}.contains(Mode);
}

} // namespace

bool ParseHistoryServerUrl(const std::string& Url, THistoryServerAddress& Address, std::string& Error)
{
    const QUrl url(Q(Url).trimmed(), QUrl::StrictMode);
    const auto fail = [&Error](const std::string& Why) {
        Error = "the history server's address " + Why +
                " (postgresql://user@host:port/dbname?sslmode=...)";
        return false;
    };
    if (!url.isValid() || (url.scheme() != "postgresql" && url.scheme() != "postgres"))
        return fail("is not a postgresql:// URL");
    // Any colon in the user part means a password was given, and the address is refused whatever
    // the password holds.
    if (url.userInfo().contains(':'))
        return fail("holds a password: give it in the PostgreSQL password file (~/.pgpass) or through "
                    "--password-stdin, never in the address");
    THistoryServerAddress a;
    a.User = url.userName(QUrl::FullyDecoded).toStdString();
    a.Host = url.host(QUrl::FullyDecoded).toStdString();
    a.Port = url.port(5432);
    // The path without its leading slash; an empty path, or one with a further slash ("/a/b"),
    // names no single database.
    a.Database = url.path(QUrl::FullyDecoded).mid(1).toStdString();
    if (a.User.empty())
        return fail("names no user");
    if (a.Host.empty())
        return fail("names no host");
    if (a.Database.empty() || a.Database.find('/') != std::string::npos)
        return fail("names no database");
    if (url.hasFragment())
        return fail("has a #fragment");
    // Every query item must be sslmode; when it appears twice, the later value is kept.
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (key != "sslmode")
            return fail("has an unknown parameter '" + key.toStdString() + "' (only sslmode is taken)");
        if (!AllowedSslMode(value))
            return fail("has an unknown sslmode '" + value.toStdString() + "'");
        a.SslMode = value.toStdString();
    }
    Address = a;
    return true;
}

// An explicit override wins, then the HistoryServer setting; an empty result means no server.
std::string THistoryServer::ChooseUrl(const TSettingsStore& Settings, const std::string& Override)
{
    if (!Override.empty())
        return Override;
    try {
        if (Settings.ValueExists("HistoryServer"))
            return Settings.ReadString("HistoryServer");
    } catch (const std::exception&) {
        // A value of another type: no server, as if it were not set.
    }
    return {};
}

// Opens nothing yet: Connect registers the QPSQL connection under fConnection on first use.
THistoryServer::THistoryServer(THistoryServerAddress Address, std::string Password)
    : fAddress(std::move(Address)), fPassword(std::move(Password)), fConnection(NewConnectionName())
{
}

THistoryServer::~THistoryServer()
{
    // Closes, then removes the named connection from Qt's registry; the methods hold QSqlDatabase
    // handles only in locals, so none is alive here. sodium_memzero then wipes the password's
    // bytes in a way the compiler may not drop.
    Close();
    if (QSqlDatabase::contains(Q(fConnection)))
        QSqlDatabase::removeDatabase(Q(fConnection));
    if (!fPassword.empty())
        sodium_memzero(fPassword.data(), fPassword.size());
}

std::string THistoryServer::Description() const
{
    // A colon in the host marks an IPv6 address, which gets brackets:
    // "svc@[fe80::1]:5432/history". The password never appears.
    const bool v6 = fAddress.Host.find(':') != std::string::npos;
    return fAddress.User + "@" + (v6 ? "[" + fAddress.Host + "]" : fAddress.Host) + ":" +
           std::to_string(fAddress.Port) + "/" + fAddress.Database;
}

bool THistoryServer::Fail(THistoryServerProblem Problem, const std::string& Text, std::string& Error)
{
    // Keeps the kind of failure for callers that branch on fProblem, as InitSchema does, and
    // returns false so that callers can return it directly.
    fProblem = Problem;
    Error = Text;
    return false;
}

void THistoryServer::Close()
{
    // database(name, false) fetches the registered connection without opening it.
    fOpen = false;
    if (QSqlDatabase::contains(Q(fConnection)))
        QSqlDatabase::database(Q(fConnection), false).close();
}

bool THistoryServer::Connect(std::string& Error)
{
    Close();
    // Reuses the connection that an earlier call registered under this object's name, or registers
    // a new QPSQL one.
    QSqlDatabase db = QSqlDatabase::contains(Q(fConnection)) ? QSqlDatabase::database(Q(fConnection), false)
                                                             : QSqlDatabase::addDatabase("QPSQL", Q(fConnection));
    const std::string server = "the history server " + Description();
    if (!db.isValid())
        return Fail(THistoryServerProblem::hpFailed, NoDriverText, Error);
    db.setHostName(Q(fAddress.Host));
    db.setPort(fAddress.Port);
    db.setDatabaseName(Q(fAddress.Database));
    db.setUserName(Q(fAddress.User));
    // An empty password leaves it to libpq's password file.
    db.setPassword(Q(fPassword));
    // QPSQL takes connect options separated by semicolons, for example
    // "connect_timeout=N;sslmode=require".
    QString options = "connect_timeout=" + QString::number(ConnectTimeoutS);
    if (!fAddress.SslMode.empty())
        options += ";sslmode=" + Q(fAddress.SslMode);
    db.setConnectOptions(options);
    if (db.open())
        return true;
    const std::string reason = LibpqReason(db.lastError());
    // The kind ConnectProblem finds picks both fProblem and the wording of the message.
    switch (ConnectProblem(reason)) {
    case THistoryServerProblem::hpLoginRefused:
        return Fail(THistoryServerProblem::hpLoginRefused,
                    server + " refused the login of " + fAddress.User + " (" + reason +
                        "; the password comes from ~/.pgpass, PGPASSFILE or --password-stdin)",
                    Error);
    case THistoryServerProblem::hpUnreachable:
        return Fail(THistoryServerProblem::hpUnreachable, server + " does not answer (" + reason + ")", Error);
    default:
        return Fail(THistoryServerProblem::hpFailed, server + " cannot be used: " + reason, Error);
    }
}

bool THistoryServer::CheckSchema(std::string& Error)
{
    QSqlQuery q(QSqlDatabase::database(Q(fConnection), false));
    const std::string server = "the history server " + Description();
    // max(version) returns one row even from an empty table, with NULL in it.
    if (!q.exec(QString("SELECT max(version) FROM ") + SchemaTable) || !q.next()) {
        const QString state = q.lastError().nativeErrorCode();
        // A missing table is hpNoSchema, the one problem for which InitSchema goes on to create
        // the tables.
        if (state == "42P01") // undefined_table
            return Fail(THistoryServerProblem::hpNoSchema,
                        server + " holds no service history yet (an administrator creates it with "
                                 "korvombx history --init-server)",
                        Error);
        if (state == "42501") // insufficient_privilege
            return Fail(THistoryServerProblem::hpFailed,
                        server + " does not let " + fAddress.User +
                            " read the service history (see the grants in the README)",
                        Error);
        return Fail(THistoryServerProblem::hpFailed, server + " cannot be read: " + LibpqReason(q.lastError()),
                    Error);
    }
    if (q.value(0).isNull())
        return Fail(THistoryServerProblem::hpNoSchema, server + " holds no service history version", Error);
    const int version = q.value(0).toInt();
    // A version equal to or older than SchemaVersion is accepted; only a newer one is refused.
    if (version > SchemaVersion)
        return Fail(THistoryServerProblem::hpNewerSchema,
                    server + " holds the service history of a newer program (schema version " +
                        std::to_string(version) + "; this program knows " + std::to_string(SchemaVersion) +
                        "): the records wait here until the program is updated",
                    Error);
    return true;
}

bool THistoryServer::Open(std::string& Error)
{
    // CheckSchema runs only when Connect succeeded; fProblem is reset only on full success, and a
    // half-open connection is closed again.
    fOpen = Connect(Error) && CheckSchema(Error);
    if (fOpen)
        fProblem = THistoryServerProblem::hpNone;
    else
        Close();
    return fOpen;
}

bool THistoryServer::InitSchema(std::string& Error)
{
    if (!Connect(Error))
        return false;
    // An existing schema of this or an older version is left as it is, and the connection counts
    // as open.
    if (CheckSchema(Error)) {
        fOpen = true;
        return true; // already there, in this version
    }
    // Any other failure, a newer schema included, returns with the error CheckSchema set.
    if (fProblem != THistoryServerProblem::hpNoSchema)
        return false;
    QSqlDatabase db = QSqlDatabase::database(Q(fConnection), false);
    // All SchemaV1 statements run in one transaction, so a failure part way leaves no table
    // behind.
    if (!db.transaction())
        return Fail(THistoryServerProblem::hpFailed, LibpqReason(db.lastError()), Error);
    for (const char* sql : SchemaV1) {
        QSqlQuery q(db);
        if (!q.exec(sql)) {
            // The reason is taken before the rollback, which could replace the last error.
            const std::string reason = LibpqReason(q.lastError());
            db.rollback();
            return Fail(THistoryServerProblem::hpFailed,
                        "the service history cannot be created on " + Description() + ": " + reason, Error);
        }
    }
    if (!db.commit())
        return Fail(THistoryServerProblem::hpFailed, LibpqReason(db.lastError()), Error);
    fProblem = THistoryServerProblem::hpNone;
    fOpen = true;
    return true;
}

// Sends records First to First+Count-1 as one statement; on failure, Error carries the driver's
// error for StatementFailed.
bool THistoryServer::UpsertRows(const std::vector<THistoryStore::TUpload>& Records, size_t First, size_t Count,
                                QSqlError& Error)
{
    QSqlDatabase db = QSqlDatabase::database(Q(fConnection), false);
    QSqlQuery q(db);
    if (q.exec(UpsertSql(*db.driver(), Records, First, Count)))
        return true;
    Error = q.lastError();
    return false;
}

bool THistoryServer::Upsert(const std::vector<THistoryStore::TUpload>& Records, std::string& Error)
{
    if (!fOpen && !Open(Error))
        return false;
    QSqlDatabase db = QSqlDatabase::database(Q(fConnection), false);
    // All batches share one transaction, so either every record is stored or none is.
    if (!db.transaction())
        return StatementFailed("the records cannot be stored on", db.lastError(), Error);
    QSqlError error;
    bool ok = true;
    // With a batch size of 2, five records go as rows 0-1, 2-3 and 4, and the loop stops at the
    // first failed batch. An empty list runs no statement and commits an empty transaction.
    for (size_t first = 0; ok && first < Records.size(); first += RowsPerStatement)
        ok = UpsertRows(Records, first, std::min(RowsPerStatement, Records.size() - first), error);
    if (ok && db.commit())
        return true;
    // A failed commit takes its error from the connection; a failed statement rolls the
    // transaction back.
    if (ok)
        error = db.lastError();
    else
        db.rollback();
    return StatementFailed("the records cannot be stored on", error, Error);
}

// A connection that broke stays broken: it is closed, and the next use connects anew.
bool THistoryServer::StatementFailed(const std::string& What, const QSqlError& Failure, std::string& Error)
{
    // Closes before classifying, so after any failed statement fOpen is false and the next Upsert
    // or Query reconnects.
    Close();
    const std::string reason = LibpqReason(Failure);
    // A lost connection becomes hpUnreachable, any other failure hpFailed.
    if (ConnectionLost(Failure))
        return Fail(THistoryServerProblem::hpUnreachable,
                    "the history server " + Description() + " does not answer (" + reason + ")", Error);
    return Fail(THistoryServerProblem::hpFailed, What + " the history server " + Description() + ": " + reason,
                Error);
}

bool THistoryServer::Query(const THistoryFilter& Filter, std::vector<THistoryRecord>& Records, std::string& Error)
{
    // Cleared first, so Records is empty on every failure.
    Records.clear();
    if (!fOpen && !Open(Error))
        return false;
    // "::timestamptz" makes the start-time text compare as a time rather than as text.
    const THistoryWhere where = HistoryWhere(Filter, "::timestamptz");
    QSqlQuery q(QSqlDatabase::database(Q(fConnection), false));
    q.setForwardOnly(true);
    // Newest first, with id breaking ties between records started at the same moment; the values
    // are bound in the order HistoryWhere added their placeholders.
    bool ok = q.prepare(SelectSql() + where.Sql + " ORDER BY started_utc DESC, id DESC");
    for (const QVariant& v : where.Values)
        q.addBindValue(v);
    if (!ok || !q.exec())
        return StatementFailed("the records cannot be read from", q.lastError(), Error);
    while (q.next())
        Records.push_back(RecordOf(q));
    return true;
}
