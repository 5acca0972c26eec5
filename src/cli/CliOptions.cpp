/*
 * Turns a program's argument list into a TCommandLine: one command word, its options, and global
 * options that may stand before or after it. ParseCommandLine walks the arguments once and sorts
 * each one as help, a positional word, a global option (ApplyGlobal into L.Global) or a command
 * option (ApplyCommandOption), using the per-command table CommandOptions to decide what a command
 * accepts. It then runs CheckRequired, which adds the rules that span several options of one
 * command. ApplyOptionsOver later lays the global options that were given over the stored
 * settings. UsageText and CommandUsageText return the general and per-command help texts.
 */
#include "cli/CliOptions.h"

#include "link/uCommSettings.h"
#include "vars/uGadgetVars.h"
#include "stores/History.h"
#include "stores/HistoryServer.h"
#include "operations/Operations.h"
#include "session/WorkflowSession.h"
#include "stores/SettingsStore.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace {

// Upper bound for --module and --new-nad values. --module accepts 0 up to it and --new-nad 1 up to
// it, so a NewNAD of 0 can stand for "no new NAD given".
constexpr int32_t MaxModuleNAD = 0x1FFFFF;
// Bound for options with no limit of their own (--controller, --serial, --max-failures). With
// ParseNumber's ten-digit cap, a larger value is refused rather than wrapped.
constexpr int32_t MaxInt = std::numeric_limits<int32_t>::max();
// --seconds runs at most one day: 24 * 3600 = 86400.
constexpr int32_t MaxSeconds = 24 * 3600;

// Which options each command takes besides the global ones.
const std::map<std::string, std::set<std::string>>& CommandOptions()
{
    // The keys double as the list of known commands for IsCommand. ParseCommandLine looks up a
    // command's set only after IsCommand accepted it, so at() always finds the key. Global options
    // are not listed, because ParseCommandLine accepts them with every command. Each key also has
    // a help text in CommandUsageText.
    static const std::map<std::string, std::set<std::string>> table = {
        {"controllers", {}},
        {"modules", {"--controller"}},
        {"send", {"--controller", "--module", "--new-nad", "--firmware", "--config", "--yes", "--parallel",
                  "--skip-identical-blocks"}},
        {"read-firmware", {"--controller", "--module", "--out"}},
        {"read-config", {"--controller", "--module", "--out"}},
        {"split", {"--controller", "--module"}},
        {"bus-quality", {"--controller", "--module", "--seconds"}},
        {"vars", {"--controller"}},
        {"sync-clock", {"--controller"}},
        {"inventory", {"--controller", "--csv"}},
        {"verify", {"--controller", "--module", "--firmware"}},
        {"image", {}},
        {"history", {"--serial", "--controller", "--module", "--since", "--csv", "--server", "--sync", "--init-server"}},
        {"update", {"--controller", "--firmware-dir", "--dry-run", "--parallel", "--max-failures", "--canary", "--yes",
                    "--force", "--allow-downgrade", "--skip-identical-blocks", "--report"}},
    };
    return table;
}

// Each switch also comes as "--no-" + its name, which turns it off.
const std::set<std::string>& GlobalSwitches()
{
    // These switches take no value. ApplySwitch maps each one to its TGlobalOptions field, so a
    // switch added here also needs a branch there, else it is accepted and has no effect.
    static const std::set<std::string> switches = {"--direct", "--password-stdin", "--debug-logs", "--json", "--quiet",
                                                   "--fast-blocks"};
    return switches;
}

// The switch an option names and whether it turns it on; false when it names none.
bool SwitchOf(const std::string& Option, std::string& Switch, bool& On)
{
    // Example: "--no-json" gives On false and Switch "--json", which is the text after the
    // five-character "--no-" prefix with "--" put back. "--quiet" gives On true and Switch
    // "--quiet". "--no-adapter" yields "--adapter", which is not a switch, so the result is false;
    // Switch and On are written even then.
    On = Option.rfind("--no-", 0) != 0;
    Switch = On ? Option : "--" + Option.substr(5);
    return GlobalSwitches().count(Switch) != 0;
}

// True for both the plain and the "--no-" form of a switch; the name and state that SwitchOf fills
// in are dropped.
bool IsGlobalFlag(const std::string& Option)
{
    std::string name;
    bool on = false;
    return SwitchOf(Option, name, on);
}

// Global options that need a value. ParseCommandLine counts them as global, and TakesValue
// includes them, so each of them always reads a value.
const std::set<std::string>& GlobalValueOptions()
{
    static const std::set<std::string> options = {
        "--adapter", "--history", "--history-server", "--timeout-korvo-scan", "--timeout-mbx-detection", "--timeout-mbx-info",
        "--timeout-mbx-send", "--max-retry-mbx"};
    return options;
}

// Command options that take no value. They are only used to tell a known but misplaced option from
// an unknown one in ParseCommandLine's error text.
bool IsCommandFlag(const std::string& Option)
{
    return Option == "--yes" || Option == "--dry-run" || Option == "--force" || Option == "--allow-downgrade" ||
           Option == "--canary" || Option == "--skip-identical-blocks" || Option == "--server" || Option == "--sync" ||
           Option == "--init-server";
}

// Every option that reads a value, global or per command. ParseCommandLine uses it to take the
// next argument as the value, to refuse "=VALUE" on a flag, and, together with IsCommandFlag, to
// word its error. A value option missing from this list would have "=VALUE" refused with "takes no
// value".
bool TakesValue(const std::string& Option)
{
    return GlobalValueOptions().count(Option) || Option == "--controller" || Option == "--module" ||
           Option == "--new-nad" || Option == "--firmware" || Option == "--config" || Option == "--out" ||
           Option == "--seconds" || Option == "--csv" || Option == "--parallel" || Option == "--serial" ||
           Option == "--since" || Option == "--firmware-dir" ||
           Option == "--max-failures" || Option == "--report";
}

// Decimal digits only (no sign, no blanks), within Min..Max.
bool ParseNumber(const std::string& Text, int32_t Min, int32_t Max, int32_t& Value)
{
    // The ten-character cap keeps std::stoll in range: at most 9999999999, far inside long long,
    // so it cannot throw once the digit check has passed. Leading zeros are accepted ("007" is 7);
    // "-1", "+1", " 5" and "" are refused.
    if (Text.empty() || Text.size() > 10 || !std::all_of(Text.begin(), Text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const long long v = std::stoll(Text);
    // The range check runs in long long before narrowing. "3000000000" has ten digits and parses,
    // then is refused here against MaxInt instead of wrapping in the cast.
    if (v < Min || v > Max)
        return false;
    Value = static_cast<int32_t>(v);
    return true;
}

// Example: Text "0" for --seconds with bounds 1..MaxSeconds gives "invalid value '0' for --seconds
// (a whole number from 1 to 86400)". Value is left untouched on failure, since ParseNumber writes
// it only on success.
bool Number(const std::string& Option, const std::string& Text, int32_t Min, int32_t Max, int32_t& Value,
            std::string& Error)
{
    if (ParseNumber(Text, Min, Max, Value))
        return true;
    Error = "invalid value '" + Text + "' for " + Option + " (a whole number from " + std::to_string(Min) +
            " to " + std::to_string(Max) + ")";
    return false;
}

// Sets the field for a switch name produced by SwitchOf. Repeated switches overwrite each other,
// so the last one given counts: "--json --no-json" leaves Json false. A name matching no branch
// changes nothing.
void ApplySwitch(const std::string& Switch, bool On, TGlobalOptions& G)
{
    if (Switch == "--direct")
        G.Direct = On;
    else if (Switch == "--password-stdin")
        G.PasswordStdin = On;
    else if (Switch == "--debug-logs")
        G.DebugLogs = On;
    else if (Switch == "--json")
        G.Json = On;
    else if (Switch == "--quiet")
        G.Quiet = On;
    else if (Switch == "--fast-blocks")
        G.FastBlocks = On;
}

// Applies one global option. ParseCommandLine has already split off its value or read it from the
// next argument; Value is empty for switches. On failure Error holds the message, and G keeps
// whatever earlier options set.
bool ApplyGlobal(const std::string& Option, const std::string& Value, TGlobalOptions& G, std::string& Error)
{
    int32_t n = 0;
    std::string name;
    bool on = false;
    // Switches are tested first, so both their forms are handled before the value options. The
    // remaining branches see only names from GlobalValueOptions.
    if (SwitchOf(Option, name, on))
        ApplySwitch(name, on, G);
    else if (Option == "--adapter") {
        // An inline "--adapter=" gives an empty value. It is refused here instead of storing an
        // adapter id with no text.
        if (Value.empty()) {
            Error = "--adapter needs an adapter id";
            return false;
        }
        G.Adapter = Value;
    } else if (Option == "--history") {
        if (Value.empty()) {
            Error = "--history needs a file name";
            return false;
        }
        G.HistoryFile = Value;
    } else if (Option == "--history-server") {
        // Checked here, so that a password in it never reaches a command.
        THistoryServerAddress address;
        // The parsed address is only used for the check and then discarded; G.HistoryServer keeps
        // the URL text exactly as given.
        if (!ParseHistoryServerUrl(Value, address, Error))
            return false;
        G.HistoryServer = Value;
    } else {
        // Every other global value option is numeric. --max-retry-mbx has its own bounds, and the
        // four time-outs share MinTimeoutMs..MaxTimeoutMs. Because only global options reach this
        // function, the final else is reached only by --max-retry-mbx.
        const bool retry = Option == "--max-retry-mbx";
        if (!Number(Option, Value, retry ? MinRetryMBX : MinTimeoutMs, retry ? MaxRetryMBXLimit : MaxTimeoutMs, n, Error))
            return false;
        if (Option == "--timeout-korvo-scan")
            G.TimeoutKorvoScan = n;
        else if (Option == "--timeout-mbx-detection")
            G.TimeoutMBXDetection = n;
        else if (Option == "--timeout-mbx-info")
            G.TimeoutMBXInfo = n;
        else if (Option == "--timeout-mbx-send")
            G.TimeoutMBXSend = n;
        else
            G.MaxRetryMBX = n;
    }
    return true;
}

// For string options allowed once. A second occurrence is refused before its value is looked at,
// and an empty value such as "--out=" is refused too. "Given twice" works because Target starts
// empty and an empty value is never stored.
bool SetOnce(const std::string& Option, const std::string& Value, std::string& Target, std::string& Error)
{
    if (!Target.empty()) {
        Error = Option + " given twice";
        return false;
    }
    if (Value.empty()) {
        Error = Option + " needs a value";
        return false;
    }
    Target = Value;
    return true;
}

// Applies one command option that ParseCommandLine has already matched to L.Command's set; names
// matching no branch fall through to true. Options may come in any order, except --new-nad, which
// attaches to the latest --module.
bool ApplyCommandOption(const std::string& Option, const std::string& Value, TCommandLine& L, std::string& Error)
{
    int32_t n = 0;
    if (Option == "--controller" && (L.Command == "inventory" || L.Command == "update")) {
        // The inventory and the plant update ask several controllers, each named once.
        if (!Number(Option, Value, 1, MaxInt, n, Error))
            return false;
        // The linear search keeps Controllers in the given order and refuses a repeat.
        // "--controller 3 --controller 5" gives {3, 5}; a second "--controller 3" fails with
        // "controller 3 given twice".
        if (std::find(L.Controllers.begin(), L.Controllers.end(), n) != L.Controllers.end()) {
            Error = "controller " + std::to_string(n) + " given twice";
            return false;
        }
        L.Controllers.push_back(n);
    } else if (Option == "--csv") {
        return SetOnce(Option, Value, L.CsvFile, Error);
    } else if (Option == "--controller") {
        if (L.Controller) {
            Error = "--controller given twice";
            return false;
        }
        // NAD 0 would address every controller at once; module traffic needs exactly one.
        if (!Number(Option, Value, 1, MaxInt, n, Error))
            return false;
        L.Controller = n;
    } else if (Option == "--module") {
        // --module may repeat, and each one adds an entry with NewNAD 0. Duplicate NADs are caught
        // later in CheckRequired, not here.
        if (!Number(Option, Value, 0, MaxModuleNAD, n, Error))
            return false;
        L.Modules.push_back({n, 0});
    } else if (Option == "--new-nad") {
        // Example: "--module 5 --new-nad 7 --module 6" gives {5, 7} and {6, 0}. "--new-nad 7
        // --module 5" fails, because no module precedes the --new-nad.
        if (L.Modules.empty()) {
            Error = "--new-nad must follow the --module it belongs to";
            return false;
        }
        // NewNAD 0 marks "not yet set", which --new-nad's minimum of 1 guarantees, so a second
        // --new-nad for the same module is caught.
        if (L.Modules.back().NewNAD != 0) {
            Error = "two --new-nad for module " + std::to_string(L.Modules.back().NAD);
            return false;
        }
        if (!Number(Option, Value, 1, MaxModuleNAD, n, Error))
            return false;
        L.Modules.back().NewNAD = n;
    } else if (Option == "--firmware") {
        return SetOnce(Option, Value, L.Firmware, Error);
    } else if (Option == "--config") {
        return SetOnce(Option, Value, L.Config, Error);
    } else if (Option == "--out") {
        return SetOnce(Option, Value, L.OutDir, Error);
    } else if (Option == "--seconds") {
        // The minimum is 1, so Seconds 0 means the option was not given; CheckRequired relies on
        // this for bus-quality.
        if (!Number(Option, Value, 1, MaxSeconds, n, Error))
            return false;
        L.Seconds = n;
    } else if (Option == "--parallel") {
        // Values above MaxParallelSendsLimit are refused at parse time.
        if (!Number(Option, Value, 1, MaxParallelSendsLimit, n, Error))
            return false;
        L.Parallel = n;
    } else if (Option == "--serial") {
        if (L.Serial) {
            Error = "--serial given twice";
            return false;
        }
        if (!Number(Option, Value, 0, MaxInt, n, Error))
            return false;
        L.Serial = n;
    } else if (Option == "--since") {
        // HistorySinceFromText returning an empty result means the date was not understood.
        // L.Since keeps the text as typed. A bad date is reported before "given twice" is checked.
        if (HistorySinceFromText(Value).empty()) {
            Error = "invalid date '" + Value + "' for --since (YYYY-MM-DD or YYYY-MM-DD hh:mm[:ss], local time)";
            return false;
        }
        return SetOnce(Option, Value, L.Since, Error);
    } else if (Option == "--yes") {
        // The flags below are simply set to true. Repeating one has no further effect, and none of
        // them has a "--no-" form.
        L.Yes = true;
    } else if (Option == "--firmware-dir") {
        return SetOnce(Option, Value, L.FirmwareDir, Error);
    } else if (Option == "--report") {
        return SetOnce(Option, Value, L.ReportFile, Error);
    } else if (Option == "--max-failures") {
        // The minimum is 1, so zero failures cannot be given.
        if (!Number(Option, Value, 1, MaxInt, n, Error))
            return false;
        L.MaxFailures = n;
    } else if (Option == "--dry-run") {
        L.DryRun = true;
    } else if (Option == "--force") {
        L.Force = true;
    } else if (Option == "--allow-downgrade") {
        L.AllowDowngrade = true;
    } else if (Option == "--canary") {
        L.Canary = true;
    } else if (Option == "--skip-identical-blocks") {
        L.SkipIdenticalBlocks = true;
    } else if (Option == "--server") {
        L.Server = true;
    } else if (Option == "--sync") {
        L.Sync = true;
    } else if (Option == "--init-server") {
        L.InitServer = true;
    }
    return true;
}

// History rules that need the whole command line: at most one module, no --new-nad, not --json
// together with --csv, and --sync or --init-server only alone and without filters. Each later rule
// is tried only when the earlier ones passed, so the first broken rule is the one reported.
bool CheckHistory(const TCommandLine& L, std::string& Error)
{
    if (L.Modules.size() > 1)
        Error = "history takes at most one --module NAD";
    else if (!L.Modules.empty() && L.Modules.front().NewNAD != 0)
        Error = "history does not take --new-nad";
    else if (!L.CsvFile.empty() && L.Global.Json)
        Error = "history prints either --json or --csv FILE, not both";
    else if (int(L.Server) + int(L.Sync) + int(L.InitServer) > 1)
        Error = "history takes one of --server, --sync and --init-server";
    else if ((L.Sync || L.InitServer) && (L.Serial || L.Controller || !L.Modules.empty() || !L.Since.empty() ||
                                          !L.CsvFile.empty()))
        Error = std::string("history ") + (L.Sync ? "--sync" : "--init-server") + " lists no records: no filter, no --csv";
    return Error.empty();
}

// Validates the positional words gathered after "vars": VarsAction is the first word and Names
// holds the rest. Example: "vars write --controller 2 speed=1.5" gives action "write" and Names
// {"speed=1.5"}, which passes when ParseDecimalNumber accepts "1.5".
bool CheckVars(const TCommandLine& L, std::string& Error)
{
    if (L.VarsAction != "list" && L.VarsAction != "read" && L.VarsAction != "write") {
        Error = L.VarsAction.empty() ? "vars needs list, read or write" : "unknown vars action '" + L.VarsAction + "'";
        return false;
    }
    if (L.VarsAction == "list") {
        if (!L.Names.empty())
            Error = "vars list takes no variable names";
        return L.Names.empty();
    }
    if (L.Names.empty()) {
        Error = "vars " + L.VarsAction + " needs at least one " + (L.VarsAction == "read" ? "NAME" : "NAME=VALUE");
        return false;
    }
    // Names are checked in the order given, and the first bad one is reported.
    for (const std::string& n : L.Names) {
        const size_t eq = n.find('=');
        if (L.VarsAction == "read" && eq != std::string::npos) {
            Error = "vars read takes names only: '" + n + "' (use vars write NAME=VALUE)";
            return false;
        }
        double value = 0;
        if (L.VarsAction == "write" &&
            (eq == std::string::npos || eq == 0 || !ParseDecimalNumber(std::string_view(n).substr(eq + 1), value))) {
            Error = "vars write needs NAME=VALUE with a decimal number: '" + n + "'";
            return false;
        }
        // An empty word given as a name, such as "", is refused here for read. For write, such
        // words are already refused above.
        if (n.empty() || n.front() == '=') {
            Error = "empty variable name";
            return false;
        }
    }
    return true;
}

// Per-command rules that run after all arguments are read, so the order of options on the line
// does not matter to them. controllers and inventory need nothing, and history, update and image
// return before the --controller requirement. Every other command needs its single --controller.
bool CheckRequired(const TCommandLine& L, std::string& Error)
{
    const std::string& c = L.Command;
    if (c == "controllers" || c == "inventory")
        return true;
    if (c == "history")
        return CheckHistory(L, Error);
    if (c == "update") {
        if (L.FirmwareDir.empty())
            Error = "update needs --firmware-dir DIR";
        return !L.FirmwareDir.empty();
    }
    if (c == "image") {
        if (L.ImageFile.empty())
            Error = "image needs a FILE.hex";
        return !L.ImageFile.empty();
    }
    if (!L.Controller) {
        Error = c + " needs --controller NAD";
        return false;
    }
    // vars and sync-clock need only the controller; the commands listed here also need at least
    // one module.
    const bool needsModules = c == "send" || c == "read-firmware" || c == "read-config" || c == "split" ||
                              c == "bus-quality" || c == "verify";
    if (needsModules && L.Modules.empty()) {
        Error = c + " needs at least one --module NAD";
        return false;
    }
    // For split, two or more --module options are refused even though each NAD is valid on its
    // own.
    if (c == "split" && L.Modules.size() != 1) {
        Error = "split takes exactly one --module NAD";
        return false;
    }
    if ((c == "read-firmware" || c == "read-config") && L.OutDir.empty()) {
        Error = c + " needs --out DIR";
        return false;
    }
    if (c == "verify" && L.Firmware.empty()) {
        Error = "verify needs --firmware FILE.hex";
        return false;
    }
    // Seconds 0 can only mean the option is missing, because --seconds refuses 0.
    if (c == "bus-quality" && L.Seconds == 0) {
        Error = "bus-quality needs --seconds N";
        return false;
    }
    if (c == "send") {
        // send must have something to do: a new NAD on any listed module, a firmware file or a
        // configuration file. "send --controller 1 --module 4" alone is refused.
        const bool anyNewNAD = std::any_of(L.Modules.begin(), L.Modules.end(), [](const TModuleRequest& m) {
            return m.NewNAD != 0;
        });
        if (!anyNewNAD && L.Firmware.empty() && L.Config.empty()) {
            Error = "send needs something to send: --new-nad, --firmware or --config";
            return false;
        }
    }
    // vars runs its own word checks here; its option set has no --module, so the duplicate pass
    // below finds nothing for it.
    if (c == "vars" && !CheckVars(L, Error))
        return false;
    // Duplicates are judged on the current NAD, in the order given. "--module 4 --module 4" fails
    // with "module 4 given twice", while two modules both given "--new-nad 9" pass this check.
    std::set<int32_t> seen;
    for (const auto& m : L.Modules) {
        if (!seen.insert(m.NAD).second) {
            Error = "module " + std::to_string(m.NAD) + " given twice";
            return false;
        }
    }
    return true;
}

} // namespace

// Overlays only the options that were given. Each optional field replaces its stored setting when
// set and keeps the stored value when empty. A switch given as "--no-" is set to false, so it does
// override a stored true. PasswordStdin, Json, Quiet, HistoryFile and HistoryServer are not copied
// into S here.
void ApplyOptionsOver(const TGlobalOptions& G, TStoredSettings& S)
{
    if (G.Adapter)
        S.EthernetAdapterID = *G.Adapter;
    S.DirectConnection = G.Direct.value_or(S.DirectConnection);
    S.CreateDebugLogs = G.DebugLogs.value_or(S.CreateDebugLogs);
    S.FastBlockTransfer = G.FastBlocks.value_or(S.FastBlockTransfer);
    S.TimeoutKorvoScan = G.TimeoutKorvoScan.value_or(S.TimeoutKorvoScan);
    S.TimeoutMBXDetection = G.TimeoutMBXDetection.value_or(S.TimeoutMBXDetection);
    S.TimeoutMBXInfo = G.TimeoutMBXInfo.value_or(S.TimeoutMBXInfo);
    S.TimeoutMBXSend = G.TimeoutMBXSend.value_or(S.TimeoutMBXSend);
    S.MaxRetryMBX = G.MaxRetryMBX.value_or(S.MaxRetryMBX);
}

// A name is a command exactly when CommandOptions has it as a key.
bool IsCommand(const std::string& Name)
{
    return CommandOptions().count(Name) != 0;
}

bool ParseCommandLine(const std::vector<std::string>& Args, TCommandLine& L, std::string& Error)
{
    // Starting from a fresh TCommandLine keeps nothing from an earlier parse into the same object.
    // On failure, L holds what was parsed up to the bad argument.
    L = TCommandLine();
    for (size_t i = 0; i < Args.size(); ++i) {
        std::string arg = Args[i];
        // Help is noted and parsing goes on, so "send --help" still records the command, and a bad
        // argument elsewhere is still reported.
        if (arg == "-h" || arg == "--help") {
            L.Help = true;
            continue;
        }
        // A word that does not start with "--", and "--" itself, is positional: the image file, a
        // vars word, or the command. A single-dash word other than -h goes the same way, so before
        // any command "-x" is reported as an unknown command.
        if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
            // image takes one file name; a second word falls through to "unexpected argument".
            if (L.Command == "image" && L.ImageFile.empty()) {
                L.ImageFile = arg;
                continue;
            }
            // vars takes every later word: first the action, then the names, all checked in
            // CheckVars.
            if (L.Command == "vars") {
                if (L.VarsAction.empty())
                    L.VarsAction = arg;
                else
                    L.Names.push_back(arg);
                continue;
            }
            // Only one command is allowed; a further plain word after it is an unexpected
            // argument.
            if (!L.Command.empty()) {
                Error = "unexpected argument '" + arg + "'";
                return false;
            }
            if (!IsCommand(arg)) {
                Error = "unknown command '" + arg + "'";
                return false;
            }
            L.Command = arg;
            continue;
        }
        std::string value;
        bool inlineValue = false;
        // Splitting at the first '=' lets "--controller=5" and "--controller 5" mean the same. The
        // value keeps any later '=': "--history-server=URL?sslmode=x" stores "URL?sslmode=x".
        // "--adapter=" yields an empty inline value, which the option's own check then refuses.
        if (const size_t eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            inlineValue = true;
        }
        // Global options are accepted before or after the command. A command option is accepted
        // only once the command is known and its set lists the option.
        const bool global = IsGlobalFlag(arg) || GlobalValueOptions().count(arg);
        const bool commandOption = !L.Command.empty() && CommandOptions().at(L.Command).count(arg);
        if (!global && !commandOption) {
            const bool known = TakesValue(arg) || IsCommandFlag(arg);
            // Examples: "--yes" before any command gives "--yes must follow the command";
            // "inventory --module 3" gives "the command inventory does not take --module"; "--foo"
            // gives "unknown option '--foo'".
            Error = known ? (L.Command.empty() ? arg + " must follow the command"
                                               : "the command " + L.Command + " does not take " + arg)
                          : "unknown option '" + arg + "'";
            return false;
        }
        // Without an inline value, the next argument is consumed as the value and the loop skips
        // past it. A value option at the very end of the line fails with "needs a value".
        if (TakesValue(arg) && !inlineValue) {
            if (i + 1 >= Args.size()) {
                Error = arg + " needs a value";
                return false;
            }
            value = Args[++i];
        } else if (!TakesValue(arg) && inlineValue) {
            Error = arg + " takes no value";
            return false;
        }
        // Global and command options go to their own appliers, and the first failure stops the
        // parse with that applier's Error.
        if (!(global ? ApplyGlobal(arg, value, L.Global, Error) : ApplyCommandOption(arg, value, L, Error)))
            return false;
    }
    // With help requested, neither a missing command nor CheckRequired's rules are enforced, so
    // "send --help" succeeds without --controller.
    if (L.Help)
        return true;
    if (L.Command.empty()) {
        Error = "no command given";
        return false;
    }
    return CheckRequired(L, Error);
}

// Fixed help text, written by hand and not built from the option tables above, so a new command or
// option needs its line added here as well.
std::string UsageText()
{
    return
        "Usage: korvombx [GLOBAL OPTIONS] COMMAND [OPTIONS]\n"
        "\n"
        "The command-line front end of KorvoMBXManager: finds Korvo controllers, scans the MBX\n"
        "modules behind one, gives them new NADs, sends firmware and configuration, reads them\n"
        "back, splits modules that share a NAD and measures the module bus quality; reads and\n"
        "writes controller variables and sets a controller's clock.\n"
        "\n"
        "Commands:\n"
        "  controllers                       find the Korvo controllers on the network\n"
        "  modules      --controller NAD     scan the modules behind a controller (with card information)\n"
        "  send         --controller NAD (--module NAD [--new-nad N])... [--firmware FILE.hex]\n"
        "               [--config FILE.ini] [--yes]\n"
        "                                    new NADs, firmware and/or configuration, module by module\n"
        "  read-firmware --controller NAD (--module NAD)... --out DIR\n"
        "                                    firmware back into DIR/\"<card> <NAD>.bin\"\n"
        "  read-config  --controller NAD (--module NAD)... --out DIR\n"
        "                                    configuration back into DIR/\"<card> <NAD>.ini\"\n"
        "  split        --controller NAD --module NAD\n"
        "                                    make the modules sharing a NAD give it up, then scan again\n"
        "  bus-quality  --controller NAD (--module NAD)... --seconds N\n"
        "                                    measure the module bus and Ethernet quality\n"
        "  vars list    --controller NAD     the controller's variables (from its allocation file)\n"
        "  vars read    --controller NAD NAME...\n"
        "  vars write   --controller NAD NAME=VALUE...\n"
        "                                    read or write controller variables (NAME or NAME[index])\n"
        "  sync-clock   --controller NAD     set the controller's clock to this computer's local time\n"
        "  inventory    [--controller NAD]... [--csv FILE]\n"
        "                                    every controller's modules (all answering controllers when\n"
        "                                    none is named), as a table, JSON or a CSV file\n"
        "  verify       --controller NAD (--module NAD)... --firmware FILE.hex\n"
        "                                    read each module's firmware back and compare it with the file\n"
        "                                    (nothing is written)\n"
        "  image        FILE.hex             what a firmware file holds, or why it is refused\n"
        "  history      [--serial N] [--controller NAD] [--module NAD] [--since DATE] [--csv FILE]\n"
        "               [--server] | --sync | --init-server\n"
        "                                    the service history: what was written, read, verified and\n"
        "                                    split, newest first (--server: the whole team's); upload it\n"
        "                                    to the team's server now; create it on the server\n"
        "  update       --firmware-dir DIR [--controller NAD]... [--dry-run] [--parallel N]\n"
        "               [--max-failures K] [--canary] [--yes] [--report FILE.csv]\n"
        "                                    bring every module of the plant to the folder's firmware,\n"
        "                                    all controllers at once\n"
        "\n"
        "Global options (unset ones come from the saved settings, then from the built-in default;\n"
        "time-outs in ms, 0..600000; every switch also comes as --no-SWITCH, which turns it off, and\n"
        "the last one given counts):\n"
        "  --adapter ID                 network adapter (interface name); default: the default adapter\n"
        "  --[no-]direct                direct cable connection between controller and computer\n"
        "  --[no-]password-stdin        read the O-bus password from standard input (first line);\n"
        "                               for history, the history server's password instead\n"
        "  --timeout-korvo-scan MS      controller scan time (1000)\n"
        "  --timeout-mbx-detection MS   module scan time (2500)\n"
        "  --timeout-mbx-info MS        wait for a module's card information (500)\n"
        "  --timeout-mbx-send MS        wait for a module's answer and each block read back (500)\n"
        "  --max-retry-mbx N            retries per block sent to a module (10; 0..100)\n"
        "  --[no-]fast-blocks           send a block's frames to the controller together instead of\n"
        "                               one exchange per frame; only for module boot loaders that\n"
        "                               take frames back to back\n"
        "  --[no-]debug-logs            write o-bus.log and can.log beside the program\n"
        "  --history FILE               the service history's file (default: the \"HistoryFile\"\n"
        "                               setting, else history.sqlite in the user's data folder)\n"
        "  --history-server URL         the team's history server, postgresql://user@host:port/dbname\n"
        "                               [?sslmode=MODE] (default: the \"HistoryServer\" setting); the\n"
        "                               commands that record upload to it in the background\n"
        "  --[no-]json                  print one JSON document on standard output\n"
        "  --[no-]quiet                 no progress bar and no notes on standard error\n"
        "  -h, --help                   this help; 'korvombx COMMAND --help' explains one command\n"
        "\n"
        "Ctrl-C cancels the running transfer (a module being written stays in its boot loader);\n"
        "a second Ctrl-C ends the program at once.\n"
        "\n"
        "Exit codes: 0 all done; 1 usage; 2 no controller answered or the link could not be opened;\n"
        "3 a module ended other than \"ok\" (verify: differs from the file); 4 an input file was refused;\n"
        "5 cancelled; 6 the service history cannot be read (history).\n";
}

// Returns the command's own help with a pointer to the global options appended. Any name without a
// text, including an empty one, gets the general UsageText instead. Every key of CommandOptions
// has an entry in this map.
std::string CommandUsageText(const std::string& Command)
{
    static const std::map<std::string, std::string> texts = {
        {"controllers",
         "Usage: korvombx [GLOBAL OPTIONS] controllers\n"
         "\n"
         "Broadcasts a Ping for --timeout-korvo-scan ms and lists every controller that answered:\n"
         "NAD and IP address (JSON: {\"controllers\": [{\"nad\", \"ip\"}]}; with an \"error\" when\n"
         "the network link cannot be opened).\n"
         "Exit code 2 when no controller answered or the link cannot be opened.\n"},
        {"modules",
         "Usage: korvombx [GLOBAL OPTIONS] modules --controller NAD\n"
         "\n"
         "Listens --timeout-mbx-detection ms to the module announcements behind the controller, judges\n"
         "duplicate and unreliable NADs, reads each module's card information and lists the modules in\n"
         "NAD order: NAD, card id, card name, serial, firmware version, transfer date, announcements\n"
         "heard, status, duplicate, boot loader active. Serial, version and date of a shared NAD are not\n"
         "shown (they belong to one of several modules).\n"
         "JSON: {\"controller\", \"modules\": [...], \"error\"}; module keys: nad, card_id, card_name,\n"
         "serial, version, transfer_date (ISO 8601 local time or null), messages, status, duplicate,\n"
         "bootloader. \"error\" is null, or why the scan did not run to its end (the modules are then\n"
         "those found before).\n"
         "Exit code 2 when the controller cannot be reached.\n"},
        {"send",
         "Usage: korvombx [GLOBAL OPTIONS] send --controller NAD (--module NAD [--new-nad N])...\n"
         "                [--firmware FILE.hex] [--config FILE.ini] [--yes] [--parallel N]\n"
         "\n"
         "Scans the modules, then writes to the listed modules one after the other, in the order given,\n"
         "through their boot loader: the new NAD (--new-nad belongs to the --module before it; with\n"
         "firmware it travels in the image's header), the firmware image, the configuration. Each module\n"
         "ends \"ok\", \"error\", \"cancelled\" or \"no firmware\".\n"
         "Firmware older than version 3, or made for another card type than a module's, is a risk to\n"
         "the module: each such warning must be accepted with --yes, otherwise the run stops there.\n"
         "--parallel N writes up to N modules at once (the saved setting otherwise; 1 = one after the\n"
         "other): each module gets exactly the frames, pauses and waits it would get alone, and the\n"
         "next one starts as soon as one ends. N is limited by what the module bus carries (the saved\n"
         "\"ModuleBusBitRate\", 100000 bit/s by default); a higher N is lowered with a note.\n"
         "--skip-identical-blocks reads each firmware block first and writes only those that differ\n"
         "(the header's blocks always); every written block is verified and the firmware must start.\n"
         "JSON: {\"controller\", \"modules\": [{\"nad\", \"new_nad\", \"status\", \"detail\"}]}.\n"
         "Exit codes: 3 a module did not end \"ok\"; 4 a file was refused; 5 cancelled or a warning\n"
         "not accepted.\n"},
        {"read-firmware",
         "Usage: korvombx [GLOBAL OPTIONS] read-firmware --controller NAD (--module NAD)... --out DIR\n"
         "\n"
         "Scans the modules (card information gives the size and the card name), then reads each listed\n"
         "module's firmware, in the order given, into DIR/\"<card name> <NAD>.bin\" (DIR is created when\n"
         "missing; an existing file of that name is replaced).\n"
         "JSON: {\"controller\", \"modules\": [{\"nad\", \"status\", \"file\", \"detail\"}]}.\n"},
        {"read-config",
         "Usage: korvombx [GLOBAL OPTIONS] read-config --controller NAD (--module NAD)... --out DIR\n"
         "\n"
         "As read-firmware, for the configuration (up to its closing zero byte) into\n"
         "DIR/\"<card name> <NAD>.ini\". Modules of a card type without configuration end\n"
         "\"no configuration\" (exit code 3).\n"},
        {"split",
         "Usage: korvombx [GLOBAL OPTIONS] split --controller NAD --module NAD\n"
         "\n"
         "Asks all modules that share the NAD to give it up (newer modules choose a free NAD, older\n"
         "ones take NAD 0), then scans again and lists the modules as the modules command does.\n"
         "Only a NAD that the scan judged shared by several modules can be split.\n"},
        {"bus-quality",
         "Usage: korvombx [GLOBAL OPTIONS] bus-quality --controller NAD (--module NAD)... --seconds N\n"
         "\n"
         "Sends an information request to every listed module in short cycles for N seconds and\n"
         "reports per module the share of answers over the last 50 cycles (quality, percent) and its\n"
         "bus-error bit, then the average CAN quality, the Ethernet quality (share of exchanges\n"
         "answered) and the Ethernet speed (answered exchanges per second). Ctrl-C ends early.\n"
         "The lamps are those of the Bus quality window: a module is green above 80 %, yellow\n"
         "above 60 %, red otherwise; the Ethernet lamp is green only at 100 %. On a terminal the\n"
         "figures are redrawn in place, one line per module, at the end of every cycle.\n"
         "JSON: {\"controller\", \"modules\": [{\"nad\", \"module\", \"quality\", \"lamp\",\n"
         "\"bus_error\"}], \"can_quality\", \"ethernet_quality\", \"ethernet_lamp\", \"ethernet_speed\",\n"
         "\"error\"}; \"error\" is null, or says that the controller never answered (exit code 2).\n"},
        {"vars",
         "Usage: korvombx [GLOBAL OPTIONS] vars list  --controller NAD\n"
         "       korvombx [GLOBAL OPTIONS] vars read  --controller NAD NAME...\n"
         "       korvombx [GLOBAL OPTIONS] vars write --controller NAD NAME=VALUE...\n"
         "\n"
         "The controller's global variables, as its allocation file \"alc.zip\" describes them.\n"
         "list: name, type, address, size, array length, access, visibility, description.\n"
         "read: the current values (an array element as NAME[index]; NAME alone is element 0).\n"
         "write: checks every name and value against the variable list first (read-only variables\n"
         "and values the type cannot hold are refused, nothing is written then), writes the values,\n"
         "then reads them back.\n"
         "JSON: {\"controller\", \"vars\": [{\"name\", \"value\"}]} (list: the columns above in lower\n"
         "snake case). Exit codes: 1 an unknown variable or a refused value; 2 the controller did not\n"
         "answer, has no allocation file, or a read or write failed.\n"},
        {"sync-clock",
         "Usage: korvombx [GLOBAL OPTIONS] sync-clock --controller NAD\n"
         "\n"
         "Writes this computer's local date and time into the controller's clock variables (rtc_year,\n"
         "rtc_month, rtc_date, rtc_hour, rtc_min, rtc_sec, rtc_write_req) in one read cycle.\n"
         "Exit code 2 when the controller does not answer, its program does not run, or it has no\n"
         "clock variables.\n"},
        {"inventory",
         "Usage: korvombx [GLOBAL OPTIONS] inventory [--controller NAD]... [--csv FILE]\n"
         "\n"
         "Asks each named controller in turn, or every controller that answers a controller scan when\n"
         "none is named, and scans its modules as the modules command does: per controller its NAD and\n"
         "IP address, per module NAD, card id and name, serial, firmware version, transfer date and\n"
         "status. A controller that does not answer is listed as \"no answer\" and the run goes on; one\n"
         "whose module scan did not run to its end as \"scan failed: REASON\", with the modules found\n"
         "before; on a terminal a progress line tells each controller's outcome.\n"
         "--csv FILE also writes the table as comma-separated text (RFC 4180 quoting, CR LF line ends),\n"
         "header \"Controller,IP,NAD,Card id,Type,Serial,Firmware,Transfer date,Status\"; a controller\n"
         "without an answer, without modules or whose scan failed has one line with only its NAD, IP\n"
         "and status.\n"
         "JSON: {\"controllers\": [{\"nad\", \"ip\", \"answered\", \"scan_error\", \"modules\": [{\"nad\",\n"
         "\"card_id\", \"card_name\", \"serial\", \"version\", \"transfer_date\", \"status\"}]}]};\n"
         "\"scan_error\" is null unless the module scan of an answering controller did not run to its end.\n"
         "Exit codes: 2 no controller answered, or the link could not be opened; 3 an answering\n"
         "controller's modules could not be scanned.\n"},
        {"verify",
         "Usage: korvombx [GLOBAL OPTIONS] verify --controller NAD (--module NAD)... --firmware FILE.hex\n"
         "\n"
         "Scans the modules, then reads each listed module's firmware back through its boot loader and\n"
         "compares it with the file's image as a send would write it: the header's code size and\n"
         "checksum set from the image, the fields a send writes per module (serial number, transfer\n"
         "date, NAD) left out. Reports \"identical\", or the first differing address and how many bytes\n"
         "differ, and whether the module's header checksum matches the module's own image. Nothing is\n"
         "written to any module.\n"
         "JSON: {\"controller\", \"firmware\", \"modules\": [{\"nad\", \"result\", \"first_difference\",\n"
         "\"differing_bytes\", \"header_checksum_ok\", \"status\", \"detail\"}]}.\n"
         "Exit codes: 3 a module differs or could not be read; 4 the file was refused.\n"},
        {"image",
         "Usage: korvombx [GLOBAL OPTIONS] image FILE.hex\n"
         "\n"
         "Reads a firmware file as the program would (no controller is asked): card id and name,\n"
         "version, image size, code size and header checksum as stored in the file and as loading sets\n"
         "them, and the address ranges its records fill. A refused file is reported with the line and\n"
         "the rule it breaks (checksum, record type, length, non-hex character, data after the end\n"
         "record, start code, no end record, address range, file).\n"
         "JSON: {\"file\", \"accepted\", \"line\", \"rule\", \"reason\"} for a refused file; for an\n"
         "accepted one {\"file\", \"accepted\", \"card_id\", \"card_name\", \"version\", \"image_size\",\n"
         "\"start_address\", \"code_size\": {\"stored\", \"computed\"}, \"checksum\": {\"stored\",\n"
         "\"computed\"}, \"ranges\": [{\"first\", \"last\"}]}.\n"
         "Exit code 4 when the file is refused or too short to hold the firmware header.\n"},
        {"history",
         "Usage: korvombx [GLOBAL OPTIONS] history [--serial N] [--controller NAD] [--module NAD]\n"
         "                [--since DATE] [--json | --csv FILE] [--server]\n"
         "       korvombx [GLOBAL OPTIONS] history --sync | --init-server\n"
         "\n"
         "The service history, newest first: every new NAD, firmware and configuration written, every\n"
         "firmware and configuration read back, every verify and split, one record per module, by\n"
         "this program and the desktop program alike. --serial, --controller and --module (the NAD\n"
         "before or after) keep the matching records; --since DATE (YYYY-MM-DD or\n"
         "YYYY-MM-DD hh:mm[:ss], local time) those started then or later. A record reads \"running\"\n"
         "while its module is worked on and \"interrupted\" when the program ended before the module\n"
         "was done. Times are shown in local time; JSON and stored times are UTC.\n"
         "JSON: {\"file\", \"history\": [{\"id\", \"operation\", \"started_utc\", \"ended_utc\",\n"
         "\"status\", \"reason\", \"computer\", \"os_user\", \"program_version\", \"controller_nad\",\n"
         "\"controller_ip\", \"module_nad_before\", \"module_nad_after\", \"serial\", \"card_id\",\n"
         "\"card_name\", \"version_before\", \"version_after\", \"file_name\", \"file_size\",\n"
         "\"sha256\", \"blocks_written\", \"block_retries\", \"seconds\"}]}; --csv FILE writes every\n"
         "column to FILE.\n"
         "Exit code 6 when the history file cannot be read.\n"
         "\n"
         "With a team server (--history-server URL or the \"HistoryServer\" setting,\n"
         "postgresql://user@host:port/dbname?sslmode=MODE; its password comes from the PostgreSQL\n"
         "password file ~/.pgpass or PGPASSFILE, or with --password-stdin from standard input, never\n"
         "from the URL): every command that records uploads its records in the background and tries\n"
         "once more for a few seconds before it ends; what the server does not take waits in the\n"
         "history file for the next upload.\n"
         "--server lists the team's records, every computer's, with the same filters and formats\n"
         "(JSON: \"server\" instead of \"file\").\n"
         "--sync uploads what waits now and says how many records went and how many wait (JSON:\n"
         "{\"server\", \"sent\", \"waiting\", \"error\"}).\n"
         "--init-server creates the service history on the server (an administrator's step, as a\n"
         "user who may create tables in the database); a server that has it is left as it is.\n"
         "Exit codes: 1 no server is set; 6 the server cannot be read or does not take the records.\n"},
        {"update",
         "Usage: korvombx [GLOBAL OPTIONS] update --firmware-dir DIR [--controller NAD]... [--dry-run]\n"
         "                [--parallel N] [--max-failures K] [--canary] [--force] [--allow-downgrade]\n"
         "                [--skip-identical-blocks] [--yes] [--report FILE.csv]\n"
         "\n"
         "Brings every module behind the named controllers (all that answer a controller scan when none\n"
         "is named) to the newest firmware in DIR for its card. Every .hex file of DIR is read strictly;\n"
         "refused files are listed with their line and rule. The controllers' modules are scanned at\n"
         "once and each module gets an action: \"update\", \"up to date\" (--force: update),\n"
         "\"newer than folder\" (--allow-downgrade: update), \"no image\", \"recover\" (a module in its\n"
         "boot loader), \"skip: duplicate NAD - split first\", \"skip: unsupported\",\n"
         "\"skip: card information unknown\" (its serial was not read: never written, scan again).\n"
         "The plan shows the blocks to write and the estimated time per controller and in total.\n"
         "--dry-run stops there: nothing is written. Otherwise the plan is confirmed (--yes, or a\n"
         "\"y\" on the terminal) and carried out: every controller at once, up to N modules at once on\n"
         "each bus (as send --parallel), each module with the send's firmware write, keeping its NAD.\n"
         "--canary: first one module of each card, the rest only when all of those ended ok.\n"
         "--max-failures K (3): once K modules failed no further module starts (\"not started\").\n"
         "--skip-identical-blocks: each block is read first and written only where it differs (resumes\n"
         "an interrupted write quickly); the header block is always written, every written block is\n"
         "verified and the module must start its firmware. Running the command again after an\n"
         "interruption continues the job. Ctrl-C stops starting modules and cancels the running ones.\n"
         "--report FILE.csv writes the plan and its outcome as CSV.\n"
         "JSON: {\"refused_files\": [...], \"controllers\": [...], \"modules\": [{\"controller\", \"nad\",\n"
         "\"card\", \"serial\", \"action\", \"version_before\", \"version_after\", \"result\", \"reason\",\n"
         "\"seconds\"}], \"blocks\", \"estimate_seconds\"}.\n"
         "Exit codes: 0 every module ok or up to date; 2 no controller answered; 3 a module failed or was\n"
         "not started; 4 the folder has no usable image; 5 cancelled.\n"},
    };
    const auto it = texts.find(Command);
    return it == texts.end() ? UsageText() : it->second + "\nGlobal options: see 'korvombx --help'.\n";
}
