// The team's service history on a PostgreSQL server (Qt SQL, QPSQL): every computer's records in
// one table keyed by the record id each record got when it was made, so that a record sent twice,
// or sent again after it changed, is still one row. The local file stays the first place every
// record goes (THistoryStore); THistoryUploader brings the server what it lacks.
//
// The server is named by a URL, postgresql://user@host:port/dbname?sslmode=...; the password never
// sits in the settings or on a command line: libpq finds it in the PostgreSQL password file
// (PGPASSFILE, else ~/.pgpass), or a front end hands it over (korvombx --password-stdin).
#pragma once

#include "stores/HistoryStore.h"

#include <string>
#include <vector>

class QSqlError;
class TSettingsStore;

struct THistoryServerAddress {
    std::string User, Host;
    int Port = 5432;
    std::string Database, SslMode; // SslMode: libpq's sslmode; empty: libpq's default
};

// postgresql://user@host[:port]/dbname[?sslmode=MODE] (postgres:// too). A URL that holds a
// password is refused, and the error never repeats the URL.
bool ParseHistoryServerUrl(const std::string& Url, THistoryServerAddress& Address, std::string& Error);

// What kept the server from being used, as far as it tells it apart.
enum class THistoryServerProblem : uint8_t {
    hpNone,
    hpUnreachable,  // nothing answers at the address, or not in time
    hpLoginRefused, // wrong or missing password, or the user may not log in
    hpNoSchema,     // the database holds no service history yet (korvombx history --init-server)
    hpNewerSchema,  // a newer program's service history: read and written only by that one
    hpFailed,       // anything else (the server's own words)
};

// One QPSQL connection, used on the thread that made it.
class THistoryServer {
public:
    static constexpr int SchemaVersion = 1;
    // How long a connection attempt may take before the server counts as not answering.
    static constexpr int ConnectTimeoutS = 10;
    // Rows per INSERT statement of an upload.
    static constexpr size_t RowsPerStatement = 250;

    // The "HistoryServer" setting, Override (korvombx --history-server) before it; empty: none.
    static std::string ChooseUrl(const TSettingsStore& Settings, const std::string& Override);

    explicit THistoryServer(THistoryServerAddress Address, std::string Password = {});
    ~THistoryServer();
    THistoryServer(const THistoryServer&) = delete;
    THistoryServer& operator=(const THistoryServer&) = delete;

    // Connects and checks the schema version. Error is a text for the user that tells the
    // problems of THistoryServerProblem apart (Problem() says which).
    bool Open(std::string& Error);
    bool IsOpen() const { return fOpen; }
    // Drops the connection (the next Open makes a new one).
    void Close();
    THistoryServerProblem Problem() const { return fProblem; }

    // Creates the service history in the database, or checks the one there: the administrator's
    // step (korvombx history --init-server).
    bool InitSchema(std::string& Error);
    // Stores the records in one transaction; a record the server holds in the same or a later
    // revision is left as it is.
    bool Upsert(const std::vector<THistoryStore::TUpload>& Records, std::string& Error);
    // Records that match, newest first; Id is the server's row number.
    bool Query(const THistoryFilter& Filter, std::vector<THistoryRecord>& Records, std::string& Error);

    // "user@host:port/dbname", for messages.
    std::string Description() const;

private:
    bool Connect(std::string& Error);
    bool CheckSchema(std::string& Error);
    bool Fail(THistoryServerProblem Problem, const std::string& Text, std::string& Error);
    bool StatementFailed(const std::string& What, const QSqlError& Failure, std::string& Error);
    bool UpsertRows(const std::vector<THistoryStore::TUpload>& Records, size_t First, size_t Count,
                    QSqlError& Error);

    THistoryServerAddress fAddress;
    std::string fPassword;
    std::string fConnection; // the Qt SQL connection's name, unique per object
    bool fOpen = false;
    THistoryServerProblem fProblem = THistoryServerProblem::hpNone;
};
