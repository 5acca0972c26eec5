// korvombx history: the service history, filtered, as a text table, a JSON document or a CSV file.
#include "cli/CliCommands.h"

#include "cli/CliOutput.h"
#include "stores/HistoryStore.h"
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
    return Value ? QJsonValue(qint64(*Value)) : QJsonValue(QJsonValue::Null);
}

QJsonObject RecordJson(const THistoryRecord& R)
{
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
    if (After.empty() || After == Before)
        return Before;
    return (Before.empty() ? "?" : Before) + " -> " + After;
}

void PrintTable(const std::vector<THistoryRecord>& Records)
{
    TTextTable table({"Started", "Operation", "Status", "Controller", "NAD", "Serial", "Card", "Version", "File",
                      "Reason"});
    for (const THistoryRecord& r : Records) {
        const auto cell = [&r](size_t Column) { return HistoryCellText(r, Column); };
        table.AddRow({cell(0), cell(2), cell(3), cell(5), Arrow(cell(7), cell(8)), cell(9), cell(11),
                      Arrow(r.VersionBefore, r.VersionAfter), cell(14), cell(4)});
    }
    PrintText(table.Text());
}

} // namespace

int TCliCommands::History()
{
    if (!fHistory) {
        fUser.Error("no service history");
        return exHistory;
    }
    THistoryFilter filter;
    filter.Serial = fLine.Serial;
    filter.ControllerNAD = fLine.Controller;
    if (!fLine.Modules.empty())
        filter.ModuleNAD = fLine.Modules.front().NAD;
    filter.SinceUtc = HistorySinceFromText(fLine.Since);
    std::vector<THistoryRecord> records;
    std::string error;
    if (!fHistory->Query(filter, records, error)) {
        fUser.Error(error);
        return exHistory;
    }
    if (!fLine.CsvFile.empty()) {
        if (!SaveTextFile(fLine.CsvFile, HistoryCsv(records), error)) {
            fUser.Error(error);
            return exUsage;
        }
        fUser.Note(std::to_string(records.size()) + " records written to " + fLine.CsvFile);
    } else if (fLine.Global.Json) {
        QJsonArray rows;
        for (const THistoryRecord& r : records)
            rows.append(RecordJson(r));
        PrintJson(QJsonObject{{"file", Q(fHistory->Path())}, {"history", rows}});
    } else if (records.empty()) {
        fUser.Note("no records in " + fHistory->Path());
    } else {
        PrintTable(records);
    }
    return exOK;
}
