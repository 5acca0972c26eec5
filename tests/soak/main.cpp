// korvo-soak: the fault soak against the simulator (see SoakRun.h). One line per case: writes tried,
// ok, failed, silent corruptions, the same for the read-backs, and the time per block; the failures
// by stage under it. Exit code 0 only when nothing was silently corrupted and something was written;
// run it through scripts/soak, which makes the private network namespace.
#include "SoakRun.h"
#include "TestSupport.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const kUsage =
    "Usage: korvo-soak [--short] [--rounds N] [--modules N] [--seed N] [--verbose]\n"
    "  --short      one write and its read-back per case (the CI run)\n"
    "  --rounds N   writes per module and case (default 5)\n"
    "  --modules N  virtual modules behind the controller (default 3)\n"
    "  --faults L   comma-separated faults to inject: lost,corrupt,split,late,duplicate,foreign (all)\n";

bool ParseArgs(int argc, char** argv, soak::TSoakOptions& O)
{
    O.Rounds = 5;
    O.Modules = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--short") {
            O.Rounds = 1;
            O.Modules = 1;
        } else if (a == "--verbose") {
            O.Verbose = true;
        } else if (a == "--rounds" && hasValue) {
            O.Rounds = std::atoi(argv[++i]);
        } else if (a == "--modules" && hasValue) {
            O.Modules = std::atoi(argv[++i]);
        } else if (a == "--faults" && hasValue) {
            O.Faults.clear();
            std::string list = argv[++i];
            for (size_t start = 0; start <= list.size();) {
                const size_t comma = std::min(list.find(',', start), list.size());
                O.Faults.push_back(list.substr(start, comma - start));
                start = comma + 1;
            }
        } else if (a == "--seed" && hasValue) {
            O.Seed = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        } else {
            return false;
        }
    }
    return O.Rounds >= 1 && O.Rounds <= 10000 && O.Modules >= 1 && O.Modules <= 20;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    soak::TSoakOptions options;
    if (!ParseArgs(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!testsupport::OnlyLoopbackIsUp()) {
        std::fputs("korvo-soak: refusing to open sockets outside a private network namespace (use scripts/soak)\n",
                   stderr);
        return 2;
    }
    std::string faults;
    for (const std::string& f : options.Faults)
        faults += (faults.empty() ? "" : ",") + f;
    std::printf("fault soak: %d module(s), %d round(s), firmware %zu bytes, configuration %zu bytes, seed %u, "
                "faults %s\n",
                options.Modules, options.Rounds, options.FirmwareSize, options.ConfigurationSize, options.Seed,
                faults.c_str());
    std::printf("%s\n", soak::SoakHeader().c_str());
    std::fflush(stdout);
    bool sound = true;
    int written = 0;
    const auto cases = soak::DefaultCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const soak::TSoakTally t = soak::RunSoakCase(cases[i], int(i), options);
        std::printf("%s\n%s", soak::SoakLine(cases[i], t).c_str(), soak::SoakDetails(t).c_str());
        std::fflush(stdout);
        sound = sound && !t.ScanFailed && t.WritesSilent == 0 && t.ReadsSilent == 0;
        written += t.WritesOk;
    }
    // A single write may fail honestly at 5 % loss; no write at all means the soak tested nothing.
    sound = sound && written > 0;
    std::printf("%s\n", sound ? "no silent corruption" : "FAILED: silent corruption, or nothing was written");
    return sound ? 0 : 1;
}
