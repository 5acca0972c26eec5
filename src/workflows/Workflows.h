// The service engineer's jobs without widgets: controller and module scan with the duplicate and
// reliability judgement, card information, firmware and configuration files, the send run, the
// read-back runs, the split and the bus-quality measurement.
//
// Everything runs on the caller's thread. Long steps wait in loops that let the event loop run
// (platform::ProcessMessages), report progress through IWorkflowUser::Progress and stop when the
// user sets its Cancel flag. The layer reaches its user only through IWorkflowUser; the main
// window and korvombx both implement it.
//
// Typical use (korvombx):
//     TWorkflowSession s(user);
//     s.ScanKorvos();                       // or s.ChooseKorvo(nad, ip) for a known controller
//     s.ChooseKorvo(s.Korvos().GetItem(0)->NAD());
//     s.ScanMBXDevices();                   // fills s.Modules(), all supported modules checked
//     s.OpenFirmware("io.hex");             // checks exactly the modules of the image's card type
//     s.WriteNewNADs({.Firmware = true});   // per-module results in Status() and StatusDetail()
#pragma once

#include "link/uKorvo.h"
#include "modulebus/uMBXComm.h"
#include "modules/uMBXDevices.h"
#include "modules/uMBXHelper.h"
#include "platform/TMemoryStream.h"
#include "workflows/BusQuality.h"
#include "workflows/TableRules.h"
#include "workflows/Verify.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class IServiceRecorder;
class TControllerClaim;
class TSessionHistory;

// ---- Texts the user sees (exactly these) ----
namespace wftext {
inline constexpr const char* ErrorConnecting = "Error connecting to Korvo.";
inline constexpr const char* DuplicatingNADs = "Duplicating NADs, write cancelled!";
inline constexpr const char* OldFirmwareWarning =
    "You are programming MBX module with firmware version not compatible with bootloader!\r\n"
    "This may damage the module permanently.\n\rDo you want to continue?";
inline constexpr const char* CardIdWarning =
    "You are programming MBX module with different card id!\r\n"
    "This may damage the module permanently.\n\rDo you want to continue?";
inline constexpr const char* SplitHint =
    "Split MBX modules with duplicating NADs\r\n"
    "(works with new modules only, on older modules it will just set NAD to zero)";
inline constexpr const char* EnterNewNAD = "Enter new NAD";
inline constexpr const char* FolderPromptFirmware = "Select folder to save firmware file(s):";
inline constexpr const char* FolderPromptConfiguration = "Select folder to save configuration file(s):";
// The question when the window is closed while modules are being written or read.
inline constexpr const char* StopAndQuit =
    "A transfer is running. Modules being written now stay in their boot loader. Stop and quit?";
// Why a row that several modules answer under is never written or read.
inline constexpr const char* SplitFirst = "several modules share this NAD: split them first";
// The reason of a row that a run was to work on and did not reach; it keeps its former status.
inline constexpr const char* NotReached = "not reached";
inline constexpr const char* BusFlooded =
    "More than 1024 MBX modules announce themselves: the module bus is flooded. "
    "Only the first 1024 are listed.";
} // namespace wftext

// The card-id warning for one module: the warning's own text, then the module's NAD and card and
// the card the firmware was made for.
std::string CardIdWarningText(const TMBXDevice& Device, int32_t FirmwareCardID);

// How a message for the user is meant: a plain information box or the application's error box.
enum class TMessageKind : uint8_t { mkInformation, mkError };

// The only way the workflows reach their user. All calls come on the thread that runs the workflow.
class IWorkflowUser {
public:
    virtual ~IWorkflowUser() = default;
    // A long operation starts or moves to its next step: the progress window's title and text.
    // CancelVisible: the user may cancel this step. Marquee: its length is not known beforehand.
    // A cancel that the user asked for while the progress was already shown stays pending across a
    // new ProgressShow: the next Progress call reports it, so that a click between two steps is never
    // lost. Only the first show after ProgressHide starts without a pending cancel.
    virtual void ProgressShow(const std::string& Title, const std::string& Text, bool CancelVisible,
                              bool Marquee) = 0;
    // Progress of the running step (Max 0 means done). Set Cancel to true to ask the step to stop;
    // leave it untouched otherwise. The user side lets its event loop run here.
    virtual void Progress(uint32_t Pos, uint32_t Max, bool& Cancel) = 0;
    // The long operation has ended (also after a failure or cancel).
    virtual void ProgressHide() = 0;
    // One module's status or its transfer percentage changed (text: TWorkflowSession::ModuleStatusText).
    virtual void RowStatusChanged(const TMBXDevice& Device) = 0;
    // The module table was rebuilt, emptied, reordered or its check states changed. Called at once,
    // before the event loop runs again: references to records that are no longer in Modules() are void.
    virtual void ModulesChanged() = 0;
    // A risk warning; true only when the user confirmed the risk.
    virtual bool ConfirmWarning(const std::string& Text) = 0;
    // A message for the user (a message box in the window, a line on the terminal).
    virtual void ShowMessage(const std::string& Text, TMessageKind Kind) = 0;
    // The module scan's listening time: Comm is connected and collects announcements while the event
    // loop runs. Returns true once TotalWaitMs have passed since Comm's connection started, false when
    // the user cancelled. The window shows its modal scan dialog here; this default reports the
    // time through ProgressShow / Progress / ProgressHide.
    virtual bool DetectionWait(TMBXCommunicator& Comm, int32_t TotalWaitMs);
    // The hourglass cursor while a step holds the user's attention (On) and back (Off); calls nest.
    virtual void WaitCursor(bool On) { (void)On; }
};

// How a command ended.
enum class TRunResult : uint8_t {
    rrDone = 0,      // ran to its end; every module it worked on ended well
    rrFailed = 1,    // ran; some module failed (status error / no firmware), or the link failed
    rrCancelled = 2, // the user cancelled (a transfer, a wait or a risk warning)
    rrRefused = 3,   // did not start: busy, nothing chosen, NAD conflict, no controller, ...
};

// The three choices of the send command ("NAD", "Firmware", "Configuration" check boxes).
struct TSendChoices {
    bool NewNAD = false;
    bool Firmware = false;
    bool Configuration = false;
};

// How many modules the send run may write at once on a module bus of BitRate bit/s: as many as the
// bus carries while one of them pauses for its block (the frames of a verified 128-byte block, both
// ways, against the pause plus those frames), at least 1 and at most MaxParallelSendsLimit.
inline constexpr int MaxParallelSendsLimit = 64;
inline constexpr int DefaultBusBitRate = 100000;
inline constexpr int MinBusBitRate = 10000;
inline constexpr int MaxBusBitRate = 1000000;
int MaxParallelSends(int BitRate);

// Announcement counts that judge a module heard during DetectionMs (one announcement per 500 ms).
struct TMBXScanLimits {
    int32_t Expected = 0; // round(T / 500)
    int32_t Upper = 0;    // round(Expected / 2)
    int32_t Lower = 0;    // round(Expected / 5)
    static TMBXScanLimits For(int32_t DetectionMs);
    bool IsDuplicate(int32_t MessageCount) const { return MessageCount > Expected + Upper; }
    bool IsUnreliable(int32_t MessageCount) const { return MessageCount < Expected - Lower; }
};

// Num / Den to the nearest whole number, halves to the even one (2.5 -> 2, 3.5 -> 4). Den > 0.
int64_t RoundHalfEven(int64_t Num, int64_t Den);

// The card name as one file-name component: path separators, "..", control and reserved
// characters replaced, so that it can never leave the folder it is joined to.
std::string SafeFileNameComponent(const std::string& Name);
// Folder + card name + " " + NAD + Ext (".bin" / ".ini"), or empty when the folder is empty or the
// result would not lie directly inside the folder.
std::string ReadBackFileName(const std::string& Folder, int32_t CardID, int32_t NAD, const std::string& Ext);

// Largest configuration that fits 0xC000..0xFFFF with its closing zero byte.
inline constexpr size_t MaxConfigurationSize = 16383;
inline constexpr uint16_t ConfigurationAddress = 0xC000;
inline constexpr int FirmwareStartTimeoutMs = 5000;
// Smallest firmware image that holds its header (bytes 80..143).
inline constexpr size_t MinFirmwareImageSize = MBXHeaderOffset + MBXHeaderSize;

// The module table's columns, for CompareModules.
enum TModuleColumn : int {
    mcCheck = 0, mcNo = 1, mcNAD = 2, mcSerial = 3, mcType = 4, mcFirmware = 5,
    mcTransferDate = 6, mcNewNAD = 7, mcStatus = 8, mcLamp = 9, mcSplit = 10
};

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

class TWorkflowSession {
public:
    explicit TWorkflowSession(IWorkflowUser& User);
    ~TWorkflowSession();
    TWorkflowSession(const TWorkflowSession&) = delete;
    TWorkflowSession& operator=(const TWorkflowSession&) = delete;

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
    bool Busy() const { return fBusy; }
    bool SendInProgress() const { return fSendInProgress; }
    // A run is writing to or reading from modules (send, read, verify, split): stopping it now may
    // leave modules in their boot loader.
    bool TransferRunning() const { return fBusy && fTransferRunning; }

    // ---- one writer per controller ----
    // Why no command of this session may talk to its controller now: another run of this program
    // holds it, as the commands' hint names it ("controller 5 (127.0.0.2) is in use by the plant
    // update, since 10:41"); empty when it is free. Every run of the session (module scan, send,
    // read-back, verify, split, bus quality) claims the controller while it runs, and is refused,
    // the user told why as an error, while another run of this program or another program on this
    // computer holds it (see ControllerClaims.h).
    std::string KorvoInUse() const;
    // Claims the chosen controller from now until the session ends, so that no other program gets
    // it between two runs (korvombx: from before its module scan to the end of its command). What
    // names the holder in this program's hints. False, the user told why as an error, when another
    // run of this program or another program holds it.
    bool HoldKorvo(const std::string& What);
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

    // ---- module table ----
    // Rows in table order; the session owns the records. Do not add or remove records directly.
    const TMBXDeviceList& Modules() const { return fModules; }
    bool Checked(const TMBXDevice* Device) const;
    // False (nothing changed) for a disabled row when checking, or a record not in the table.
    bool SetChecked(const TMBXDevice* Device, bool Value);
    // Disabled rows (old firmware, no configuration possible) can be neither checked nor moved.
    bool Disabled(const TMBXDevice* Device) const;
    int CheckedCount() const;
    // Every enabled row checked (true) or every row unchecked (false): the header check box.
    void CheckAllModules(bool Value);
    // Some checked row has a new NAD.
    bool CheckedModuleHasNewNAD() const;
    // Check and disabled states from the loaded firmware / configuration and each module's version.
    void UpdateModuleChecks();
    // Empties the table. False while busy.
    bool ClearModules();
    // Adds a row for a module known only by its NAD (no card information yet), checked unless a
    // loaded file rules it out. None while busy, for a NAD outside 0..0x1FFFFF or one already listed.
    TMBXDevice* AddModule(int32_t NAD);
    // Moves the row at From to index To (the send and read runs follow table order). False while busy,
    // for a disabled row or an index out of range.
    bool MoveModule(int From, int To);
    // Sorts by a column of the table (CompareModules); false while busy.
    bool SortModules(int Column, bool Ascending);
    // A header click on a sortable column (NAD .. Status): the module table's sort state decides the
    // direction (a new column starts ascending, the same column flips). False while busy or for a
    // column without order.
    bool SortModulesBy(int Column);
    // The module table's header state: NAD ascending after a scan; no column after a clear, a move or
    // a drop (the rows are then in the user's order).
    TSortState& ModuleSort() { return fModuleSort; }
    const TSortState& ModuleSort() const { return fModuleSort; }
    // <0, 0, >0 by the column's rule: numbers signed, firmware text ignoring case, dates in time
    // order, statuses by their order; 0 for columns without order.
    static int CompareModules(const TMBXDevice& A, const TMBXDevice& B, int Column);
    // Consecutive new NADs from FirstNAD to the checked rows in table order; returns how many.
    int AutoFill(int32_t FirstNAD);
    // The status text of a row, the transfer percentage filled in ("sending 42%").
    std::string ModuleStatusText(const TMBXDevice& Device) const;
    // What went wrong with the module in the last run, naming the module and the failed stage;
    // empty when nothing went wrong.
    std::string StatusDetail(const TMBXDevice* Device) const;
    // The same without the module's name in front.
    std::string StatusReason(const TMBXDevice* Device) const;
    // The last send, read or verify run (its rows stay valid only while they are in Modules()).
    const TRunReport& LastRun() const { return fRunReport; }
    // How many runs have begun on this session: a front end compares it before and after a command
    // to know whether the command ran at all (a refused or declined command leaves it).
    int RunsBegun() const { return fRunsBegun; }
    // How the last send or read run ended, for one box in the window and the end of korvombx's
    // output: each module that did not end "ok" with its status, its reason and what is left to do,
    // and after a read run the files written and their folder. Empty when a send ended well, or
    // when no run has been made since the table was built.
    std::string RunSummary() const;
    // Percentage of the transfer in progress.
    int32_t ProgressPercentage() const { return fProgressPercentage; }

    // ---- module scan ----
    // The "Scan MBX" command: detection behind the chosen controller, card information, rows sorted
    // ascending by NAD, check states applied. rrFailed with "Error connecting to Korvo." when the
    // controller cannot be reached; rrCancelled leaves the table empty.
    TRunResult ScanMBXDevices();
    // Detection then card information (the table is not sorted here).
    TRunResult ScanMBXModules();
    // Listens CommSettings().TimeoutMBXDetection ms to the announcements and builds one row per NAD heard, judged
    // duplicate or unreliable by TMBXScanLimits.
    TRunResult DetectMBXModules();
    // Card information of every row in table order (cancel keeps what was read).
    TRunResult ReadCardInfos();
    // Up to five card-information requests, an answer taken only when its card id is the announced one.
    // The communicator must be connected.
    bool ReadCardInfo(TMBXDevice& Device);
    // Asks the modules sharing this row's NAD to give it up, then scans again.
    TRunResult SplitModule(TMBXDevice* Device);

    // ---- firmware and configuration files ----
    // Loads a ".hex" file (any letter case; another extension changes nothing and returns false).
    // Sets code_size and crc in the image's header. An unreadable or invalid file, or one whose image
    // is too short for its header, leaves no firmware loaded. Re-applies the check rules.
    bool OpenFirmware(const std::string& FileName);
    bool ClearFirmware();
    // Loads a ".ini" file's bytes. Unreadable or longer than MaxConfigurationSize: none loaded.
    bool OpenConfiguration(const std::string& FileName);
    bool ClearConfiguration();
    const TMemoryStream* Firmware() const { return fMBXFirmware.get(); }
    const std::string& FirmwareFileName() const { return fMBXFirmwareFileName; }
    // Header of the loaded image (all zero without one).
    const TMBXHeader& FirmwareHeader() const { return fMBXHeader; }
    const TMemoryStream* Configuration() const { return fMBXConfiguration.get(); }
    const std::string& ConfigurationFileName() const { return fMBXConfigurationName; }
    // Label texts: card name, "major.minor.release.build", "<n> bytes"; empty without a file.
    std::string FirmwareCardName() const;
    std::string FirmwareVersionText() const;
    std::string ConfigurationSizeText() const;

    // ---- writing to modules ----
    // No two checked rows would end on one NAD (see the comment at its definition). True when
    // SendNewNAD is false.
    bool NewNADsAreUnique(bool SendNewNAD) const;
    // The "Send" command: conflict test ("Duplicating NADs, write cancelled!"), the run, then every
    // row's new NAD cleared. Firmware / Configuration count only when loaded.
    TRunResult WriteNewNADs(const TSendChoices& Choices);
    // The run itself, module after module in table order; each row ends ok, error, cancelled or
    // no firmware, with StatusDetail naming the failed stage. With ParallelSends above 1, up to that
    // many modules are written at once (each with exactly the frames, pauses and waits it gets alone);
    // the next row starts as soon as one ends.
    TRunResult SendToModules(const TSendChoices& Choices);
    // Modules written at once by the send run: 1 (the default) is module after module. Clamped to
    // 1..MaxParallelSends(BusBitRate()) when the run starts, and the user is told when it was more.
    int ParallelSends() const { return fParallelSends; }
    void SetParallelSends(int Value) { fParallelSends = Value; }
    // Firmware blocks read first and written only where the module's memory differs (the header's
    // blocks always); every written block is verified and the firmware must start. Off by default.
    bool SkipIdenticalBlocks() const { return fSkipIdenticalBlocks; }
    void SetSkipIdenticalBlocks(bool Value) { fSkipIdenticalBlocks = Value; }
    // The module bus's bit rate that limits ParallelSends.
    int BusBitRate() const { return fBusBitRate; }
    void SetBusBitRate(int Value) { fBusBitRate = Value; }

    // ---- reading back ----
    // Firmware (CodeSize bytes from 0) of every checked row into Folder/"<card> <NAD>.bin".
    TRunResult ReadFirmware(const std::string& Folder);
    // Configuration (0xC000 up to its zero byte) of every checked row of a configuration-capable card
    // type into Folder/"<card> <NAD>.ini"; other checked rows get "no configuration".
    TRunResult ReadConfiguration(const std::string& Folder);

    // ---- verifying ----
    // Reads the firmware of every checked row back (nothing is written) and compares it with the
    // loaded firmware (CompareFirmware). A row ends ok only when identical and running again, else
    // error, cancelled or no firmware; Results holds one entry per module tried, in table order.
    TRunResult VerifyFirmware(std::vector<TVerifyResult>& Results);

    // ---- shared ----
    // Waits until the module announces under NAD that its firmware (not its boot loader) runs; an
    // announcement counts only when heard after the wait began. While the module still announces its
    // boot loader, ExitBoot is sent again every ExitBootRepeatMs. A cancel through Progress is noted
    // (fWaitCancelled) but does not cut the wait short: it writes nothing, and its end tells whether
    // the module runs.
    bool WaitForFirmwareStart(int32_t NAD, int TimeoutMs);
    // The progress handler given to the communicators: passes on to the user, keeps the percentage.
    void CommProgress(uint32_t Progress, uint32_t ProgressMax, bool& Cancel);

    // ---- service history ----
    // Where the runs record what they did to each module (none: nothing is recorded). Not owned.
    void SetServiceRecorder(IServiceRecorder* Recorder);
    IServiceRecorder* ServiceRecorder() const;

    // ---- bus quality ----
    // Disconnects the module communicator and starts a measurement of the checked modules over the
    // controller communicator. None while busy. Keep the session alive while the meter lives.
    std::unique_ptr<TBusQualityMeter> StartBusTest();

private:
    friend class TSendRun;
    friend class TModuleSendMachine;
    friend class TSessionHistory;
    friend class TPlantSessionAccess;
    struct TRowState {
        bool Checked = false;
        bool Disabled = false;
    };
    // A checked row as the send run found it when it started.
    struct TSendRow {
        TMBXDevice* Device = nullptr;
        int32_t NewNAD = 0;
        // The image this row gets instead of the loaded firmware (the plant update picks one per card).
        std::shared_ptr<const TMemoryStream> Firmware;
    };
    // One module's way through the send run.
    struct TModuleSend {
        explicit TModuleSend(const TSendRow& R) : Row(R) {}
        TSendRow Row;
        bool NADChoice = false;
        int Count = 0;
        int CheckedRows = 0;
        bool Ok = true;
        bool Canceled = false;
        bool Started = false;
        bool NADChanged = false;
        int32_t Target = 0;
        platform::TDateTime Now{};
        std::string Failed; // the first stage that went wrong, then what followed from it
    };
    struct TModuleOutcome {
        bool Ok = false;
        bool Canceled = false;
        bool EndRun = false;
    };

    // Run: what the run is called in the hints of other windows ("the send"); a run with a name
    // claims the session's controller while it runs and is refused while it cannot.
    template <class F> TRunResult Guarded(F&& Body, const char* Run = nullptr);
    // The controller the session's runs talk to: the chosen one, else the communicator's.
    int32_t RunKorvo() const;
    // Claims RunKorvo() for the run; false, the user told why, when it is in use.
    bool ClaimKorvo(const std::string& Run, std::unique_ptr<TControllerClaim>& Claim);
    TRunResult DoScanMBXDevices();
    TRunResult DoScanMBXModules();
    TRunResult DoDetectMBXModules();
    TRunResult DoReadCardInfos();
    void AddHeardModules(const TMBXScanLimits& Limits);
    // Reads one row's card information; false when the user cancelled meanwhile.
    bool ReadCardInfoStep(TMBXDevice& Device, int Index, int Count);
    TRunResult DoSplitModule(TMBXDevice* Device);
    TRunResult SendSplit(TMBXDevice* Device);
    TRunResult DoSendToModules(const TSendChoices& Choices);
    // The modules the run may write at once, the user told when the setting asks for more.
    int EffectiveParallelSends();
    // An announcement heard since Since says that the firmware, not the boot loader, runs under NAD.
    bool FirmwareAnnounced(int32_t NAD, int64_t Since) const;
    // An announcement heard since Since says that the boot loader still runs under NAD.
    bool BootLoaderAnnounced(int32_t NAD, int64_t Since) const;
    // A row's own transfer percentage (the send run keeps one per running module).
    void SetRowPercentage(const TMBXDevice* Device, int32_t Percentage);
    TRunResult DoReadBack(bool Configuration, const std::string& Folder);
    TModuleOutcome ReadBackOne(TMBXDevice* Device, bool Configuration, const std::string& Folder, int Count,
                               int CheckedRows);
    std::unique_ptr<TMemoryStream> ReadModuleMemory(TMBXDevice* Device, bool Configuration, int Count, int CheckedRows,
                                                    std::string& Failed, bool& Canceled);
    bool SaveModuleFile(TMBXDevice* Device, bool Configuration, const std::string& Folder, const TMemoryStream& Stream,
                        std::string& Failed);
    bool StartFirmwareAfterRead(TMBXDevice* Device, std::string& Failed, bool& Canceled);
    TRunResult DoVerifyFirmware(std::vector<TVerifyResult>& Results);
    TModuleOutcome VerifyOne(TMBXDevice* Device, int Count, int CheckedRows, TVerifyResult& Result);
    std::unique_ptr<TMemoryStream> ReadFirmwareForVerify(TMBXDevice* Device, int Count, int CheckedRows,
                                                         std::string& Failed, bool& Canceled);
    bool NewNADsAreUnique(const std::vector<TSendRow>& Rows) const;
    // One text per pair of rows that would end on one NAD; none when the new NADs are unique.
    std::vector<std::string> NADConflicts(const std::vector<TSendRow>& Rows) const;
    // "Duplicating NADs, write cancelled!" and, on the next line, the rows that collide.
    std::string DuplicatingNADsText(const std::vector<TSendRow>& Rows) const;
    void SortKorvoList();
    std::vector<TSendRow> CheckedRows() const;

    bool Contains(const TMBXDevice* Device) const;
    void SetModuleStatus(TMBXDevice* Device, TMBXStatus Status);
    void SetDetail(const TMBXDevice* Device, const std::string& Text);
    void ClearModuleTable();
    // A run starts on these rows. Each keeps its status, with the reason "not reached", until the run
    // begins to work on it (ReachRow); every other row keeps what it shows.
    void BeginRun(TRunKind Kind, const std::vector<TMBXDevice*>& Rows, const std::string& Folder = {});
    // The run begins to work on this row: its status and reason are cleared.
    void ReachRow(TMBXDevice* Device);
    // The checked rows, and those of them that a send with these choices writes to.
    std::vector<TMBXDevice*> CheckedModules() const;
    std::vector<TMBXDevice*> SendTargets(const std::vector<TSendRow>& Rows, bool Fw, bool Cfg, bool SendNewNAD) const;
    // A row that must not be written or read is among Rows: the user is told why, true.
    bool RefusedRows(const std::vector<TMBXDevice*>& Rows);
    void ApplyChecks();
    // Waits Ms milliseconds with the event loop running and progress reported; false when cancelled.
    bool Pause(int Ms);
    // Disconnect, then connect towards the module's NAD; on failure the user is told.
    bool ConnectTo(int32_t NAD);
    void StartTransfer(TMBXDevice* Device);
    void EndTransfer();

    IWorkflowUser& fUser;
    std::unique_ptr<TMBXCommunicator> fMBXComm;
    TCommSettings fCommSettings;
    std::unique_ptr<TKorvoList> fKorvoList;
    int32_t fChosenKorvo = -1;
    std::string fChosenKorvoIP;
    std::string fEthernetAdapterID;
    TMBXDeviceList fModules;
    std::unordered_map<const TMBXDevice*, TRowState> fRowStates;
    struct TDetail {
        int32_t NAD = 0; // the module's NAD when it was recorded
        std::string Text;
    };
    std::unordered_map<const TMBXDevice*, TDetail> fDetails;
    TRunReport fRunReport;
    int fRunsBegun = 0;
    std::unique_ptr<TMemoryStream> fMBXFirmware;
    std::unique_ptr<TMemoryStream> fMBXConfiguration;
    std::string fMBXFirmwareFileName;
    std::string fMBXConfigurationName;
    TMBXHeader fMBXHeader;
    int32_t fProgressPercentage = 0;
    TMBXDevice* fProgressDevice = nullptr;
    std::unordered_map<const TMBXDevice*, int32_t> fRowPercentages;
    int fParallelSends = 1;
    bool fSkipIdenticalBlocks = false;
    int fBusBitRate = DefaultBusBitRate;
    bool fWaitCancelled = false; // the user cancelled during the last WaitForFirmwareStart
    bool fBusy = false;
    bool fSendInProgress = false;
    bool fTransferRunning = false;
    TSortState fModuleSort;
    TSortState fKorvoSort;
    std::unique_ptr<TSessionHistory> fHistory;
    std::unique_ptr<TControllerClaim> fHeldKorvo; // HoldKorvo's claim
};
