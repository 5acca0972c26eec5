// korvombx's command line: global options, one command and its options, parsed strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Exit codes of korvombx.
enum TExitCode : int {
    exOK = 0,          // everything done
    exUsage = 1,       // the command line (or a request it makes) is not usable
    exLink = 2,        // no controller answered, or the link could not be opened
    exModule = 3,      // a module ended other than "ok"
    exInputFile = 4,   // a firmware or configuration file was refused
    exCancelled = 5,   // cancelled (Ctrl-C, or a risk warning not accepted with --yes)
    exHistory = 6,     // history: the service history cannot be read
};

struct TStoredSettings;

// Options that every command takes. Unset values fall back to the settings store, then to the
// built-in defaults. Every switch can be given both ways (--fast-blocks, --no-fast-blocks); the
// last one given counts.
struct TGlobalOptions {
    std::optional<std::string> Adapter;
    std::optional<bool> Direct;
    bool PasswordStdin = false;
    std::optional<bool> DebugLogs;
    bool Json = false;
    bool Quiet = false;
    std::optional<bool> FastBlocks;   // fast block transfer (boot loaders that take frames back to back)
    std::string HistoryFile;          // --history FILE: the service history's file instead of the usual one
    std::string HistoryServer;        // --history-server URL: the team's server instead of the "HistoryServer" setting
    std::optional<int32_t> TimeoutKorvoScan;
    std::optional<int32_t> TimeoutMBXDetection;
    std::optional<int32_t> TimeoutMBXInfo;
    std::optional<int32_t> TimeoutMBXSend;
    std::optional<int32_t> MaxRetryMBX;
};

// One --module, with the --new-nad that followed it (0: none).
struct TModuleRequest {
    int32_t NAD = 0;
    int32_t NewNAD = 0;
};

struct TCommandLine {
    std::string Command;              // empty: none given
    bool Help = false;
    TGlobalOptions Global;
    std::optional<int32_t> Controller;
    std::vector<TModuleRequest> Modules;
    std::string Firmware;
    std::string Config;
    std::string OutDir;
    bool Yes = false;
    std::optional<int32_t> Parallel;  // send --parallel N
    int32_t Seconds = 0;
    std::string VarsAction;           // vars: list, read or write
    std::vector<std::string> Names;   // vars read: NAME...; vars write: NAME=VALUE...
    std::vector<int32_t> Controllers; // inventory: every --controller, in the order given
    std::string CsvFile;              // inventory --csv FILE
    std::string ImageFile;            // image FILE.hex
    std::optional<int64_t> Serial;    // history --serial N
    std::string Since;                // history --since DATE, as given
    bool Server = false;              // history --server: the team server's records
    bool Sync = false;                // history --sync: upload what waits, now
    bool InitServer = false;          // history --init-server: create the service history on the server
    // update: the plant update
    std::string FirmwareDir;          // --firmware-dir DIR
    bool DryRun = false;
    bool Force = false;
    bool AllowDowngrade = false;
    bool Canary = false;
    std::optional<int32_t> MaxFailures;
    std::string ReportFile;           // --report FILE.csv
    bool SkipIdenticalBlocks = false; // update and send
};

// False with a message for anything not understood: an unknown option or command, an option the
// command does not take, a missing or malformed value, a missing required option.
bool ParseCommandLine(const std::vector<std::string>& Args, TCommandLine& Line, std::string& Error);

// The saved settings with every option the command line sets put over them, either way.
void ApplyOptionsOver(const TGlobalOptions& Options, TStoredSettings& Settings);

// The program's help, or one command's.
std::string UsageText();
std::string CommandUsageText(const std::string& Command);
bool IsCommand(const std::string& Name);
