// How the session's runs fill the service history: the records of a module are begun when its work
// starts and completed when it ends, from the session's state (controller, module record, loaded
// files) and the module's final status and detail. The runs call it at those two points only;
// without a recorder it does nothing.
#pragma once

#include "modules/uMBXDevices.h"
#include "stores/History.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class TMBXBlockWriter;
class TMemoryStream;
class TLoadedFiles;
class TMBXCommunicator;
class TModuleTable;

class TSessionHistory {
public:
    // Table, Files, Comm and ChosenKorvo are the session's: the records are made from them as they
    // are when a module's work begins and ends.
    TSessionHistory(const TModuleTable& Table, const TLoadedFiles& Files, TMBXCommunicator& Comm,
                    const int32_t& ChosenKorvo)
        : fTable(Table), fFiles(Files), fComm(Comm), fChosenKorvo(ChosenKorvo)
    {
    }

    IServiceRecorder* Recorder() const { return fRecorder; }
    void SetRecorder(IServiceRecorder* Recorder) { fRecorder = Recorder; }

    // ---- the send run: one record per write (firmware, configuration, a new NAD on its own) ----
    void SendStarted(const TMBXDevice* Device, int32_t NewNAD, bool Firmware, bool Configuration, bool SendNewNAD);
    // A block transfer of the module ended: its blocks and retries go to the first of its records
    // still without a transfer (the writes follow one another in that order).
    void TransferEnded(const TMBXDevice* Device, const TMBXBlockWriter& Writer);
    // ConfirmedVersion: what the module reported after a firmware write (empty: not confirmed or
    // not written); a firmware record's "version after" is that and nothing else.
    void SendEnded(const TMBXDevice* Device, const std::string& ConfirmedVersion);
    // Every record still open ends "error" with Reason (a run ended by an unexpected failure).
    void EndAll(const std::string& Reason);

    // ---- read-back, verify, split: a record for the lifetime of a scope ----
    class TScope {
    public:
        TScope(TSessionHistory& History, THistoryRecord Record, const TMBXDevice* Device);
        TScope(TScope&& Other) noexcept;
        TScope(const TScope&) = delete;
        TScope& operator=(const TScope&) = delete;
        TScope& operator=(TScope&&) = delete;
        // Completes the record from the module's status and detail as they are then.
        ~TScope();
        // The bytes a read-back got (none: nothing read).
        void Read(const TMemoryStream* Bytes);
        // The file a read-back saved the bytes to (recorded when the module ends well).
        void Saved(const std::string& File);
        // The split has been sent: its outcome now; the records of the modules that answer after the
        // scan that follows when the scope ends (the shared NAD's module record is gone by then).
        void SplitSent(bool Done, bool Cancelled);

    private:
        void EndSplit();
        TSessionHistory* fH;
        THistoryRecord fR;
        int64_t fKey = 0;
        const TMBXDevice* fDevice;
        std::string fSavedFile;
        std::vector<int32_t> fNADsBefore; // split: the table's NADs when it began
        bool fSplitSent = false;
    };
    TScope ReadStarted(const TMBXDevice& Device, bool Configuration);
    TScope VerifyStarted(const TMBXDevice& Device);
    TScope SplitStarted(const TMBXDevice& Device);

private:
    struct TOpen {
        THistoryRecord Record;
        int64_t Key = 0;
        bool Transferred = false;
        bool TransferOk = false;
        bool TransferCancelled = false;
    };
    // A record of the session's controller and this module as it is now.
    THistoryRecord ModuleRecord(THistoryOperation Operation, const TMBXDevice& Device) const;
    // The module's state at its end: NAD, status and detail.
    void EndFromModule(THistoryRecord& Record, const TMBXDevice& Device) const;
    // The module's status detail without the module's name.
    std::string ModuleDetail(const TMBXDevice& Device) const;
    void SetFile(THistoryRecord& Record, const std::string& Name, const TMemoryStream* Bytes) const;
    int64_t Begin(const THistoryRecord& Record);
    void End(int64_t Key, const THistoryRecord& Record);

    std::string KorvoIP() const;

    const TModuleTable& fTable;
    const TLoadedFiles& fFiles;
    TMBXCommunicator& fComm;
    const int32_t& fChosenKorvo;
    IServiceRecorder* fRecorder = nullptr;
    std::unordered_map<const TMBXDevice*, std::vector<TOpen>> fOpen;
};

// The record status of a module's final table status: "ok", "cancelled", "no firmware",
// "no configuration", anything else "error".
std::string HistoryStatusOf(TMBXStatus Status);
