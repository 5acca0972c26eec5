// The service history: what was done to which module, when, by whom and from which file. One
// record per module per operation; a recorder stores it "running" when the module starts and
// completes it when the module ends. The runs of TWorkflowSession record through IServiceRecorder,
// and so can any other run that works on modules (a plant update), since every record carries its
// own controller, module and environment fields.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

enum class THistoryOperation : uint8_t {
    hoNewNAD,             // a new NAD written on its own (a firmware write carries the NAD in its header)
    hoFirmware,
    hoConfiguration,
    hoReadFirmware,
    hoReadConfiguration,
    hoVerify,
    hoSplit,
    hoPlantUpdate,
};

// "new NAD", "firmware", "configuration", "read firmware", "read configuration", "verify",
// "split", "plant update": the operation column's text.
std::string HistoryOperationName(THistoryOperation Operation);
std::optional<THistoryOperation> HistoryOperationFromName(const std::string& Name);
// An operation that changes what a module holds (new NAD, firmware, configuration, plant update).
bool HistoryOperationWrites(THistoryOperation Operation);

// Statuses of a record, the same words for every operation.
namespace historystatus {
inline constexpr const char* Ok = "ok";
inline constexpr const char* Error = "error";
inline constexpr const char* Cancelled = "cancelled";
inline constexpr const char* NoFirmware = "no firmware";
inline constexpr const char* NoConfiguration = "no configuration";
inline constexpr const char* Running = "running";
inline constexpr const char* Interrupted = "interrupted";
} // namespace historystatus

struct THistoryRecord {
    int64_t Id = 0;   // the store's row number (0 until stored)
    std::string Uuid; // made with the record; the same in every store that holds it (the team server's key)
    THistoryOperation Operation = THistoryOperation::hoFirmware;
    std::string StartedUtc; // "2026-12-16T10:31:02.123Z"
    std::string EndedUtc;   // empty while running or when interrupted
    std::string Computer;
    std::string OsUser;
    std::string ProgramVersion;
    int64_t ProcessId = 0;      // the process that wrote the record, to tell a running one from a
    std::string ProcessStart;   // killed one (platform::ProcessAlive)
    int32_t ControllerNAD = -1;
    std::string ControllerIP;
    int32_t ModuleNADBefore = -1;
    std::optional<int32_t> ModuleNADAfter;
    std::optional<int64_t> Serial; // only what the module's card information said; none when it did not answer
    std::optional<int32_t> CardID;
    std::string CardName;
    std::string VersionBefore;
    std::string VersionAfter; // only what the module confirmed after a firmware write that went well
    std::string FileName;
    std::optional<int64_t> FileSize;
    std::string Sha256; // lower-case hex of the bytes written or read
    std::string Status = historystatus::Running;
    std::string Reason; // what went wrong, naming the stage; empty when nothing did
    int32_t BlocksWritten = 0;
    int32_t BlockRetries = 0;
    double Seconds = 0;
};

// Where records go. Every call is on the thread that runs the operation and never fails the
// operation: a recorder that cannot store a record tells its user itself.
class IServiceRecorder {
public:
    virtual ~IServiceRecorder() = default;
    // Stores Record as running, in its own transaction; returns its key (0: not stored).
    virtual int64_t BeginModule(const THistoryRecord& Record) = 0;
    // Completes the record begun under Key (0: stores it whole), in its own transaction.
    virtual void EndModule(int64_t Key, const THistoryRecord& Record) = 0;
    // Runs Store, whose BeginModule and EndModule calls are stored in one transaction that ends
    // when it returns: many modules at once (a plant update's) cost one write of the file.
    virtual void StoreTogether(const std::function<void()>& Store) { Store(); }
};

// A new record id: a random UUID, lower case, without braces.
std::string NewHistoryRecordId();
// A record of this computer, user, program and process, started now, with a new id.
THistoryRecord NewHistoryRecord(THistoryOperation Operation);
// Sets EndedUtc and Seconds from StartedUtc to now.
void EndHistoryRecord(THistoryRecord& Record, const std::string& Status, const std::string& Reason);
// The current time as the records store it.
std::string HistoryTimeNow();
// Lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(const uint8_t* Data, size_t Size);

// ---- reading ----

struct THistoryFilter {
    std::optional<int64_t> Serial;
    bool SerialUnknown = false; // only records without a serial (a module found by controller and NAD)
    std::optional<int32_t> ControllerNAD;
    std::optional<int32_t> ModuleNAD; // before or after
    std::string SinceUtc;             // records started at or after; empty: all
};

// "2026-12-16" or "2026-12-16 10:31[:05]" or "2026-12-16T10:31:05", local time; "...Z" is UTC.
// Empty when the text is not such a date.
std::string HistorySinceFromText(const std::string& Text);

// The columns of the export and of the history window, in order, and a record's cell text.
const std::vector<std::string>& HistoryColumns();
std::string HistoryCellText(const THistoryRecord& Record, size_t Column);
// The records as CSV (a header line, then one line per record; times in ISO 8601 with offset).
std::string HistoryCsv(const std::vector<THistoryRecord>& Records);
// UTC record time as local time with its offset, "2026-12-16 10:13:05 +01:00" ("... 10:13 +01:00"
// without seconds); the text itself when it is not a time.
std::string HistoryLocalTime(const std::string& Utc, bool Seconds = true);
// UTC record time as ISO 8601 local time with its offset, "2026-12-16T10:13:05.123+01:00" (for
// CSV and JSON); the text itself when it is not a time.
std::string HistoryIsoTime(const std::string& Utc);

// The Serial cell's hint from a module's records, newest first: when it was last written and what
// changed ("2026-12-16 10:31, 3.4.0.0 -> 3.5.0.0, verified"); empty without a write.
std::string LastWriteHint(const std::vector<THistoryRecord>& NewestFirst);
