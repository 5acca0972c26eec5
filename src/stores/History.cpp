/*
 * Builds and formats service-history records. NewHistoryRecord stamps a record with a UUID, UTC
 * start time and machine and process identity; EndHistoryRecord adds the end time, duration,
 * status and reason. Stored times are UTC text in TimeFormat, shown through HistoryLocalTime or
 * HistoryIsoTime. HistoryColumns and HistoryCellText share one column numbering used by the table
 * and by HistoryCsv. LastWriteHint summarises the newest finished write from a newest-first list.
 */
#include "stores/History.h"

#include "modules/uMBXHelper.h"
#include "platform/ProcessInfo.h"
#include "platform/DelimitedText.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QTimeZone>
#include <QUuid>

#include <array>
#include <cstdio>

namespace {

// Both name lookups take the position as the THistoryOperation value, so this order and the enum's
// must agree.
constexpr std::array<const char*, 8> OperationNames = {
    "new NAD", "firmware", "configuration", "read firmware", "read configuration", "verify", "split", "plant update"};

// Applied only to UTC values, with milliseconds to three digits.
constexpr const char* TimeFormat = "yyyy-MM-ddThh:mm:ss.zzzZ";

// An unparsable text comes back invalid; callers test isValid().
QDateTime ParseUtc(const std::string& Text)
{
    QDateTime t = QDateTime::fromString(QString::fromStdString(Text), Qt::ISODateWithMs);
    if (t.isValid())
        t = t.toUTC();
    return t;
}

std::string Number(const std::optional<int64_t>& Value)
{
    return Value ? std::to_string(*Value) : std::string();
}

std::string Number(const std::optional<int32_t>& Value)
{
    return Value ? std::to_string(*Value) : std::string();
}

// One decimal: 12.34 gives "12.3".
std::string SecondsText(double Seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", Seconds);
    return text;
}

} // namespace

std::string HistoryOperationName(THistoryOperation Operation)
{
    const size_t i = size_t(Operation);
    // A value past the table gives an empty name.
    return i < OperationNames.size() ? OperationNames[i] : std::string();
}

std::optional<THistoryOperation> HistoryOperationFromName(const std::string& Name)
{
    for (size_t i = 0; i < OperationNames.size(); ++i)
        if (Name == OperationNames[i])
            return THistoryOperation(i);
    return std::nullopt;
}

// Reads, verify and split are not writes here.
bool HistoryOperationWrites(THistoryOperation Operation)
{
    return Operation == THistoryOperation::hoNewNAD || Operation == THistoryOperation::hoFirmware ||
           Operation == THistoryOperation::hoConfiguration || Operation == THistoryOperation::hoPlantUpdate;
}

std::string HistoryTimeNow()
{
    return QDateTime::currentDateTimeUtc().toString(TimeFormat).toStdString();
}

std::string NewHistoryRecordId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

THistoryRecord NewHistoryRecord(THistoryOperation Operation)
{
    THistoryRecord r;
    r.Uuid = NewHistoryRecordId();
    r.Operation = Operation;
    r.StartedUtc = HistoryTimeNow();
    r.Computer = platform::ComputerName();
    r.OsUser = platform::OsUserName();
    r.ProgramVersion = VersionText(4);
    r.ProcessId = platform::CurrentProcessId();
    r.ProcessStart = platform::ProcessStartMark(r.ProcessId);
    return r;
}

void EndHistoryRecord(THistoryRecord& Record, const std::string& Status, const std::string& Reason)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Record.EndedUtc = now.toString(TimeFormat).toStdString();
    const QDateTime start = ParseUtc(Record.StartedUtc);
    // Millisecond precision from the stored text: a start at .250 and an end 1.750 s later give
    // 1.75; an unreadable start gives 0.
    Record.Seconds = start.isValid() ? double(start.msecsTo(now)) / 1000.0 : 0.0;
    Record.Status = Status;
    Record.Reason = Reason;
}

std::string Sha256Hex(const uint8_t* Data, size_t Size)
{
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const char*>(Data), qsizetype(Size)), QCryptographicHash::Sha256);
    // Lowercase hex, 64 characters.
    return digest.toHex().toStdString();
}

std::string HistorySinceFromText(const std::string& Text)
{
    const QString t = QString::fromStdString(Text).trimmed();
    if (t.isEmpty())
        return {};
    // ISO first, then each plain format only while nothing has parsed yet; the plain formats are
    // read as local time.
    QDateTime when = QDateTime::fromString(t, Qt::ISODateWithMs);
    for (const char* format : {"yyyy-MM-dd hh:mm:ss", "yyyy-MM-dd hh:mm"})
        if (!when.isValid())
            when = QDateTime::fromString(t, format);
    if (!when.isValid()) {
        const QDate day = QDate::fromString(t, "yyyy-MM-dd");
        // A bare date means the start of that local day.
        if (day.isValid())
            when = day.startOfDay();
    }
    // Blank or unreadable input gives an empty string.
    return when.isValid() ? when.toUTC().toString(TimeFormat).toStdString() : std::string();
}

namespace {

// "+01:00", "-05:30", "+00:00": the offset of a local time from UTC.
QString OffsetText(const QDateTime& Local)
{
    // An offset of -19800 s gives -330 minutes, a = 330, so "-05:30"; the sign is written apart so
    // the hours and minutes stay positive.
    const int minutes = Local.offsetFromUtc() / 60;
    const int a = minutes < 0 ? -minutes : minutes;
    return QString("%1%2:%3").arg(minutes < 0 ? '-' : '+').arg(a / 60, 2, 10, QChar('0')).arg(a % 60, 2, 10, QChar('0'));
}

} // namespace

std::string HistoryLocalTime(const std::string& Utc, bool Seconds)
{
    const QDateTime t = ParseUtc(Utc);
    // An unreadable or empty input is returned unchanged, so an unfinished record's empty end
    // stays empty.
    if (!t.isValid())
        return Utc;
    const QDateTime local = t.toLocalTime();
    return (local.toString(Seconds ? "yyyy-MM-dd hh:mm:ss " : "yyyy-MM-dd hh:mm ") + OffsetText(local)).toStdString();
}

std::string HistoryIsoTime(const std::string& Utc)
{
    const QDateTime t = ParseUtc(Utc);
    if (!t.isValid())
        return Utc;
    const QDateTime local = t.toLocalTime();
    return (local.toString("yyyy-MM-ddThh:mm:ss.zzz") + OffsetText(local)).toStdString();
}

const std::vector<std::string>& HistoryColumns()
{
    // Its order is the case numbering of HistoryCellText; adding a column needs both.
    static const std::vector<std::string> columns = {
        "Started", "Ended", "Operation", "Status", "Reason", "Controller NAD", "Controller IP", "NAD before",
        "NAD after", "Serial", "Card id", "Card", "Version before", "Version after", "File", "Size", "SHA-256",
        "Blocks written", "Block retries", "Seconds", "Computer", "User", "Program version"};
    return columns;
}

std::string HistoryCellText(const THistoryRecord& R, size_t Column)
{
    switch (Column) {
    case 0: return HistoryLocalTime(R.StartedUtc);
    case 1: return R.EndedUtc.empty() ? std::string() : HistoryLocalTime(R.EndedUtc);
    case 2: return HistoryOperationName(R.Operation);
    case 3: return R.Status;
    case 4: return R.Reason;
    // Negative NADs show as blank cells.
    case 5: return R.ControllerNAD < 0 ? std::string() : std::to_string(R.ControllerNAD);
    case 6: return R.ControllerIP;
    case 7: return R.ModuleNADBefore < 0 ? std::string() : std::to_string(R.ModuleNADBefore);
    case 8: return Number(R.ModuleNADAfter);
    case 9: return Number(R.Serial);
    case 10: return Number(R.CardID);
    case 11: return R.CardName;
    case 12: return R.VersionBefore;
    case 13: return R.VersionAfter;
    case 14: return R.FileName;
    case 15: return Number(R.FileSize);
    case 16: return R.Sha256;
    case 17: return std::to_string(R.BlocksWritten);
    case 18: return std::to_string(R.BlockRetries);
    case 19: return R.EndedUtc.empty() ? std::string() : SecondsText(R.Seconds);
    case 20: return R.Computer;
    case 21: return R.OsUser;
    case 22: return R.ProgramVersion;
    default: return {};
    }
}

std::string HistoryCsv(const std::vector<THistoryRecord>& Records)
{
    TTextRows rows;
    rows.push_back(HistoryColumns());
    for (const THistoryRecord& r : Records) {
        std::vector<std::string> line;
        for (size_t c = 0; c < HistoryColumns().size(); ++c)
            line.push_back(HistoryCellText(r, c));
        // Times a program reads back: ISO 8601 with the offset.
        line[0] = HistoryIsoTime(r.StartedUtc);
        // An empty end time stays empty.
        line[1] = HistoryIsoTime(r.EndedUtc);
        rows.push_back(std::move(line));
    }
    return DelimitedText(rows, CsvFormat);
}

namespace {

// A later verify of the same image that found it identical.
bool VerifiedAfter(const std::vector<THistoryRecord>& NewestFirst, size_t WriteIndex)
{
    const THistoryRecord& w = NewestFirst[WriteIndex];
    // Entries before WriteIndex are newer; only a verify with the same SHA-256 and status "ok"
    // counts.
    for (size_t i = 0; i < WriteIndex; ++i) {
        const THistoryRecord& r = NewestFirst[i];
        if (r.Operation == THistoryOperation::hoVerify && r.Sha256 == w.Sha256 && r.Status == "ok")
            return true;
    }
    return false;
}

std::string WhatChanged(const THistoryRecord& R)
{
    std::string text;
    const auto add = [&text](const std::string& Part) { text += (text.empty() ? "" : ", ") + Part; };
    if (R.Operation == THistoryOperation::hoFirmware || R.Operation == THistoryOperation::hoPlantUpdate)
        add((R.VersionBefore.empty() ? "?" : R.VersionBefore) + " -> " +
            (R.VersionAfter.empty() ? "?" : R.VersionAfter));
    if (R.Operation == THistoryOperation::hoConfiguration)
        add("configuration " + R.FileName);
    // Added only when a new NAD was recorded and differs, e.g. "NAD 5 -> 7"; parts are joined with
    // ", ".
    if (R.ModuleNADAfter && *R.ModuleNADAfter != R.ModuleNADBefore)
        add("NAD " + std::to_string(R.ModuleNADBefore) + " -> " + std::to_string(*R.ModuleNADAfter));
    return text;
}

} // namespace

std::string LastWriteHint(const std::vector<THistoryRecord>& NewestFirst)
{
    for (size_t i = 0; i < NewestFirst.size(); ++i) {
        const THistoryRecord& r = NewestFirst[i];
        // Records still running are skipped, so the hint describes the newest write that has
        // ended.
        if (!HistoryOperationWrites(r.Operation) || r.Status == historystatus::Running)
            continue;
        std::string text = HistoryLocalTime(r.StartedUtc, false);
        if (const std::string what = WhatChanged(r); !what.empty())
            text += ", " + what;
        // A failed write shows its status; a good firmware or plant-update write tells whether a
        // later verify matched; empty when no write is found.
        if (r.Status != "ok")
            text += ", " + r.Status;
        else if (r.Operation == THistoryOperation::hoFirmware || r.Operation == THistoryOperation::hoPlantUpdate)
            text += VerifiedAfter(NewestFirst, i) ? ", verified" : ", not verified";
        return text;
    }
    return {};
}
