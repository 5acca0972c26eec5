// The service history's store: one SQLite file per user (Qt SQL, QSQLITE), WAL journal, a schema
// version in PRAGMA user_version brought up to date step by step when the file is opened. The
// window and korvombx may have it open at the same time; every record is its own short transaction.
//
// It never stands in the way of a transfer: a file that cannot be opened (damaged, in a folder that
// cannot be written, locked by another program past a short wait, a full disk) or a write that
// fails only costs the records; OnProblem tells the user once per store what is wrong and where
// the file is, and the run goes on. A damaged file is never changed.
#pragma once

#include "stores/History.h"

#include <functional>
#include <string>
#include <vector>

class TSettingsStore;

class THistoryStore : public IServiceRecorder {
public:
    // The schema this program writes; older files are brought up to it, newer ones are only read.
    static constexpr int SchemaVersion = 3;
    static constexpr const char* FileName = "history.sqlite";
    // How long a write waits for another program's transaction before it gives up.
    static constexpr int OpenWaitMs = 2000;
    static constexpr int WriteWaitMs = 500;

    // The per-user data folder + "Ardentia/KorvoMBXManager/history.sqlite".
    static std::string DefaultPath();
    // The "HistoryFile" setting when it is set, else DefaultPath(); Override (korvombx --history)
    // before both.
    static std::string ChoosePath(const TSettingsStore& Settings, const std::string& Override);

    explicit THistoryStore(std::string Path);
    ~THistoryStore() override;
    THistoryStore(const THistoryStore&) = delete;
    THistoryStore& operator=(const THistoryStore&) = delete;

    const std::string& Path() const { return fPath; }
    // Creates the folder and the file when missing, brings the schema up to date and marks the
    // records of programs that ended without completing them "interrupted". False (and the
    // problem reported) when the file cannot be used; the store then records nothing.
    bool Open();
    bool IsOpen() const { return fOpen; }
    // The first problem met, naming the file; empty when none.
    const std::string& Problem() const { return fProblem; }
    // Called once, with the first problem; also once with the notice below.
    std::function<void(const std::string& Text)> OnProblem;
    // Set when the chosen file lies on a network drive and the records go to DefaultPath() instead
    // (SQLite's write-ahead log needs the file on this computer); empty otherwise.
    const std::string& Notice() const { return fNotice; }
    // Whether a path lies on a network file system: the system's answer unless a test gives its own.
    std::function<bool(const std::string& Path)> IsNetworkPath;
    // Called after each record BeginModule or EndModule stored, on their thread: a front end that
    // shares the history with a team server wakes its uploader here.
    std::function<void()> OnRecorded;

    int64_t BeginModule(const THistoryRecord& Record) override;
    void EndModule(int64_t Key, const THistoryRecord& Record) override;
    void StoreTogether(const std::function<void()>& Store) override;

    // Records that match, newest first; false with Error when the file cannot be read.
    bool Query(const THistoryFilter& Filter, std::vector<THistoryRecord>& Records, std::string& Error);
    // A module's records by serial number, newest first (empty on any error).
    std::vector<THistoryRecord> ForSerial(int64_t Serial);

    // ---- what the team server lacks ----
    // Every insert and update of a record raises its revision; the uploader sends a record's latest
    // revision and then marks that revision uploaded, so a record that changes meanwhile goes again.
    struct TUpload {
        THistoryRecord Record;
        int64_t Revision = 0;
    };
    // Records whose latest revision is not uploaded, oldest first, at most Limit.
    bool PendingUploads(size_t Limit, std::vector<TUpload>& Records, std::string& Error);
    // Marks the revisions sent uploaded (a record changed since stays pending).
    bool MarkUploaded(const std::vector<TUpload>& Sent, std::string& Error);
    // How many records wait for the server (-1 when the file cannot be read).
    int64_t PendingCount();

private:
    void AvoidNetworkDrive();
    bool OpenConnection(std::string& Error);
    bool Migrate(std::string& Error);
    bool MigrateStep(int From, std::string& Error);
    void MarkInterrupted();
    int64_t Insert(const THistoryRecord& Record, std::string& Error);
    bool Update(int64_t Key, const THistoryRecord& Record, std::string& Error);
    bool Write(int64_t Key, const THistoryRecord& Record, std::string& Error);
    void KeepTogether(const THistoryRecord& Record);
    void StoreUnstored();
    void Report(const std::string& What);
    void Recorded();

    std::string fPath;
    std::string fConnection; // the Qt SQL connection's name, unique per store
    bool fOpen = false;
    bool fReadOnly = false; // a file of a newer schema: read, never written
    bool fReported = false;
    bool fTogether = false;         // inside StoreTogether's transaction
    bool fRecordedTogether = false; // and a record was stored in it
    std::vector<THistoryRecord> fTogetherRecords; // what the transaction holds, in order
    std::vector<THistoryRecord> fUnstored;        // lost by a failed commit, stored again at the next write
    std::string fProblem;
    std::string fOpenError; // why Open failed
    std::string fNotice;
};
