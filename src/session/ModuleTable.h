// The module table: the chosen controller's modules in table order, their check and disabled
// states, what the last run recorded about each (its reason), the report of that run and the
// transfer percentages the Status column shows. The session owns it and keeps the front ends'
// commands on it refused while a run works; the operations change it through their run context.
#pragma once

#include "modules/uMBXDevices.h"
#include "session/ModuleRules.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class IWorkflowUser;
class TLoadedFiles;

// The kind of the last run that wrote to or read from modules.
enum class TRunKind : uint8_t { rkNone, rkSend, rkReadFirmware, rkReadConfiguration, rkVerify };

// What the last send, read or verify run set out to do, for the summary at its end.
struct TRunReport {
    TRunKind Kind = TRunKind::rkNone;
    std::vector<const TMBXDevice*> Rows; // the rows it was to work on, in table order
    std::unordered_set<const TMBXDevice*> Reached; // of them, the rows it began to work on
    // Send runs: the firmware version each written module reported after its restart (a module
    // whose answer did not come, or that was not written, has none).
    std::unordered_map<const TMBXDevice*, std::string> ConfirmedVersions;
    std::string Folder;                  // read runs: where the files go
    std::vector<std::string> Files;      // read runs: the files written, in the order written
};

class TModuleTable {
public:
    // Files: the loaded firmware and configuration the check rules look at.
    TModuleTable(IWorkflowUser& User, const TLoadedFiles& Files);
    TModuleTable(const TModuleTable&) = delete;
    TModuleTable& operator=(const TModuleTable&) = delete;

    // ---- rows ----
    // Rows in table order; the table owns the records.
    const TMBXDeviceList& Modules() const { return fModules; }
    bool Contains(const TMBXDevice* Device) const;
    // Empties the table (rows, states, reasons, the last run, the sort column); the user is told.
    void Clear();
    // Drops every row without telling the user; the caller adds the new rows, then tells.
    void ClearRows();
    // Adds a row at the end (the table takes the record), unchecked until the check rules run.
    TMBXDevice* AddRow(std::unique_ptr<TMBXDevice> Device);
    // A row for a module known only by its NAD; none for a NAD outside 0..0x1FFFFF, one already
    // listed or a full table.
    TMBXDevice* AddModule(int32_t NAD);
    // Moves the row at From to index To; false for a disabled row or an index out of range.
    bool MoveModule(int From, int To);
    // Sorts by a column (Compare); Tell: the user is told (otherwise the caller tells).
    void Sort(int Column, bool Ascending, bool Tell = true);
    // A header click on a sortable column (NAD .. Status); false for a column without order.
    bool SortBy(int Column);
    TSortState& Sorting() { return fSort; }
    const TSortState& Sorting() const { return fSort; }
    // <0, 0, >0 by the column's rule: numbers signed, firmware text ignoring case, dates in time
    // order, statuses by their order; 0 for columns without order.
    static int Compare(const TMBXDevice& A, const TMBXDevice& B, int Column);
    // Consecutive new NADs from FirstNAD to the checked rows in table order; returns how many.
    int AutoFill(int32_t FirstNAD);

    // ---- check states ----
    bool Checked(const TMBXDevice* Device) const;
    // False (nothing changed) for a disabled row when checking, or a record not in the table.
    bool SetChecked(const TMBXDevice* Device, bool Value);
    bool Disabled(const TMBXDevice* Device) const;
    int CheckedCount() const;
    std::vector<TMBXDevice*> CheckedModules() const;
    void CheckAll(bool Value);
    bool CheckedModuleHasNewNAD() const;
    // Check and disabled states from the loaded files and each module's version, then the user told.
    void UpdateChecks();

    // ---- statuses and reasons ----
    void SetStatus(TMBXDevice* Device, TMBXStatus Status);
    void SetDetail(const TMBXDevice* Device, const std::string& Text);
    void ClearDetails() { fDetails.clear(); }
    // "module NAD 5: <reason>"; empty when nothing went wrong.
    std::string StatusDetail(const TMBXDevice* Device) const;
    std::string StatusReason(const TMBXDevice* Device) const;
    // The status text of a row, the transfer percentage filled in ("sending 42%").
    std::string StatusText(const TMBXDevice& Device) const;

    // ---- transfer percentages ----
    // The transfer shown in the Status column begins for Device at 0 %.
    void StartProgress(const TMBXDevice* Device);
    void SetProgress(int32_t Percentage);
    void EndProgress() { fProgressDevice = nullptr; }
    int32_t ProgressPercentage() const { return fProgressPercentage; }
    // A row's own percentage while several modules are written at once.
    void SetRowPercentage(const TMBXDevice* Device, int32_t Percentage);
    void ClearRowPercentages() { fRowPercentages.clear(); }

    // ---- the last run ----
    // A run starts on these rows. Each keeps its status, with the reason "not reached", until the run
    // begins to work on it (ReachRow); every other row keeps what it shows.
    void BeginRun(TRunKind Kind, const std::vector<TMBXDevice*>& Rows, const std::string& Folder = {});
    // The run begins to work on this row: its status and reason are cleared.
    void ReachRow(TMBXDevice* Device);
    TRunReport& Report() { return fRunReport; }
    const TRunReport& LastRun() const { return fRunReport; }
    int RunsBegun() const { return fRunsBegun; }

private:
    struct TRowState {
        bool Checked = false;
        bool Disabled = false;
    };
    struct TDetail {
        int32_t NAD = 0; // the module's NAD when it was recorded
        std::string Text;
    };
    void ApplyChecks();

    IWorkflowUser& fUser;
    const TLoadedFiles& fFiles;
    TMBXDeviceList fModules;
    std::unordered_map<const TMBXDevice*, TRowState> fRowStates;
    std::unordered_map<const TMBXDevice*, TDetail> fDetails;
    TRunReport fRunReport;
    int fRunsBegun = 0;
    int32_t fProgressPercentage = 0;
    const TMBXDevice* fProgressDevice = nullptr;
    std::unordered_map<const TMBXDevice*, int32_t> fRowPercentages;
    TSortState fSort;
};

// The row as the table shows it: its number in the "No." column and its NAD ("row 2 (NAD 7)").
std::string RowName(const TMBXDeviceList& Modules, const TMBXDevice& Device);
