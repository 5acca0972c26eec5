// korvombx: the command-line front end of KorvoMBXManager. It owns no protocol and no workflow
// logic: it reads the saved settings, applies the command line over them, runs one workflow of
// the shared core and prints the result.
#include "cli/CliCommands.h"
#include "cli/CliOptions.h"
#include "cli/CliUpload.h"
#include "cli/CliUser.h"
#include "link/uEthernetUtils.h"
#include "modules/uMBXHelper.h"
#include "platform/os/OsTerminal.h"
#include "session/SettingsApply.h"
#include "stores/HistoryServer.h"
#include "stores/HistoryStore.h"
#include "operations/Operations.h"
#include "session/WorkflowSession.h"
#include "stores/SettingsStore.h"

#include <QCoreApplication>

#include <sodium.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The first line of standard input; on a terminal asked for without echo.
bool ReadPasswordFromStdin(std::string& Password, const char* Prompt)
{
    const bool terminal = os::IsTerminal(os::TStdStream::Input);
    if (terminal)
        std::cerr << Prompt << std::flush;
    bool ok;
    {
        const os::TInputEchoOff quiet;
        ok = static_cast<bool>(std::getline(std::cin, Password)) || !Password.empty();
    }
    if (terminal)
        std::cerr << "\n";
    if (!Password.empty() && Password.back() == '\r')
        Password.pop_back();
    return ok;
}

void Wipe(std::string& Secret)
{
    if (!Secret.empty())
        sodium_memzero(Secret.data(), Secret.size());
    Secret.clear();
}

// The saved settings, with every option of the command line taking precedence.
TStoredSettings EffectiveSettings(const TGlobalOptions& G, TCliUser& User)
{
    TSettingsStore store;
    TStoredSettings s;
    std::string error;
    if (!store.LoadCommSettings(s, error))
        User.Error("saved settings: " + error);
    ApplyOptionsOver(G, s);
    return s;
}

// The commands that change or read modules record what they did; history reads the records.
bool UsesHistory(const std::string& Command)
{
    return Command == "send" || Command == "read-firmware" || Command == "read-config" || Command == "verify" ||
           Command == "split" || Command == "history" || Command == "update";
}

bool AdapterKnown(const std::string& ID)
{
    TEthernetAdapterInfoList adapters;
    adapters.Refresh();
    return adapters.IndexOf(ID) >= 0;
}

// Settings, session and history for the command line's command; runs it and returns its exit code.
int RunCommand(const TCommandLine& line, TCliUpload& upload)
{
    const TGlobalOptions& g = line.Global;
    TCliUser user(!g.Quiet && os::IsTerminal(os::TStdStream::Error), g.Quiet, line.Yes);
    TStoredSettings settings = EffectiveSettings(g, user);
    // history talks to no controller: its password is the history server's.
    const bool serverPassword = line.Command == "history";
    std::string historyServerPassword;
    if (g.PasswordStdin) {
        Wipe(settings.Password);
        if (!ReadPasswordFromStdin(serverPassword ? historyServerPassword : settings.Password,
                                   serverPassword ? "History server password: " : "O-bus password: ")) {
            user.Error("--password-stdin: nothing could be read from standard input");
            return exUsage;
        }
    }
    if (!settings.EthernetAdapterID.empty() && !AdapterKnown(settings.EthernetAdapterID)) {
        user.Error("network adapter '" + settings.EthernetAdapterID + "' not found");
        return exLink;
    }

    TWorkflowSession session(user);
    ApplyLoadedSettings(session, settings);
    Wipe(settings.Password);

    TCliCommands commands(line, user, session);
    const std::string historyServer = THistoryServer::ChooseUrl(TSettingsStore(), g.HistoryServer);
    commands.SetHistoryServer(historyServer, &historyServerPassword);
    std::unique_ptr<THistoryStore> history;
    if (UsesHistory(line.Command)) {
        history = std::make_unique<THistoryStore>(THistoryStore::ChoosePath(TSettingsStore(), g.HistoryFile));
        // One line on standard error; the run goes on without its records. The history command
        // itself reports why it cannot read.
        if (line.Command != "history")
            history->OnProblem = [&user](const std::string& Text) { user.Error(Text); };
        history->Open();
        session.SetServiceRecorder(history.get());
        commands.SetHistory(history.get());
        if (line.Command != "history")
            upload.Start(historyServer, *history, user);
    }
    const int rc = commands.Run();
    session.SetServiceRecorder(nullptr);
    upload.Finish();
    Wipe(historyServerPassword);
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    TCommandLine line;
    std::string error;
    if (!ParseCommandLine(args, line, error)) {
        std::cerr << "korvombx: " << error << "\nTry 'korvombx --help'.\n";
        return exUsage;
    }
    if (line.Help) {
        std::cout << (line.Command.empty() ? UsageText() : CommandUsageText(line.Command));
        return exOK;
    }

    // Timers need an application object; every wait of the core pumps its events. This program
    // has no windows, so the toolkit's own event loop serves it instead of the GLib one, at a
    // fraction of the cost of each pass (a listening tunnel passes a hundred times a second). The
    // toolkit's switch is set for the application object's making only: nothing started later
    // inherits it, and a switch the user set stays as it was.
    const bool noGlibSet = qEnvironmentVariableIsSet("QT_NO_GLIB");
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (!noGlibSet)
        qunsetenv("QT_NO_GLIB");
    InstallInterruptHandler();
    LoadDefaultCardDescriptions();

    TCliUpload upload; // outlives the command's session and history
    const int rc = RunCommand(line, upload);
    if (!upload.Ended()) {
        // An upload still inside the network library must not meet the libraries' exit handlers.
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(rc);
    }
    return rc;
}
