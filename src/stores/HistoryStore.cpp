#include "stores/HistoryStore.h"

#include "stores/HistoryFilterSql.h"

#include "platform/ProcessInfo.h"
#include "platform/os/OsFileSystem.h"
#include "stores/SettingsStore.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QVariant>

#include <atomic>
#include <utility>

namespace {

QString Q(const std::string& Text)
{
    return QString::fromStdString(Text);
}

// Version 1: the records as the first history had them. Version 2: the writing process, so that a
// running record of a live program is told from one a killed program left behind; indices for the
// look-ups by serial and by time.
const char* const SchemaV1[] = {
    "CREATE TABLE service_history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " operation TEXT NOT NULL,"
    " started_utc TEXT NOT NULL,"
    " ended_utc TEXT,"
    " computer TEXT, os_user TEXT, program_version TEXT,"
    " controller_nad INTEGER, controller_ip TEXT,"
    " module_nad_before INTEGER, module_nad_after INTEGER,"
    " serial INTEGER, card_id INTEGER, card_name TEXT,"
    " version_before TEXT, version_after TEXT,"
    " file_name TEXT, file_size INTEGER, file_sha256 TEXT,"
    " status TEXT NOT NULL, reason TEXT,"
    " blocks_written INTEGER, block_retries INTEGER, seconds REAL)",
};
const char* const SchemaV2[] = {
    "ALTER TABLE service_history ADD COLUMN process_id INTEGER",
    "ALTER TABLE service_history ADD COLUMN process_start TEXT",
    "CREATE INDEX service_history_serial ON service_history(serial)",
    "CREATE INDEX service_history_started ON service_history(started_utc)",
    // A version-1 program could not say whether it still ran; its running records are taken as
    // interrupted.
    "UPDATE service_history SET status = 'interrupted' WHERE status = 'running'",
};
// Version 3: a record id made with the record (the team server's key) and the revisions that tell
// the uploader what the server lacks; a serial only where the module's card information gave one
// (version 2 stored 0 for "not read"), one word per outcome, a version after only where a write
// that went well confirmed it.
const char* const SchemaV3[] = {
    "ALTER TABLE service_history ADD COLUMN record_uuid TEXT",
    "UPDATE service_history SET record_uuid = lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' ||"
    " substr(hex(randomblob(2)), 2) || '-' || substr('89ab', 1 + abs(random()) % 4, 1) ||"
    " substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6)))",
    "CREATE UNIQUE INDEX service_history_uuid ON service_history(record_uuid)",
    "ALTER TABLE service_history ADD COLUMN revision INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE service_history ADD COLUMN uploaded_revision INTEGER NOT NULL DEFAULT 0",
    "CREATE INDEX service_history_pending ON service_history(id) WHERE revision > uploaded_revision",
    "UPDATE service_history SET serial = NULL WHERE serial = 0",
    "UPDATE service_history SET status = 'error' WHERE status = 'failed'",
    "UPDATE service_history SET version_after = NULL"
    " WHERE status <> 'ok' OR operation NOT IN ('firmware', 'plant update')",
};

const char* const Columns =
    "operation, started_utc, ended_utc, computer, os_user, program_version, process_id, process_start,"
    " controller_nad, controller_ip, module_nad_before, module_nad_after, serial, card_id, card_name,"
    " version_before, version_after, file_name, file_size, file_sha256, status, reason, blocks_written,"
    " block_retries, seconds, record_uuid";
constexpr int ColumnCount = 26;

template <class T> QVariant Opt(const std::optional<T>& Value)
{
    return Value ? QVariant::fromValue(qlonglong(*Value)) : QVariant();
}

QVariant Text(const std::string& Value)
{
    return Value.empty() ? QVariant() : QVariant(Q(Value));
}

void BindRecord(QSqlQuery& q, const THistoryRecord& R)
{
    const QVariant values[] = {
        Q(HistoryOperationName(R.Operation)), Q(R.StartedUtc), Text(R.EndedUtc), Text(R.Computer),
        Text(R.OsUser), Text(R.ProgramVersion), qlonglong(R.ProcessId), Text(R.ProcessStart),
        R.ControllerNAD < 0 ? QVariant() : QVariant(R.ControllerNAD), Text(R.ControllerIP),
        R.ModuleNADBefore < 0 ? QVariant() : QVariant(R.ModuleNADBefore), Opt(R.ModuleNADAfter), Opt(R.Serial),
        Opt(R.CardID), Text(R.CardName), Text(R.VersionBefore), Text(R.VersionAfter), Text(R.FileName),
        Opt(R.FileSize), Text(R.Sha256), Q(R.Status), Text(R.Reason), R.BlocksWritten, R.BlockRetries,
        R.Seconds, Q(R.Uuid)};
    for (const QVariant& v : values)
        q.addBindValue(v);
}

template <class T> std::optional<T> OptOf(const QVariant& V)
{
    return V.isNull() ? std::nullopt : std::optional<T>(T(V.toLongLong()));
}

THistoryRecord RecordOf(const QSqlQuery& q)
{
    THistoryRecord r;
    int i = 0;
    r.Id = q.value(i++).toLongLong();
    r.Operation = HistoryOperationFromName(q.value(i++).toString().toStdString()).value_or(THistoryOperation::hoFirmware);
    r.StartedUtc = q.value(i++).toString().toStdString();
    r.EndedUtc = q.value(i++).toString().toStdString();
    r.Computer = q.value(i++).toString().toStdString();
    r.OsUser = q.value(i++).toString().toStdString();
    r.ProgramVersion = q.value(i++).toString().toStdString();
    r.ProcessId = q.value(i++).toLongLong();
    r.ProcessStart = q.value(i++).toString().toStdString();
    const QVariant controller = q.value(i++);
    r.ControllerNAD = controller.isNull() ? -1 : controller.toInt();
    r.ControllerIP = q.value(i++).toString().toStdString();
    const QVariant before = q.value(i++);
    r.ModuleNADBefore = before.isNull() ? -1 : before.toInt();
    r.ModuleNADAfter = OptOf<int32_t>(q.value(i++));
    r.Serial = OptOf<int64_t>(q.value(i++));
    r.CardID = OptOf<int32_t>(q.value(i++));
    r.CardName = q.value(i++).toString().toStdString();
    r.VersionBefore = q.value(i++).toString().toStdString();
    r.VersionAfter = q.value(i++).toString().toStdString();
    r.FileName = q.value(i++).toString().toStdString();
    r.FileSize = OptOf<int64_t>(q.value(i++));
    r.Sha256 = q.value(i++).toString().toStdString();
    r.Status = q.value(i++).toString().toStdString();
    r.Reason = q.value(i++).toString().toStdString();
    r.BlocksWritten = q.value(i++).toInt();
    r.BlockRetries = q.value(i++).toInt();
    r.Seconds = q.value(i++).toDouble();
    r.Uuid = q.value(i++).toString().toStdString();
    return r;
}

// What an SQLite error means for the user.
std::string Explain(const QSqlError& Error)
{
    bool ok = false;
    const int code = Error.nativeErrorCode().toInt(&ok) & 0xFF;
    const std::string text = Error.text().toStdString();
    if (!ok)
        return text;
    switch (code) {
    case 5: // SQLITE_BUSY
    case 6: // SQLITE_LOCKED
        return "the file is locked by another program";
    case 8: // SQLITE_READONLY
        return "the file or its folder cannot be written";
    case 11: // SQLITE_CORRUPT
    case 26: // SQLITE_NOTADB
        return "the file is damaged or is not a service history (it is left as it is)";
    case 13: // SQLITE_FULL
        return "the disk is full";
    case 14: // SQLITE_CANTOPEN
        return "the file cannot be opened or created (is its folder writable?)";
    default:
        return text;
    }
}

bool Exec(QSqlDatabase& Db, const QString& Sql, std::string& Error)
{
    QSqlQuery q(Db);
    if (q.exec(Sql))
        return true;
    Error = Explain(q.lastError());
    return false;
}

std::string NewConnectionName()
{
    static std::atomic<int> next{0};
    return "korvo-history-" + std::to_string(++next);
}

} // namespace

std::string THistoryStore::DefaultPath()
{
    // Named here rather than taken from the application object, so that the window and korvombx
    // find the same file whatever their program names.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" +
                           TSettingsStore::Organization + "/" + TSettingsStore::Application;
    return QDir(folder).filePath(FileName).toStdString();
}

std::string THistoryStore::ChoosePath(const TSettingsStore& Settings, const std::string& Override)
{
    if (!Override.empty())
        return Override;
    try {
        if (Settings.ValueExists("HistoryFile")) {
            const std::string path = Settings.ReadString("HistoryFile");
            if (!path.empty())
                return path;
        }
    } catch (const std::exception&) {
        // A value of another type: the default place, as if it were not set.
    }
    return DefaultPath();
}

THistoryStore::THistoryStore(std::string Path)
    : IsNetworkPath([](const std::string& P) { return os::FileSystemKindOf(P) == os::TFileSystemKind::Network; }),
      fPath(std::move(Path)), fConnection(NewConnectionName())
{
}

THistoryStore::~THistoryStore()
{
    if (QSqlDatabase::contains(Q(fConnection))) {
        QSqlDatabase::database(Q(fConnection), false).close();
        QSqlDatabase::removeDatabase(Q(fConnection));
    }
}

void THistoryStore::Report(const std::string& What)
{
    if (fReported)
        return;
    fReported = true;
    fProblem = "The service history is not recorded: " + What + " (" + fPath + ").";
    if (OnProblem)
        OnProblem(fProblem);
}

bool THistoryStore::Open()
{
    if (fOpen)
        return true;
    AvoidNetworkDrive();
    std::string error;
    if (!OpenConnection(error) || !Migrate(error)) {
        if (QSqlDatabase::contains(Q(fConnection)))
            QSqlDatabase::database(Q(fConnection), false).close();
        fOpenError = error;
        Report(error);
        return false;
    }
    fOpen = true;
    MarkInterrupted();
    return true;
}

// SQLite's write-ahead log works only with the file on this computer: over NFS or SMB records get lost
// or the file corrupts. Such a file is left alone and the records go to the default local file; a
// default that is itself on a network drive (a home folder on NFS) is used all the same, since no
// better place is known.
void THistoryStore::AvoidNetworkDrive()
{
    if (!fNotice.empty() || !IsNetworkPath || !IsNetworkPath(fPath))
        return;
    const std::string local = DefaultPath();
    const bool moved = local != fPath && !IsNetworkPath(local);
    fNotice = "The service history file " + fPath +
              " is on a network drive, and an SQLite file cannot be shared over one. " +
              (moved ? "Records go to " + local + " on this computer. " : std::string()) +
              "To share the service history with the team, set a team server (the HistoryServer setting).";
    if (moved)
        fPath = local;
    if (OnProblem)
        OnProblem(fNotice);
}

bool THistoryStore::OpenConnection(std::string& Error)
{
    const QFileInfo file(Q(fPath));
    if (file.exists() && !file.isFile()) {
        Error = "the name is taken by something that is not a file";
        return false;
    }
    if (!QDir().mkpath(file.absolutePath())) {
        Error = "the folder " + file.absolutePath().toStdString() + " cannot be created";
        return false;
    }
    QSqlDatabase db = QSqlDatabase::contains(Q(fConnection)) ? QSqlDatabase::database(Q(fConnection), false)
                                                             : QSqlDatabase::addDatabase("QSQLITE", Q(fConnection));
    if (!db.isValid()) {
        Error = "the SQLite driver of Qt (QSQLITE) is not installed";
        return false;
    }
    db.setDatabaseName(Q(fPath));
    db.setConnectOptions("QSQLITE_BUSY_TIMEOUT=" + QString::number(OpenWaitMs));
    if (!db.open()) {
        Error = Explain(db.lastError());
        return false;
    }
    // A file that is not a database, or a damaged one, fails here before anything is written.
    QSqlQuery check(db);
    if (!check.exec("PRAGMA quick_check") || !check.next()) {
        Error = Explain(check.lastError());
        return false;
    }
    if (check.value(0).toString() != "ok") {
        Error = "the file is damaged (it is left as it is)";
        return false;
    }
    return true;
}

bool THistoryStore::Migrate(std::string& Error)
{
    QSqlDatabase db = QSqlDatabase::database(Q(fConnection), false);
    for (;;) {
        QSqlQuery q(db);
        if (!q.exec("PRAGMA user_version") || !q.next()) {
            Error = Explain(q.lastError());
            return false;
        }
        const int version = q.value(0).toInt();
        q.finish();
        if (version > SchemaVersion) {
            // A later program's file: read it, change nothing in it.
            fReadOnly = true;
            Report("the file was written by a newer version of the program");
            return true;
        }
        if (!Exec(db, "PRAGMA journal_mode=WAL", Error))
            return false;
        if (version == SchemaVersion)
            break;
        if (!MigrateStep(version, Error))
            return false;
    }
    return Exec(db, "PRAGMA busy_timeout=" + QString::number(WriteWaitMs), Error);
}

// One version step in one transaction. The version is read again inside it: another program may
// have taken the step meanwhile.
bool THistoryStore::MigrateStep(int From, std::string& Error)
{
    QSqlDatabase db = QSqlDatabase::database(Q(fConnection), false);
    if (!Exec(db, "BEGIN IMMEDIATE", Error))
        return false;
    QSqlQuery q(db);
    bool ok = q.exec("PRAGMA user_version") && q.next();
    const bool stillDue = ok && q.value(0).toInt() == From;
    q.finish();
    if (ok && stillDue) {
        const auto run = [&](const auto& Statements) {
            for (const char* sql : Statements)
                if (!(ok = Exec(db, sql, Error)))
                    return;
        };
        if (From == 0)
            run(SchemaV1);
        else if (From == 1)
            run(SchemaV2);
        else if (From == 2)
            run(SchemaV3);
        else {
            ok = false;
            Error = "unknown schema version " + std::to_string(From);
        }
        if (ok)
            ok = Exec(db, "PRAGMA user_version=" + QString::number(From + 1), Error);
    } else if (!ok) {
        Error = Explain(q.lastError());
    }
    std::string ignored;
    if (!ok) {
        Exec(db, "ROLLBACK", ignored);
        return false;
    }
    return Exec(db, "COMMIT", Error);
}

// A running record of this computer whose process no longer lives (or is another process under a
// reused id) was left behind by a killed or crashed program. Records of other computers (a file on
// a shared drive) are left alone: their processes cannot be looked at from here.
void THistoryStore::MarkInterrupted()
{
    if (fReadOnly)
        return;
    QSqlDatabase db = QSqlDatabase::database(Q(fConnection), false);
    QSqlQuery q(db);
    q.prepare("SELECT id, process_id, process_start FROM service_history WHERE status = ? AND computer = ?");
    q.addBindValue(Q(historystatus::Running));
    q.addBindValue(Q(platform::ComputerName()));
    if (!q.exec())
        return;
    std::vector<qlonglong> dead;
    while (q.next())
        if (!platform::ProcessAlive(q.value(1).toLongLong(), q.value(2).toString().toStdString()))
            dead.push_back(q.value(0).toLongLong());
    q.finish();
    for (qlonglong id : dead) {
        QSqlQuery u(db);
        u.prepare("UPDATE service_history SET status = ?, reason = ?, revision = revision + 1"
                  " WHERE id = ? AND status = ?");
        u.addBindValue(Q(historystatus::Interrupted));
        u.addBindValue("the program ended before the module was done");
        u.addBindValue(id);
        u.addBindValue(Q(historystatus::Running));
        u.exec(); // a locked file: left for the next time
    }
}

// A record already stored under its id (a start that was stored after all) is completed instead.
int64_t THistoryStore::Insert(const THistoryRecord& Record, std::string& Error)
{
    THistoryRecord r = Record;
    if (r.Uuid.empty())
        r.Uuid = NewHistoryRecordId();
    QSqlDatabase db = QSqlDatabase::database(Q(fConnection), false);
    static const QString sql = [] {
        QString sets;
        for (const QString& c : QString(Columns).split(','))
            sets += ", " + c.trimmed() + " = excluded." + c.trimmed();
        return QString("INSERT INTO service_history (") + Columns + ") VALUES (" + QString("?,").repeated(ColumnCount - 1) +
               "?) ON CONFLICT(record_uuid) DO UPDATE SET revision = revision + 1" + sets + " RETURNING id";
    }();
    QSqlQuery q(db);
    q.prepare(sql);
    BindRecord(q, r);
    if (!q.exec() || !q.next()) {
        Error = Explain(q.lastError());
        return 0;
    }
    return q.value(0).toLongLong();
}

// Completes the row Key when it still holds this record: a row rolled back, or an id taken since by
// another record, is never written over; the record is then stored whole, by its id. (A record
// without an id of its own is matched by Key alone.)
bool THistoryStore::Update(int64_t Key, const THistoryRecord& Record, std::string& Error)
{
    QSqlDatabase db = QSqlDatabase::database(Q(fConnection), false);
    static const QString sql = [] {
        QString sets;
        for (const QString& c : QString(Columns).split(','))
            sets += ", " + c.trimmed() + " = ?";
        return "UPDATE service_history SET revision = revision + 1" + sets +
               " WHERE id = ? AND (record_uuid = ? OR ? = '')";
    }();
    QSqlQuery q(db);
    q.prepare(sql);
    BindRecord(q, Record);
    q.addBindValue(qlonglong(Key));
    q.addBindValue(Q(Record.Uuid));
    q.addBindValue(Q(Record.Uuid));
    if (!q.exec()) {
        Error = Explain(q.lastError());
        return false;
    }
    return q.numRowsAffected() > 0 || Insert(Record, Error) != 0;
}

bool THistoryStore::Write(int64_t Key, const THistoryRecord& Record, std::string& Error)
{
    return Key > 0 ? Update(Key, Record, Error) : Insert(Record, Error) != 0;
}

// Inside StoreTogether's transaction every record is kept as stored, so that a commit that fails
// loses none of them.
void THistoryStore::KeepTogether(const THistoryRecord& Record)
{
    if (fTogether)
        fTogetherRecords.push_back(Record);
}

// What a failed commit rolled back goes in again, by each record's id (the latest state wins).
void THistoryStore::StoreUnstored()
{
    std::vector<THistoryRecord> left;
    for (const THistoryRecord& r : std::exchange(fUnstored, {})) {
        std::string error;
        if (Insert(r, error) == 0) {
            left.push_back(r);
            continue;
        }
        KeepTogether(r);
        Recorded();
    }
    fUnstored = std::move(left);
}

int64_t THistoryStore::BeginModule(const THistoryRecord& Record)
{
    if (!fOpen || fReadOnly)
        return 0;
    THistoryRecord r = Record;
    if (r.Uuid.empty())
        r.Uuid = NewHistoryRecordId();
    StoreUnstored();
    std::string error;
    const int64_t key = Insert(r, error);
    if (key == 0) {
        Report(error);
        return 0;
    }
    KeepTogether(r);
    Recorded();
    return key;
}

// A record whose start could not be stored is stored whole now: a lock released meanwhile loses
// nothing.
void THistoryStore::EndModule(int64_t Key, const THistoryRecord& Record)
{
    if (!fOpen || fReadOnly)
        return;
    StoreUnstored();
    std::string error;
    if (!Write(Key, Record, error)) {
        Report(error);
        return;
    }
    KeepTogether(Record);
    Recorded();
}

// One transaction for everything Store records. When it cannot begin (the file locked past the
// wait), each record goes in its own as usual. When it cannot be committed, the user is told and
// its records are kept: the next write of this store stores them again, by their ids, and a later
// end of a record whose start was rolled back stores it whole. The uploader hears of the records
// once they are committed.
void THistoryStore::StoreTogether(const std::function<void()>& Store)
{
    if (!fOpen || fReadOnly || fTogether) {
        Store();
        return;
    }
    QSqlDatabase db = QSqlDatabase::database(Q(fConnection), false);
    std::string error;
    fTogether = Exec(db, "BEGIN IMMEDIATE", error);
    fRecordedTogether = false;
    fTogetherRecords.clear();
    if (fTogether)
        StoreUnstored();
    Store();
    if (!fTogether)
        return;
    fTogether = false;
    std::vector<THistoryRecord> held = std::exchange(fTogetherRecords, {});
    if (!Exec(db, "COMMIT", error)) {
        Report(error);
        std::string ignored;
        Exec(db, "ROLLBACK", ignored);
        fUnstored.insert(fUnstored.end(), held.begin(), held.end()); // newer than what was left
    } else if (fRecordedTogether && OnRecorded) {
        OnRecorded();
    }
}

void THistoryStore::Recorded()
{
    if (fTogether)
        fRecordedTogether = true;
    else if (OnRecorded)
        OnRecorded();
}

bool THistoryStore::Query(const THistoryFilter& Filter, std::vector<THistoryRecord>& Records, std::string& Error)
{
    Records.clear();
    if (!fOpen && !Open()) {
        Error = "The service history cannot be read: " + fOpenError + " (" + fPath + ").";
        return false;
    }
    const THistoryWhere where = HistoryWhere(Filter);
    QSqlQuery q(QSqlDatabase::database(Q(fConnection), false));
    q.setForwardOnly(true);
    q.prepare(QString("SELECT id, ") + Columns + " FROM service_history" + where.Sql + " ORDER BY started_utc DESC, id DESC");
    for (const QVariant& v : where.Values)
        q.addBindValue(v);
    if (!q.exec()) {
        Error = "The service history cannot be read: " + Explain(q.lastError()) + " (" + fPath + ").";
        return false;
    }
    while (q.next())
        Records.push_back(RecordOf(q));
    return true;
}

std::vector<THistoryRecord> THistoryStore::ForSerial(int64_t Serial)
{
    std::vector<THistoryRecord> records;
    std::string error;
    if (fOpen) {
        THistoryFilter f;
        f.Serial = Serial;
        Query(f, records, error);
    }
    return records;
}

bool THistoryStore::PendingUploads(size_t Limit, std::vector<TUpload>& Records, std::string& Error)
{
    Records.clear();
    if (!fOpen || fReadOnly) {
        Error = fOpen ? "the file was written by a newer version of the program" : fOpenError;
        return false;
    }
    QSqlQuery q(QSqlDatabase::database(Q(fConnection), false));
    q.setForwardOnly(true);
    q.prepare(QString("SELECT id, ") + Columns +
              ", revision FROM service_history WHERE revision > uploaded_revision ORDER BY id LIMIT ?");
    q.addBindValue(qlonglong(Limit));
    if (!q.exec()) {
        Error = Explain(q.lastError());
        return false;
    }
    while (q.next())
        Records.push_back({RecordOf(q), q.value(ColumnCount + 1).toLongLong()});
    return true;
}

bool THistoryStore::MarkUploaded(const std::vector<TUpload>& Sent, std::string& Error)
{
    if (!fOpen || fReadOnly)
        return false;
    QSqlDatabase db = QSqlDatabase::database(Q(fConnection), false);
    if (!db.transaction()) {
        Error = Explain(db.lastError());
        return false;
    }
    QSqlQuery q(db);
    q.prepare("UPDATE service_history SET uploaded_revision = ? WHERE record_uuid = ? AND uploaded_revision < ?");
    for (const TUpload& u : Sent) {
        q.addBindValue(qlonglong(u.Revision));
        q.addBindValue(Q(u.Record.Uuid));
        q.addBindValue(qlonglong(u.Revision));
        if (!q.exec()) {
            Error = Explain(q.lastError());
            db.rollback();
            return false;
        }
    }
    if (db.commit())
        return true;
    Error = Explain(db.lastError());
    db.rollback();
    return false;
}

int64_t THistoryStore::PendingCount()
{
    if (!fOpen || fReadOnly)
        return -1;
    QSqlQuery q(QSqlDatabase::database(Q(fConnection), false));
    if (!q.exec("SELECT count(*) FROM service_history WHERE revision > uploaded_revision") || !q.next())
        return -1;
    return q.value(0).toLongLong();
}
