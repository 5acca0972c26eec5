// korvo-sim: serves virtual Korvo controllers and their MBX modules on loopback until SIGINT/SIGTERM.
//   korvo-sim                         the built-in demo configuration
//   korvo-sim --config FILE.json      a configuration of your own
//   korvo-sim --print-demo-config     writes the demo configuration as JSON and exits
//   korvo-sim --bit-rate BITS         every module bus at BITS bit/s (0: no limit); overrides the
//                                     configuration's busBitRate
//   korvo-sim --idle SECONDS          every controller starts with the backlog it would have after
//                                     SECONDS without a poll (up to its backlogBytes)
//   korvo-sim --dump-memory DIR       at the stop, writes each module's code memory to
//                                     DIR/"<controller NAD>-<module NAD>-<serial>.bin" (64 KiB), so
//                                     that a program run in another process can be checked against it
// While the PC sends on a module bus, its load is printed every few seconds.
#include "sim/SimConfig.h"
#include "sim/SimModules.h"
#include "sim/Simulator.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

void Usage()
{
    std::cerr << "usage: korvo-sim [--config FILE.json] [--bit-rate BITS] [--idle SECONDS] [--dump-memory DIR]\n"
                 "                 [--print-demo-config]\n";
}

constexpr int kLoadReportSeconds = 5;

std::optional<uint32_t> ParseUnsigned(const std::string& text)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long long value = std::stoull(text);
    if (value > 0xFFFFFFFFull)
        return std::nullopt;
    return uint32_t(value);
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
                  << (c.withProgram ? ", program with " + c.alcFileName : ", no program") << ", module bus "
                  << (c.busBitRate == 0 ? std::string("without bit rate limit")
                                        : std::to_string(c.busBitRate) + " bit/s")
                  << "\n";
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
}

// One line for each module bus the PC has used since the last report; the modules' own
// announcements alone do not count, so an idle simulator stays quiet.
void ReportBusLoad(sim::TSimulator& simulator, std::vector<uint64_t>& pcFramesSeen)
{
    pcFramesSeen.resize(simulator.ControllerCount(), 0);
    for (size_t i = 0; i < simulator.ControllerCount(); ++i) {
        const sim::TSimBusLoad load = simulator.BusLoad(i);
        if (load.framesFromPC == pcFramesSeen[i])
            continue;
        pcFramesSeen[i] = load.framesFromPC;
        const double busySeconds = std::chrono::duration<double>(load.busyTime).count();
        std::cout << "korvo-sim: module bus of controller NAD " << simulator.Controller(i).Nad() << ": load "
                  << std::fixed << std::setprecision(1) << load.lastSecond * 100 << "% over the last second, "
                  << load.framesCarried << " frames (" << load.framesFromPC << " from the PC), busy "
                  << std::setprecision(2) << busySeconds << " s since start\n";
    }
    std::cout.flush();
}

// Every module's code memory into Folder, once the simulator has stopped; false when a file
// could not be written.
bool DumpMemory(sim::TSimulator& simulator, const std::string& Folder)
{
    bool ok = true;
    for (size_t i = 0; i < simulator.ControllerCount(); ++i) {
        const auto* bus = dynamic_cast<const sim::TSimModuleBus*>(simulator.Controller(i).ModuleBus());
        if (!bus)
            continue;
        for (int id : bus->ModuleIds()) {
            const auto module = bus->Module(id);
            const std::string path = Folder + "/" + std::to_string(simulator.Controller(i).Nad()) + "-" +
                                     std::to_string(module->nad) + "-" + std::to_string(module->serial) + ".bin";
            const std::vector<uint8_t> memory = bus->ReadMemory(id, 0, sim::SimCodeMemorySize);
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(memory.data()), std::streamsize(memory.size()));
            out.close();
            if (!out) {
                std::cerr << "korvo-sim: cannot write " << path << "\n";
                ok = false;
            }
        }
    }
    return ok;
}

// Waits for SIGINT or SIGTERM, reporting the bus load in between.
void ServeUntilStopped(sim::TSimulator& simulator, const sigset_t& stopSignals)
{
    std::vector<uint64_t> pcFramesSeen;
    const timespec period{kLoadReportSeconds, 0};
    while (true) {
        const int signal = sigtimedwait(&stopSignals, nullptr, &period);
        if (signal > 0)
            return;
        if (errno == EAGAIN)
            ReportBusLoad(simulator, pcFramesSeen);
    }
}

} // namespace

int main(int argc, char** argv)
{
    sim::SimConfig config = sim::DemoSimConfig();
    std::optional<uint32_t> bitRate;
    std::optional<uint32_t> idleSeconds;
    std::string dumpFolder;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--print-demo-config") {
            std::cout << sim::SimConfigToJson(sim::DemoSimConfig());
            return 0;
        }
        if (arg == "--config" && i + 1 < argc) {
            if (!LoadConfig(argv[++i], config))
                return 1;
        } else if (arg == "--bit-rate" && i + 1 < argc) {
            bitRate = ParseUnsigned(argv[++i]);
            if (!bitRate) {
                std::cerr << "korvo-sim: --bit-rate needs a number of bits per second from 0 to 4294967295\n";
                return 2;
            }
        } else if (arg == "--idle" && i + 1 < argc) {
            idleSeconds = ParseUnsigned(argv[++i]);
            if (!idleSeconds || *idleSeconds > 86400) {
                std::cerr << "korvo-sim: --idle needs a number of seconds from 0 to 86400\n";
                return 2;
            }
        } else if (arg == "--dump-memory" && i + 1 < argc) {
            dumpFolder = argv[++i];
        } else {
            Usage();
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    if (bitRate)
        for (auto& c : config.controllers)
            c.busBitRate = *bitRate;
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
    if (idleSeconds)
        for (size_t i = 0; i < simulator.ControllerCount(); ++i)
            simulator.Controller(i).FillBacklogAsIdle(int64_t(*idleSeconds) * 1000);
    PrintServed(config);
    std::cout.flush();

    ServeUntilStopped(simulator, stopSignals);
    std::cout << "korvo-sim: stopping\n";
    simulator.Stop();
    if (!dumpFolder.empty() && !DumpMemory(simulator, dumpFolder))
        return 1;
    return 0;
}
