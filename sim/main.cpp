// korvo-sim: serves virtual Korvo controllers and their MBX modules on loopback until SIGINT/SIGTERM.
//   korvo-sim                         the built-in demo configuration
//   korvo-sim --config FILE.json      a configuration of your own
//   korvo-sim --print-demo-config     writes the demo configuration as JSON and exits
#include "sim/SimConfig.h"
#include "sim/Simulator.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

void Usage()
{
    std::cerr << "usage: korvo-sim [--config FILE.json] [--print-demo-config]\n";
}

bool LoadConfig(const std::string& path, sim::SimConfig& config)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "korvo-sim: cannot read " << path << "\n";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    if (!sim::SimConfigFromJson(text.str(), config, error)) {
        std::cerr << "korvo-sim: " << path << ": " << error << "\n";
        return false;
    }
    return true;
}

// Every address must be a 127.x host address before anything is bound.
bool CheckAddresses(const sim::SimConfig& config)
{
    bool ok = !config.controllers.empty();
    if (!ok)
        std::cerr << "korvo-sim: the configuration has no controller\n";
    for (const auto& c : config.controllers) {
        if (!sim::TSimulator::IsLoopbackHost(c.ip)) {
            std::cerr << "korvo-sim: refusing to start: controller NAD " << c.nad << " has address \"" << c.ip
                      << "\"; only loopback host addresses 127.x.y.z are allowed\n";
            ok = false;
        }
    }
    return ok;
}

void PrintServed(const sim::SimConfig& config)
{
    std::cout << "korvo-sim: serving " << config.controllers.size() << " controller(s) on UDP port "
              << config.port << " (broadcasts on 127.255.255.255 and 255.255.255.255)\n";
    for (const auto& c : config.controllers) {
        std::cout << "  controller NAD " << c.nad << " at " << c.ip << (c.password.empty() ? "" : ", password set")
                  << (c.withProgram ? ", program with " + c.alcFileName : ", no program") << "\n";
        for (const auto& m : c.modules) {
            std::cout << "    module NAD " << m.nad << " card " << m.cardId << " serial " << m.serial
                      << " firmware " << int(m.versionMajor) << "." << int(m.versionMinor);
            if (!m.config.empty())
                std::cout << ", configuration " << m.config.size() << " bytes";
            if (m.dropPercent > 0)
                std::cout << ", drops " << m.dropPercent << "%";
            if (!m.firmwareValid)
                std::cout << ", firmware never starts";
            if (m.startInBootLoader)
                std::cout << ", in boot loader";
            if (m.busError)
                std::cout << ", bus error";
            std::cout << "\n";
        }
    }
    if (!sim::HaveVirtualModules())
        std::cout << "  (this build has no virtual modules: the module buses stay silent)\n";
}

} // namespace

int main(int argc, char** argv)
{
    sim::SimConfig config = sim::DemoSimConfig();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--print-demo-config") {
            std::cout << sim::SimConfigToJson(sim::DemoSimConfig());
            return 0;
        }
        if (arg == "--config" && i + 1 < argc) {
            if (!LoadConfig(argv[++i], config))
                return 1;
        } else {
            Usage();
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    if (!CheckAddresses(config))
        return 1;

    // Block the stop signals before any thread starts, so that only sigwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    sim::TSimulator simulator(config);
    if (simulator.ControllerCount() != config.controllers.size()) {
        std::cerr << "korvo-sim: two controllers share one address\n";
        return 1;
    }
    std::string error;
    if (!simulator.Start(&error)) {
        std::cerr << "korvo-sim: " << error << "\n";
        return 1;
    }
    PrintServed(config);
    std::cout.flush();

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::cout << "korvo-sim: stopping\n";
    simulator.Stop();
    return 0;
}
