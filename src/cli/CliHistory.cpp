// korvombx history: the service history, filtered, as a text table, a JSON document or a CSV file.
#include "cli/CliCommands.h"

#include "cli/CliOutput.h"
#include "stores/HistoryServer.h"
#include "stores/HistoryStore.h"
#include "stores/HistoryUploader.h"
#include "presentation/TableExport.h"

#include <QJsonArray>

namespace {

QString Q(const std::string& Text)
{
    return QString::fromStdString(Text);
}

QJsonValue TextOrNull(const std::string& Text)
{
    return Text.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(Q(Text));
}

template <class T> QJsonValue NumberOrNull(const std::optional<T>& Value)
{
    // An absent optional becomes null; a present one is widened to qint64.
    return Value ? QJsonValue(qint64(*Value)) : QJsonValue(QJsonValue::Null);
}

QJsonObject RecordJson(const THistoryRecord& R)
{
    // Both the ISO form and the raw UTC strings are given. Negative NADs mean unknown and become
    // null, and seconds stays null while the run has not ended.
    return QJsonObject{
        {"id", qint64(R.Id)},
        {"operation", Q(HistoryOperationName(R.Operation))},
        {"uuid", Q(R.Uuid)},
        {"started", Q(HistoryIsoTime(R.StartedUtc))},
        {"ended", TextOrNull(HistoryIsoTime(R.EndedUtc))},
        {"started_utc", Q(R.StartedUtc)},
        {"ended_utc", TextOrNull(R.EndedUtc)},
        {"status", Q(R.Status)},
        {"reason", TextOrNull(R.Reason)},
        {"computer", TextOrNull(R.Computer)},
        {"os_user", TextOrNull(R.OsUser)},
        {"program_version", TextOrNull(R.ProgramVersion)},
        {"controller_nad", R.ControllerNAD < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(R.ControllerNAD)},
        {"controller_ip", TextOrNull(R.ControllerIP)},
        {"module_nad_before", R.ModuleNADBefore < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(R.ModuleNADBefore)},
        {"module_nad_after", NumberOrNull(R.ModuleNADAfter)},
        {"serial", NumberOrNull(R.Serial)},
        {"card_id", NumberOrNull(R.CardID)},
        {"card_name", TextOrNull(R.CardName)},
        {"version_before", TextOrNull(R.VersionBefore)},
        {"version_after", TextOrNull(R.VersionAfter)},
        {"file_name", TextOrNull(R.FileName)},
        {"file_size", NumberOrNull(R.FileSize)},
        {"sha256", TextOrNull(R.Sha256)},
        {"blocks_written", R.BlocksWritten},
        {"block_retries", R.BlockRetries},
        {"seconds", R.EndedUtc.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(R.Seconds)},
    };
}

std::string Arrow(const std::string& Before, const std::string& After)
{
    // ("1.2", "1.3") gives "1.2 -> 1.3", ("", "1.3") gives "? -> 1.3", and an empty or unchanged
    // after-value gives the before-value alone.
    if (After.empty() || After == Before)
        return Before;
    return (Before.empty() ? "?" : Before) + " -> " + After;
}

void PrintTable(const std::vector<THistoryRecord>& Records)
{
    TTextTable table({"Started", "Operation", "Status", "Controller", "NAD", "Serial", "Card", "Version", "File",
                      "Reason"});
    for (const THistoryRecord& r : Records) {
        // Columns are picked by index from HistoryCellText. The NAD column joins cells 7 and 8 as
        // before and after, while the version uses the record fields directly.
        const auto cell = [&r](size_t Column) { return HistoryCellText(r, Column); };
        table.AddRow({cell(0), cell(2), cell(3), cell(5), Arrow(cell(7), cell(8)), cell(9), cell(11),
                      Arrow(r.VersionBefore, r.VersionAfter), cell(14), cell(4)});
    }
    PrintText(table.Text());
}

// The filters of the command line.
THistoryFilter FilterOfLine(const TCommandLine& Line)
{
    THistoryFilter filter;
    filter.Serial = Line.Serial;
    filter.ControllerNAD = Line.Controller;
    // Only the first --module's NAD filters the history; any further ones are ignored here.
    if (!Line.Modules.empty())
        filter.ModuleNAD = Line.Modules.front().NAD;
    filter.SinceUtc = HistorySinceFromText(Line.Since);
    return filter;
}

} // namespace

int TCliCommands::History()
{
    // The first flag set wins: init-server, then sync, then server, and only then the local file.
    if (fLine.InitServer)
        return HistoryInitServer();
    if (fLine.Sync)
        return HistorySync();
    if (fLine.Server)
        return HistoryOfServer();
    if (!fHistory) {
        fUser.Error("no service history");
        return exHistory;
    }
    std::vector<THistoryRecord> records;
    std::string error;
    if (!fHistory->Query(FilterOfLine(fLine), records, error)) {
        fUser.Error(error);
        return exHistory;
    }
    return PrintHistory(records, "file", fHistory->Path());
}

// Source names where the records come from: the file, or the team server.
int TCliCommands::PrintHistory(const std::vector<THistoryRecord>& Records, const char* SourceKey,
                               const std::string& Source)
{
    std::string error;
    // A CSV file takes precedence over JSON. In text mode, an empty result prints a note instead
    // of an empty table; in JSON it stays an empty array.
    if (!fLine.CsvFile.empty()) {
        if (!SaveTextFile(fLine.CsvFile, HistoryCsv(Records), error)) {
            fUser.Error(error);
            return exUsage;
        }
        fUser.Note(std::to_string(Records.size()) + " records written to " + fLine.CsvFile);
    } else if (fLine.Global.Json) {
        QJsonArray rows;
        for (const THistoryRecord& r : Records)
            rows.append(RecordJson(r));
        PrintJson(QJsonObject{{SourceKey, Q(Source)}, {"history", rows}});
    } else if (Records.empty()) {
        fUser.Note("no records in " + Source);
    } else {
        PrintTable(Records);
    }
    return exOK;
}

// ---- the team server ----

bool TCliCommands::ServerAddress(THistoryServerAddress& Address)
{
    // Each failure is reported here; callers only turn false into exUsage.
    if (fServerUrl.empty()) {
        fUser.Error("no history server: set \"HistoryServer\" in the settings or give --history-server URL");
        return false;
    }
    std::string error;
    if (!ParseHistoryServerUrl(fServerUrl, Address, error)) {
        fUser.Error("\"HistoryServer\" setting: " + error);
        return false;
    }
    return true;
}

int TCliCommands::HistoryOfServer()
{
    THistoryServerAddress address;
    if (!ServerAddress(address))
        return exUsage;
    // Without a password an empty string is passed, which leaves the choice to libpq's password
    // file.
    THistoryServer server(address, fServerPassword ? *fServerPassword : std::string());
    std::vector<THistoryRecord> records;
    std::string error;
    if (!server.Query(FilterOfLine(fLine), records, error)) {
        fUser.Error(error);
        return exHistory;
    }
    return PrintHistory(records, "server", server.Description());
}

int TCliCommands::HistorySync()
{
    THistoryServerAddress address;
    if (!ServerAddress(address))
        return exUsage;
    if (!fHistory) {
        fUser.Error("no service history");
        return exHistory;
    }
    THistoryUploader uploader(fHistory->Path(), address, fServerPassword ? *fServerPassword : std::string());
    const THistoryUploader::TSyncResult r = uploader.SyncNow();
    // This server object is built without a password and used only for its description text.
    const std::string server = THistoryServer(address).Description();
    // The error is reported, but the counts are still printed; a negative Waiting means the local
    // history file could not be read.
    if (!r.Ok)
        fUser.Error(r.Error);
    if (fLine.Global.Json) {
        PrintJson(QJsonObject{{"server", Q(server)}, {"sent", qint64(r.Sent)},
                              {"waiting", r.Waiting < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(qint64(r.Waiting))},
                              {"error", TextOrNull(r.Error)}});
    } else {
        PrintText(std::to_string(r.Sent) + (r.Sent == 1 ? " record" : " records") + " sent to " + server + "; " +
                  (r.Waiting < 0 ? std::string("the history file cannot be read")
                                 : std::to_string(r.Waiting) + " waiting on this computer") +
                  "\n");
    }
    return r.Ok ? exOK : exHistory;
}

int TCliCommands::HistoryInitServer()
{
    THistoryServerAddress address;
    if (!ServerAddress(address))
        return exUsage;
    THistoryServer server(address, fServerPassword ? *fServerPassword : std::string());
    std::string error;
    // A schema that cannot be set up ends the command with exHistory before anything is printed.
    if (!server.InitSchema(error)) {
        fUser.Error(error);
        return exHistory;
    }
    const std::string text = "the service history on " + server.Description() + " is ready (schema version " +
                             std::to_string(THistoryServer::SchemaVersion) + ")";
    if (fLine.Global.Json)
        PrintJson(QJsonObject{{"server", Q(server.Description())}, {"schema_version", THistoryServer::SchemaVersion}});
    else
        PrintText(text + "\n");
    return exOK;
}
