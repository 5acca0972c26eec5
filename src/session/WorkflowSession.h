// What a front end holds between its commands: the controller list and the chosen controller, the
// module table, the loaded files, the send options, the service-history hook and the busy guard
// under which every operation runs. The operations themselves (module scan, send, read-back,
// verify, split, bus quality) live in operations/ and run through Run(); the session does not
// know them.
//
// Everything runs on the caller's thread. Long steps wait in loops that let the event loop run
// (platform::ProcessMessages), report progress through IWorkflowUser::Progress and stop when the
// user sets its Cancel flag. The session reaches its user only through IWorkflowUser; the main
// window and korvombx both implement it.
//
// Typical use (korvombx):
//     TWorkflowSession s(user);
//     s.ScanKorvos();                       // or s.ChooseKorvo(nad, ip) for a known controller
//     s.ChooseKorvo(s.Korvos().GetItem(0)->NAD());
//     ScanMBXDevices(s);                    // operations/Operations.h: fills s.Modules()
//     s.OpenFirmware("io.hex");             // checks exactly the modules of the image's card type
//     WriteNewNADs(s, {.Firmware = true});  // per-module results in Status() and StatusDetail()
#pragma once

#include "link/uKorvo.h"
#include "modulebus/uMBXComm.h"
#include "modules/uMBXDevices.h"
#include "session/LoadedFiles.h"
#include "session/ModuleTable.h"
#include "session/Operation.h"
#include "session/RunContext.h"
#include "session/WorkflowTexts.h"
#include "session/WorkflowUser.h"

#include <cstdint>
#include <memory>
#include <string>

class IServiceRecorder;
class TControllerClaim;
class TSessionHistory;

class TWorkflowSession {
public:
    explicit TWorkflowSession(IWorkflowUser& User);
    ~TWorkflowSession();
    TWorkflowSession(const TWorkflowSession&) = delete;
    TWorkflowSession& operator=(const TWorkflowSession&) = delete;

    // ---- running an operation ----
    // Runs the operation as the session's one long operation: refused while another runs, and for a
    // named operation while its controller is in use (the user told why); an exception ends the
    // transfer, disconnects, hides the progress and is shown to the user as an error.
    TRunResult Run(IOperation& Operation);
    // What an operation may use, for a caller that drives one itself without the busy guard (the
    // plant update runs one send per controller from its own loop).
    TRunContext Context();
    IWorkflowUser& User() { return fUser; }

    // ---- link ----
    // The module communicator (owns the tunnel and the controller communicator).
    TMBXCommunicator& MBXComm() { return *fMBXComm; }
    // The controller communicator inside the tunnel: password hash, logs, direct mode are set here.
    TCommunicator& Comm() { return fMBXComm->OBusMBXTunneller().Comm(); }
    // The time-outs and the retry count the session's runs use; the module communicator gets them
    // with every change.
    const TCommSettings& CommSettings() const { return fCommSettings; }
    void SetCommSettings(const TCommSettings& Value);
    // Network adapter for the controller scan; empty = the default adapter.
    const std::string& EthernetAdapterID() const { return fEthernetAdapterID; }
    void SetEthernetAdapterID(const std::string& Value) { fEthernetAdapterID = Value; }
    // True while a long operation runs; every other long operation and every command that would
    // rebuild the module table or the loaded files is refused meanwhile.
    bool Busy() const { return fState.Busy; }
    bool SendInProgress() const { return fState.SendInProgress; }
    // A run is writing to or reading from modules (send, read, verify, split): stopping it now may
    // leave modules in their boot loader.
    bool TransferRunning() const { return fState.Busy && fState.TransferRunning; }

    // ---- one writer per controller ----
    // Why no command of this session may talk to its controller now: another run of this program
    // holds it, as the commands' hint names it ("controller 5 (127.0.0.2) is in use by the plant
    // update, since 10:41"); empty when it is free. Every named operation claims the controller
    // while it runs (see ControllerClaims.h).
    std::string KorvoInUse() const;
    // Claims the chosen controller from now until the session ends, so that no other program gets
    // it between two runs (korvombx: from before its module scan to the end of its command). What
    // names the holder in this program's hints. False, the user told why as an error, when another
    // run of this program or another program holds it.
    bool HoldKorvo(const std::string& What);
    // Claims the controller the session's runs talk to for a run called Run; none, the user told
    // why as an error, when it is in use. No controller chosen: an empty claim that holds nothing.
    bool ClaimKorvo(const std::string& Run, std::unique_ptr<TControllerClaim>& Claim);
    // The address controller NAD answers a ping from; empty when it does not answer. For the texts
    // that name a controller chosen by its NAD alone; a ping leaves its module bus alone.
    std::string FindKorvoIP(int32_t NAD);

    // ---- controllers ----
    // Controllers found by the last ScanKorvos, ascending by NAD.
    TKorvoList& Korvos() { return *fKorvoList; }
    // Broadcast discovery for CommSettings().TimeoutKorvoScan ms; fills Korvos(), returns how many answered.
    // Clears the module table. No cancel (discovery is short).
    int ScanKorvos();
    // Makes the controller with this NAD the chosen one (added to Korvos() when missing, with IP if
    // given). Choosing another controller than the current target empties the module table.
    bool ChooseKorvo(int32_t NAD, const std::string& IP = {});
    // A header click on the controller list: sorts by NAD in the header's direction, flips it, and
    // empties the module table (its rows belonged to the old order's choice). False while busy.
    bool SortKorvos();
    const TSortState& KorvoSort() const { return fKorvoSort; }
    // NAD of the chosen controller, -1 for none.
    int32_t ChosenKorvo() const { return fChosenKorvo; }

    // ---- module table (TModuleTable; the commands that change it are refused while busy) ----
    const TModuleTable& Table() const { return fTable; }
    const TMBXDeviceList& Modules() const { return fTable.Modules(); }
    bool Checked(const TMBXDevice* Device) const { return fTable.Checked(Device); }
    bool SetChecked(const TMBXDevice* Device, bool Value) { return fTable.SetChecked(Device, Value); }
    // Disabled rows (old firmware, no configuration possible) can be neither checked nor moved.
    bool Disabled(const TMBXDevice* Device) const { return fTable.Disabled(Device); }
    int CheckedCount() const { return fTable.CheckedCount(); }
    // Every enabled row checked (true) or every row unchecked (false): the header check box.
    void CheckAllModules(bool Value) { fTable.CheckAll(Value); }
    bool CheckedModuleHasNewNAD() const { return fTable.CheckedModuleHasNewNAD(); }
    // Check and disabled states from the loaded firmware / configuration and each module's version.
    void UpdateModuleChecks() { fTable.UpdateChecks(); }
    bool ClearModules();
    // Adds a row for a module known only by its NAD (no card information yet), checked unless a
    // loaded file rules it out. None while busy, for a NAD outside 0..0x1FFFFF or one already listed.
    TMBXDevice* AddModule(int32_t NAD);
    // Moves the row at From to index To (the send and read runs follow table order). False while busy,
    // for a disabled row or an index out of range.
    bool MoveModule(int From, int To);
    // Sorts by a column of the table (TModuleTable::Compare); false while busy.
    bool SortModules(int Column, bool Ascending);
    // A header click on a sortable column (NAD .. Status): a new column starts ascending, the same
    // column flips. False while busy or for a column without order.
    bool SortModulesBy(int Column);
    // The module table's header state: NAD ascending after a scan; no column after a clear, a move or
    // a drop (the rows are then in the user's order).
    TSortState& ModuleSort() { return fTable.Sorting(); }
    const TSortState& ModuleSort() const { return fTable.Sorting(); }
    static int CompareModules(const TMBXDevice& A, const TMBXDevice& B, int Column)
    {
        return TModuleTable::Compare(A, B, Column);
    }
    // Consecutive new NADs from FirstNAD to the checked rows in table order; returns how many.
    int AutoFill(int32_t FirstNAD);
    // The status text of a row, the transfer percentage filled in ("sending 42%").
    std::string ModuleStatusText(const TMBXDevice& Device) const { return fTable.StatusText(Device); }
    // What went wrong with the module in the last run, naming the module and the failed stage;
    // empty when nothing went wrong.
    std::string StatusDetail(const TMBXDevice* Device) const { return fTable.StatusDetail(Device); }
    // The same without the module's name in front.
    std::string StatusReason(const TMBXDevice* Device) const { return fTable.StatusReason(Device); }
    // The last send, read or verify run (its rows stay valid only while they are in Modules()).
    const TRunReport& LastRun() const { return fTable.LastRun(); }
    // How many runs have begun on this session: a front end compares it before and after a command
    // to know whether the command ran at all (a refused or declined command leaves it).
    int RunsBegun() const { return fTable.RunsBegun(); }
    // Percentage of the transfer in progress.
    int32_t ProgressPercentage() const { return fTable.ProgressPercentage(); }

    // ---- firmware and configuration files (TLoadedFiles; refused while busy) ----
    const TLoadedFiles& Files() const { return fFiles; }
    bool OpenFirmware(const std::string& FileName);
    bool ClearFirmware();
    bool OpenConfiguration(const std::string& FileName);
    bool ClearConfiguration();
    const TMemoryStream* Firmware() const { return fFiles.Firmware(); }
    const std::string& FirmwareFileName() const { return fFiles.FirmwareFileName(); }
    const TMBXHeader& FirmwareHeader() const { return fFiles.FirmwareHeader(); }
    const TMemoryStream* Configuration() const { return fFiles.Configuration(); }
    const std::string& ConfigurationFileName() const { return fFiles.ConfigurationFileName(); }
    std::string FirmwareCardName() const { return fFiles.FirmwareCardName(); }
    std::string FirmwareVersionText() const { return fFiles.FirmwareVersionText(); }
    std::string ConfigurationSizeText() const { return fFiles.ConfigurationSizeText(); }

    // ---- how the send run writes ----
    // Modules written at once: 1 (the default) is module after module. Clamped to
    // 1..MaxParallelSends(BusBitRate()) when the run starts, and the user is told when it was more.
    int ParallelSends() const { return fSend.ParallelSends; }
    void SetParallelSends(int Value) { fSend.ParallelSends = Value; }
    // Firmware blocks read first and written only where the module's memory differs (the header's
    // blocks always); every written block is verified and the firmware must start. Off by default.
    bool SkipIdenticalBlocks() const { return fSend.SkipIdenticalBlocks; }
    void SetSkipIdenticalBlocks(bool Value) { fSend.SkipIdenticalBlocks = Value; }
    // The module bus's bit rate that limits ParallelSends.
    int BusBitRate() const { return fSend.BusBitRate; }
    void SetBusBitRate(int Value) { fSend.BusBitRate = Value; }

    // ---- service history ----
    // Where the runs record what they did to each module (none: nothing is recorded). Not owned.
    void SetServiceRecorder(IServiceRecorder* Recorder);
    IServiceRecorder* ServiceRecorder() const;

private:
    template <class F> TRunResult Guarded(F&& Body, const char* Run = nullptr);
    // The controller the session's runs talk to: the chosen one, else the communicator's.
    int32_t RunKorvo() const;
    void SortKorvoList();

    IWorkflowUser& fUser;
    std::unique_ptr<TMBXCommunicator> fMBXComm;
    TCommSettings fCommSettings;
    std::unique_ptr<TKorvoList> fKorvoList;
    int32_t fChosenKorvo = -1;
    std::string fChosenKorvoIP;
    std::string fEthernetAdapterID;
    TLoadedFiles fFiles;
    TModuleTable fTable;
    TSendOptions fSend;
    TRunState fState;
    TSortState fKorvoSort;
    std::unique_ptr<TSessionHistory> fHistory;
    std::unique_ptr<TControllerClaim> fHeldKorvo; // HoldKorvo's claim
};
