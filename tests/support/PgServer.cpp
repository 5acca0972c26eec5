/*
 * Drives the external pg-server rig through QProcess and talks to the running server over Qt's
 * PostgreSQL driver as the superuser. Start must succeed before any SQL method runs, because those
 * methods use the port it learned and the password file the rig leaves in the scratch folder.
 * Stop, Kill and the destructor all go through the same rig call. The team-database methods build
 * on Exec and on THistoryServer.
 */
#include "PgServer.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#if defined(__SANITIZE_THREAD__)
// QProcess starts the rig with clone(CLONE_VM | CLONE_VFORK): the child shares our memory until it
// execs, so ThreadSanitizer marks this process as forked while multi-threaded (the Qt Test
// watchdog runs) and would end it at the next thread it starts (an uploader's). The child only
// execs; nothing of that warning applies.
extern "C" const char* __tsan_default_options()
{
    return "die_after_fork=0";
}
#endif

namespace testsupport {

namespace {

// The longest a rig call may run. A call still running then is killed, and its crash exit is
// reported as a failure.
constexpr int RigWaitMs = 120000;

void SetError(QString* Error, const QString& Text)
{
    if (Error)
        *Error = Text;
}

} // namespace

TPgServer::~TPgServer()
{
    if (fRunning)
        Stop();
}

bool TPgServer::Rig(const QStringList& Args, QString* Output, QString* Error)
{
    if (!fDir.isValid()) {
        SetError(Error, "no scratch folder for the server");
        return false;
    }
    QProcess p;
    p.start(KORVO_PG_SERVER, Args);
    if (!p.waitForFinished(RigWaitMs)) {
        p.kill();
        p.waitForFinished();
    }
    // A crash or a non-zero exit code fails the call, with the rig's standard error in Error.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        SetError(Error, "pg-server " + Args.join(' ') + ": " + QString(p.readAllStandardError()));
        return false;
    }
    if (Output)
        *Output = QString(p.readAllStandardOutput()).trimmed();
    return true;
}

bool TPgServer::Start(QString* Error)
{
    QString port;
    // The rig gets the scratch folder and this process's id, and prints the port as its only
    // output. Text that is not a positive number leaves the server marked stopped.
    if (!Rig({"start", fDir.path(), QString::number(QCoreApplication::applicationPid())}, &port, Error))
        return false;
    fPort = port.toInt();
    fRunning = fPort > 0;
    if (!fRunning)
        SetError(Error, "pg-server printed no port: " + port);
    return fRunning;
}

bool TPgServer::Stop()
{
    // Marked stopped before the call, so the destructor does not try a failed stop again.
    fRunning = false;
    return Rig({"stop", fDir.path()}, nullptr, nullptr);
}

bool TPgServer::Kill()
{
    fRunning = false;
    return Rig({"stop", fDir.path(), "immediate"}, nullptr, nullptr);
}

bool TPgServer::Exec(const QString& Statements, const QString& Database, QString* Error)
{
    return Run(Statements, Database, nullptr, Error);
}

qint64 TPgServer::Number(const QString& Query, const QString& Database)
{
    QVariant value;
    // -1 covers a failed query, no row and a NULL first value alike.
    return Run(Query, Database, &value, nullptr) && value.isValid() && !value.isNull() ? value.toLongLong() : -1;
}

// The statements one by one, on a connection of their own; Value: the last one's first value.
bool TPgServer::Run(const QString& Statements, const QString& Database, QVariant* Value, QString* Error)
{
    QFile passwordFile(fDir.filePath("password"));
    // The superuser's password comes from the file the rig wrote into the scratch folder.
    if (!passwordFile.open(QIODevice::ReadOnly)) {
        SetError(Error, "the server has no password file");
        return false;
    }
    const QString password = QString(passwordFile.readAll()).trimmed();
    const QString name = "pg-server-superuser";
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", name);
        db.setHostName("127.0.0.1");
        db.setPort(fPort);
        db.setDatabaseName(Database);
        db.setUserName(Superuser);
        db.setPassword(password);
        ok = db.open();
        if (!ok)
            SetError(Error, db.lastError().text());
        // After the first failing statement the rest are skipped, and Error names that statement.
        // Each successful statement overwrites Value, so the last one's first value remains.
        for (const QString& statement : Statements.split(";\n", Qt::SkipEmptyParts)) {
            if (!ok || statement.trimmed().isEmpty())
                continue;
            QSqlQuery q(db);
            ok = q.exec(statement);
            if (!ok)
                SetError(Error, q.lastError().text() + "\n" + statement);
            else if (Value)
                *Value = q.next() ? q.value(0) : QVariant();
        }
        db.close();
    }
    // Removed only after db is out of scope, so no handle to the connection is left.
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// The roles belong to the cluster: made with its first team database.
bool TPgServer::CreateTeamDatabase(const QString& Database, QString* Error)
{
    // Only the administrator's role is checked. Both roles are made together, so a second team
    // database in the same cluster skips both. CREATE DATABASE then fails if Database already
    // exists.
    const QString roles = QString("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '%1') THEN "
                                  "CREATE ROLE %1 LOGIN PASSWORD '%2'; CREATE ROLE %3 LOGIN PASSWORD '%4'; "
                                  "END IF; END $$")
                              .arg(Admin, AdminPassword, Laptop, LaptopPassword);
    return Exec(roles, "postgres", Error) &&
           Exec(QString("CREATE DATABASE %1 OWNER %2").arg(Database, Admin), "postgres", Error);
}

bool TPgServer::GrantTeam(const QString& Database, QString* Error)
{
    return Exec(QString("GRANT SELECT, INSERT, UPDATE ON service_history TO %1;\n"
                        "GRANT SELECT ON service_history_schema TO %1")
                    .arg(Laptop),
                Database, Error);
}

bool TPgServer::SetUpTeamDatabase(const QString& Database, QString* Error)
{
    if (!CreateTeamDatabase(Database, Error))
        return false;
    // The schema is made over the administrator's own login, so PostgreSQL makes that role the
    // owner of what it creates.
    THistoryServer admin(Address(Admin, Database.toStdString()), AdminPassword);
    std::string error;
    if (!admin.InitSchema(error)) {
        SetError(Error, QString::fromStdString(error));
        return false;
    }
    return GrantTeam(Database, Error);
}

THistoryServerAddress TPgServer::Address(const std::string& User, const std::string& Database) const
{
    THistoryServerAddress a;
    a.User = User;
    a.Host = "127.0.0.1";
    a.Port = fPort;
    a.Database = Database;
    return a;
}

QString TPgServer::Url(const QString& User, const QString& Database) const
{
    // The URL carries no password; a client has to find it in a password file such as the one
    // WritePgpass writes.
    return QString("postgresql://%1@127.0.0.1:%2/%3").arg(User).arg(fPort).arg(Database);
}

bool WritePgpass(const QString& Path, int Port, const std::vector<std::pair<QString, QString>>& UserPasswords)
{
    QFile f(Path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // libpq ignores a password file that others may read.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // One line per user, matching any database on this host and port only.
    for (const auto& [user, password] : UserPasswords)
        f.write(QString("127.0.0.1:%1:*:%2:%3\n").arg(Port).arg(user, password).toUtf8());
    f.close();
    return qputenv("PGPASSFILE", Path.toUtf8());
}

} // namespace testsupport
