// What an operation may use while it runs: the module communicator, the user, the module table,
// the loaded files, the history hook, the time-outs and send options it runs with, and the few
// steps every operation shares. The session makes one for each run (TWorkflowSession::Run); an operation keeps
// nothing of it beyond its run.
#pragma once

#include "link/uCommSettings.h"
#include "session/ModuleTable.h"

#include <cstdint>
#include <string>
#include <vector>

class IWorkflowUser;
class TCommunicator;
class TLoadedFiles;
class TMBXCommunicator;
class TSessionHistory;

// How the session's runs write to modules: the front end sets these between commands.
struct TSendOptions {
    // Modules written at once by the send run: 1 (the default) is module after module.
    int ParallelSends = 1;
    // Firmware blocks read first and written only where the module's memory differs.
    bool SkipIdenticalBlocks = false;
    // The module bus's bit rate that limits ParallelSends.
    int BusBitRate = DefaultBusBitRate;
};

// What the session knows about the run in progress.
struct TRunState {
    bool Busy = false;            // a long operation runs
    bool SendInProgress = false;  // the send run writes
    bool TransferRunning = false; // a run writes to or reads from modules
    bool WaitCancelled = false;   // the user cancelled during the last wait for a firmware start
};

class TRunContext {
public:
    struct TParts {
        TMBXCommunicator& MBXComm;
        IWorkflowUser& User;
        TModuleTable& Table;
        const TLoadedFiles& Files;
        TSessionHistory& History;
        TRunState& State;
        const TSendOptions& Send;
        const TCommSettings& Settings;
        int32_t Korvo; // the chosen controller's NAD, -1 for none
        std::string KorvoIP;
    };
    explicit TRunContext(TParts Parts) : f(std::move(Parts)) {}

    TMBXCommunicator& MBXComm() { return f.MBXComm; }
    // The controller communicator inside the tunnel.
    TCommunicator& Comm();
    IWorkflowUser& User() { return f.User; }
    TModuleTable& Table() { return f.Table; }
    const TModuleTable& Table() const { return f.Table; }
    const TLoadedFiles& Files() const { return f.Files; }
    TSessionHistory& History() { return f.History; }
    TRunState& State() { return f.State; }
    const TSendOptions& Send() const { return f.Send; }
    // The time-outs and the retry count this run uses.
    const TCommSettings& Settings() const { return f.Settings; }
    int32_t Korvo() const { return f.Korvo; }
    const std::string& KorvoIP() const { return f.KorvoIP; }

    // ---- steps every operation shares ----
    // A run starts on these rows (TModuleTable::BeginRun): it writes to or reads from modules now.
    void BeginRun(TRunKind Kind, const std::vector<TMBXDevice*>& Rows, const std::string& Folder = {});
    // A row that must not be written or read is among Rows: the user is told why, true.
    bool RefusedRows(const std::vector<TMBXDevice*>& Rows);
    // Waits Ms milliseconds with the event loop running and progress reported; false when cancelled.
    bool Pause(int Ms);
    // Disconnect, then connect towards the module's NAD; false when the controller did not answer.
    bool ConnectTo(int32_t NAD);
    // The communicator's transfer progress goes to the user and to Device's row until EndTransfer.
    void StartTransfer(TMBXDevice* Device);
    void EndTransfer();
    // One report of the transfer: to the user, and as a percentage to the row in transfer.
    void TransferProgress(uint32_t Progress, uint32_t ProgressMax, bool& Cancel);

private:
    TParts f;
};
