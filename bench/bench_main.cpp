// korvo-bench: how close the program stays to the floor the protocol sets, against the simulator.
// One line per figure, "name: value  (goal)"; all of them come from this one run. Run it through
// scripts/bench (release build, private network namespace). Arguments choose groups of figures:
// link, modulescan, transfers, parallel, plant, processes, receive, history (all of them when none is
// given).
#include "BenchCommon.h"
#include "BenchFigures.h"

#include "TestSupport.h"
#include "modules/uMBXHelper.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (!testsupport::OnlyLoopbackIsUp()) {
        std::fputs("korvo-bench: refusing to open sockets outside a private network namespace (use scripts/bench)\n",
                   stderr);
        return 2;
    }
    // The programs started from here keep their settings in a folder of their own, not the user's.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", config.path().toUtf8());
    LoadDefaultCardDescriptions();

    const std::vector<std::pair<std::string, std::function<void()>>> groups = {
        {"link", bench::LinkFigures},
        {"modulescan", bench::ModuleScanFigures},
        {"transfers", bench::TransferFigures},
        {"parallel", bench::ParallelFigures},
        {"plant", bench::PlantFigures},
        {"processes", bench::ProcessFigures},
        {"receive", bench::ReceiveFigures},
        {"history", bench::HistoryFigures},
    };
    for (int i = 1; i < argc; ++i) {
        bool known = false;
        for (const auto& g : groups)
            known = known || g.first == argv[i];
        if (!known) {
            std::fprintf(stderr, "usage: korvo-bench [link] [modulescan] [transfers] [parallel] [plant] [processes] [receive] [history]\n");
            return 2;
        }
    }
    for (const auto& g : groups) {
        bool chosen = argc == 1;
        for (int i = 1; i < argc; ++i)
            chosen = chosen || g.first == argv[i];
        if (chosen)
            g.second();
    }
    return 0;
}
