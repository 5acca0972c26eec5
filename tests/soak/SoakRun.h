// The fault soak: firmware and configuration written to virtual modules and read back, again and
// again, through a link that loses requests and answers, corrupts checksums, splits and delays
// answers and lets another controller's answers stray in. What a module holds is checked in the
// simulator's memory, never through our own read-back; a module that ended "ok" with anything but
// the image is a silent corruption.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace soak {

struct TSoakCase {
    std::string Name;
    int LossPercent = 0; // lost requests and answers; corruption, splits, late, duplicate and foreign
                         // answers at the same rate
    bool Fast = false;   // fast block transfer
    bool AtOnce = false; // every round writes the firmware of all modules in one run, all at once
};

struct TSoakOptions {
    int Rounds = 1;           // every module gets one write (and its read-back) per round
    int Modules = 2;
    size_t FirmwareSize = 300;
    size_t ConfigurationSize = 200;
    uint32_t Seed = 1;
    bool Verbose = false;     // one line per write and read on standard error
    // Which faults the link injects (all by default): lost, corrupt, split, late, duplicate, foreign.
    std::vector<std::string> Faults = {"lost", "corrupt", "split", "late", "duplicate", "foreign"};
};

struct TSoakTally {
    int WritesTried = 0, WritesOk = 0, WritesFailed = 0, WritesSilent = 0;
    int ReadsTried = 0, ReadsOk = 0, ReadsFailed = 0, ReadsSilent = 0;
    int64_t TransferMs = 0; // time inside the block transfers of the writes
    int Blocks = 0;         // blocks of those transfers
    int64_t CaseMs = 0;
    bool ScanFailed = false;
    std::map<std::string, int> Failures;  // "stage: detail" -> how often
    std::string Injected;                 // the faults the simulator counted
    std::vector<std::string> Corruptions; // what differed, for the silent ones
};

// 1 % and 5 % loss, each with the modules' pacing and with fast block transfer; 1 % loss with all
// modules written at once.
std::vector<TSoakCase> DefaultCases();

// Runs one case against a fresh simulator (controller 5 on 127.0.0.2 with the modules, controller 3
// on 127.0.0.3 for the foreign answers). The case's index varies the seed and which module gets
// firmware first. Needs the private network namespace and an event loop.
TSoakTally RunSoakCase(const TSoakCase& Case, int CaseIndex, const TSoakOptions& Options);

std::string SoakHeader();
std::string SoakLine(const TSoakCase& Case, const TSoakTally& Tally);
// The failures by stage and the corruptions, indented under the case's line; empty when none.
std::string SoakDetails(const TSoakTally& Tally);

} // namespace soak
