// The team history's figures against a real PostgreSQL server started by the tests' rig
// (tests/support/pg-server) in a scratch folder: how fast one laptop's records go up, and how long
// the records of one module take to come back from a server that holds a million.
#include "BenchCommon.h"
#include "BenchFigures.h"

#include "HistoryFill.h"
#include "PgServer.h"

#include "stores/HistoryServer.h"
#include "stores/HistoryUploader.h"

#include <QTemporaryDir>

#include <cstdio>

namespace bench {

namespace {

// UploadFigure prints -1 unless exactly this many records were sent, so the fill and the figure
// have to agree on this count.
constexpr int kUploadRecords = 10000;
constexpr int kServerRecords = 1000000;
// 100000 + i % kSerials spreads the generated rows over serials 100000 to 149999.
constexpr int kSerials = 50000; // 20 records per module on the full server
constexpr int kQueries = 30;

// A million finished records of a dozen laptops, made by the server itself.
const char* const FillServer =
    "INSERT INTO service_history (record_uuid, revision, operation, started_utc, ended_utc, computer, os_user,"
    " program_version, controller_nad, controller_ip, module_nad_before, module_nad_after, serial, card_id,"
    " card_name, version_before, version_after, file_name, file_size, file_sha256, status, blocks_written,"
    " block_retries, seconds) "
    "SELECT gen_random_uuid(), 1, 'firmware', now() - i * interval '1 minute',"
    " now() - i * interval '1 minute' + interval '30 seconds', 'laptop-' || (i % 12), 'service', '1.0.0.0',"
    " 1 + i % 40, '10.0.0.' || (1 + i % 40), 10 + i % 100, 10 + i % 100, 100000 + i % %1, 29, 'MBX-AIO8',"
    " '3.4.0.0', '3.5.0.0', '/firmware/aio8.hex', 65536, md5(i::text), 'ok', 256, 0, 30.0"
    " FROM generate_series(1, %2) AS i;\n"
    "ANALYZE service_history";

void UploadFigure(testsupport::TPgServer& Server, const std::string& Database, const QString& Folder)
{
    const QString local = Folder + "/laptop.sqlite";
    QString error;
    // The local file is filled before the timer starts, so only the sync and its connection are
    // timed.
    if (!testsupport::FillHistory(local, kUploadRecords, "laptop-a", 500000, &error)) {
        std::printf("history upload: the local file cannot be filled: %s\n", qPrintable(error));
        return;
    }
    THistoryUploader uploader(local.toStdString(), Server.Address(testsupport::TPgServer::Laptop, Database));
    const double t0 = NowMs();
    const THistoryUploader::TSyncResult r = uploader.SyncNow();
    const double ms = NowMs() - t0;
    // A failed or partial sync prints -1 instead of a rate; 10000 records in 2500 ms would give
    // 4000 per second.
    Figure("history_upload_per_s", r.Ok && r.Sent == kUploadRecords ? r.Sent * 1000.0 / ms : -1, 0,
           "goal >= 2000; 10,000 records from one laptop's file to the server, connection included");
    if (!r.Ok)
        Note(r.Error);
}

void QueryFigure(testsupport::TPgServer& Server, const std::string& Database)
{
    QString error;
    const double t0 = NowMs();
    // The rows are generated inside the server, so none cross the connection; the fill's time goes
    // only into a note, never into a figure.
    if (!Server.Exec(QString(FillServer).arg(kSerials).arg(kServerRecords), QString::fromStdString(Database), &error)) {
        std::printf("history query: the server cannot be filled: %s\n", qPrintable(error));
        return;
    }
    Note("the server filled with " + std::to_string(kServerRecords) + " records in " +
         std::to_string(int((NowMs() - t0) / 1000)) + " s");
    THistoryServer server(Server.Address(testsupport::TPgServer::Laptop, Database));
    std::string failure;
    if (!server.Open(failure)) {
        std::printf("history query: %s\n", failure.c_str());
        return;
    }
    std::vector<double> times;
    size_t found = 0;
    for (int i = 0; i < kQueries; ++i) {
        THistoryFilter filter;
        // Steps of 1663 scatter the serials: 100000, 101663, 103326 and so on; 29 * 1663 = 48227
        // stays below 50000, so no serial repeats.
        filter.Serial = 100000 + (i * 1663) % kSerials;
        std::vector<THistoryRecord> records;
        const double q0 = NowMs();
        // One failed query drops the whole figure rather than reporting a median of fewer queries.
        if (!server.Query(filter, records, failure)) {
            std::printf("history query: %s\n", failure.c_str());
            return;
        }
        times.push_back(NowMs() - q0);
        found += records.size();
    }
    Figure("history_query_ms", Median(times), 2,
           "goal <= 50; the records of one serial among 1,000,000 on the server, median of 30 serials");
    // found / kQueries is an integer average; Percentile at 100 is the slowest query.
    Note(std::to_string(found / kQueries) + " records per serial; slowest " + std::to_string(int(Percentile(times, 100.0))) +
         " ms");
}

} // namespace

void HistoryFigures()
{
    // The folder and the pgpass file written into it are removed when HistoryFigures returns.
    QTemporaryDir folder;
    testsupport::TPgServer server;
    QString error;
    if (!server.Start(&error)) {
        std::printf("history: the PostgreSQL server did not start: %s\n", qPrintable(error));
        return;
    }
    testsupport::WritePgpass(folder.filePath("pgpass"), server.Port(),
                             {{testsupport::TPgServer::Laptop, testsupport::TPgServer::LaptopPassword}});
    if (!server.SetUpTeamDatabase("team", &error)) {
        std::printf("history: the team database cannot be set up: %s\n", qPrintable(error));
        return;
    }
    // The upload runs first on the same database, so the query figure runs against the million
    // filled rows plus the 10000 uploaded ones.
    UploadFigure(server, "team", folder.path());
    QueryFigure(server, "team");
}

} // namespace bench
