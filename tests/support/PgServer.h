// A real PostgreSQL server for the team history's tests and benchmarks: the rig tests/support/pg-server
// (initdb and pg_ctl of Debian's postgresql, as an unprivileged user, in a scratch folder, on
// 127.0.0.1 with scram-sha-256 passwords) driven from a test, and the team database set up as the
// README tells an administrator to: a database owned by an administrator's role, the service
// history made by `korvombx history --init-server`'s code, and a login for the service laptops with
// only the grants the README names. Run inside the private network namespace only.
#pragma once

#include "stores/HistoryServer.h"

#include <QString>
#include <QVariant>
#include <QTemporaryDir>

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class TPgServer {
public:
    static constexpr const char* Superuser = "postgres";
    // The team database's roles.
    static constexpr const char* Admin = "korvo_admin";
    static constexpr const char* AdminPassword = "admin-Pw-1";
    static constexpr const char* Laptop = "korvo";
    static constexpr const char* LaptopPassword = "laptop-Pw-2";

    TPgServer() = default;
    ~TPgServer(); // stops the server (the rig's watcher does it too when the test process dies)
    TPgServer(const TPgServer&) = delete;
    TPgServer& operator=(const TPgServer&) = delete;

    // Makes the cluster at the first start, starts it (again on the same port after a stop).
    bool Start(QString* Error = nullptr);
    bool Stop();      // as an administrator stops it
    bool Kill();      // at once, without a shutdown checkpoint, as a crash does
    bool Running() const { return fRunning; }
    int Port() const { return fPort; }

    // SQL statements, separated by ";\n", as the superuser in Database.
    bool Exec(const QString& Statements, const QString& Database = "postgres", QString* Error = nullptr);
    // The first value a query returns, as the superuser in Database; -1 when there is none.
    qint64 Number(const QString& Query, const QString& Database);

    // The team database Database, step by step: the roles (once per cluster) and the database;
    // the service history (THistoryServer::InitSchema as the administrator); the laptops' grants.
    bool CreateTeamDatabase(const QString& Database, QString* Error = nullptr);
    bool GrantTeam(const QString& Database, QString* Error = nullptr);
    // All three.
    bool SetUpTeamDatabase(const QString& Database, QString* Error = nullptr);

    THistoryServerAddress Address(const std::string& User, const std::string& Database) const;
    QString Url(const QString& User, const QString& Database) const;

private:
    bool Rig(const QStringList& Args, QString* Output, QString* Error);
    bool Run(const QString& Statements, const QString& Database, QVariant* Value, QString* Error);

    QTemporaryDir fDir;
    int fPort = 0;
    bool fRunning = false;
};

// Writes a PostgreSQL password file (mode 0600) with one "127.0.0.1:PORT:*:USER:PASSWORD" line per
// entry and points PGPASSFILE at it, for this process and the programs it starts.
bool WritePgpass(const QString& Path, int Port, const std::vector<std::pair<QString, QString>>& UserPasswords);

} // namespace testsupport
