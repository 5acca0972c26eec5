// korvombx: the command-line front end of KorvoMBXManager. It owns no protocol and no workflow
// logic: it reads the saved settings, applies the command line over them, runs one workflow of
// the shared core and prints the result.
#include "cli/CliCommands.h"
#include "cli/CliOptions.h"
#include "cli/CliUser.h"
#include "link/uEthernetUtils.h"
#include "modules/uMBXHelper.h"
#include "workflows/SettingsApply.h"
#include "workflows/Workflows.h"
#include "workflows/uSettingsStore.h"

#include <QCoreApplication>

#include <sodium.h>

#include <iostream>
#include <string>
#include <vector>

#include <termios.h>
#include <unistd.h>

namespace {

// The first line of standard input; on a terminal asked for without echo.
bool ReadPasswordFromStdin(std::string& Password)
{
    const bool terminal = isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        std::cerr << "O-bus password: " << std::flush;
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~tcflag_t(ECHO);
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    const bool ok = static_cast<bool>(std::getline(std::cin, Password)) || !Password.empty();
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << "\n";
    }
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

bool AdapterKnown(const std::string& ID)
{
    TEthernetAdapterInfoList adapters;
    adapters.Refresh();
    return adapters.IndexOf(ID) >= 0;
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

    // Timers need an application object; every wait of the core pumps its events.
    QCoreApplication app(argc, argv);
    InstallInterruptHandler();
    LoadDefaultCardDescriptions();

    const TGlobalOptions& g = line.Global;
    TCliUser user(!g.Quiet && isatty(STDERR_FILENO), g.Quiet, line.Yes);
    TStoredSettings settings = EffectiveSettings(g, user);
    if (g.PasswordStdin) {
        Wipe(settings.Password);
        if (!ReadPasswordFromStdin(settings.Password)) {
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

    return TCliCommands(line, user, session).Run();
}
