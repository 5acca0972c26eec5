// What a plant update will do and what it did: one row per module behind every controller asked,
// the action the firmware folder calls for, the blocks to write and the time it should take, and,
// once run, each module's result. Pure data and rules; the engine (PlantUpdate.h) fills it.
#pragma once

#include "plant/FirmwareLibrary.h"
#include "platform/DelimitedText.h"

#include <cstdint>
#include <string>
#include <vector>

class TMBXDevice;

enum class TPlantAction : uint8_t {
    paUpdate,
    paUpToDate,
    paNewer,
    paNoImage,
    paRecover,
    paSkipDuplicate,
    paSkipUnsupported,
    paSkipCardInfoUnknown,
};
// "update", "up to date", "newer than folder", "no image", "recover",
// "skip: duplicate NAD - split first", "skip: unsupported", "skip: card information unknown".
std::string PlantActionText(TPlantAction Action);
// The module gets its firmware written.
inline bool PlantActionWrites(TPlantAction Action)
{
    return Action == TPlantAction::paUpdate || Action == TPlantAction::paRecover;
}

enum class TPlantResult : uint8_t {
    prNone,       // nothing to do for it (its action writes nothing)
    prPending,    // to be written, not started yet
    prRunning,
    prOk,
    prFailed,
    prCancelled,
    prNotStarted, // the run stopped starting modules before its turn
};
// "", "waiting", "running", "ok", "failed", "cancelled", "not started".
std::string PlantResultText(TPlantResult Result);

struct TPlanOptions {
    int Parallel = 1;            // modules written at once per bus (lowered to what the bus carries)
    bool Force = false;          // same version: "update" instead of "up to date"
    bool AllowDowngrade = false; // a module newer than the folder gets the folder's image
};

// What the module scan found out about one module, as the action rule needs it.
struct TPlantModuleFacts {
    int32_t CardID = -1;
    std::string Version;      // as the card information gives it; empty when none was read
    bool Duplicate = false;
    bool BootLoader = false;  // the module runs its boot loader
    bool Unsupported = false; // firmware too old for the boot loader protocol
    bool CardInfoKnown = true; // its own card information answered: serial, card and version are its own
};
TPlantModuleFacts FactsOf(const TMBXDevice& Device);

// The action for a module, with the image it gets (none unless the action writes) and the reason
// shown beside "no image" when the card was refused.
TPlantAction DecideAction(const TPlantModuleFacts& Facts, const TFirmwareLibrary& Library, const TPlanOptions& Options,
                          const TFirmwareFile** Image = nullptr, std::string* Reason = nullptr);

struct TPlantModule {
    // Where it is.
    int Controller = 0; // index into TPlantPlan::Controllers
    int32_t ControllerNAD = 0;
    std::string ControllerIP;
    int32_t NAD = 0;
    // What it is.
    int32_t CardID = -1;
    std::string CardName;
    int32_t Serial = 0;
    std::string VersionBefore;
    std::string VersionFolder; // the folder's target version for its card; empty when none
    TPlantAction Action = TPlantAction::paNoImage;
    std::string Note;          // why there is no image, or what else the plan should tell
    const TFirmwareFile* Image = nullptr;
    TMBXDevice* Device = nullptr; // the record in its controller's session
    int Blocks = 0;            // to write (0 unless the action writes)
    bool Canary = false;       // written first with --canary
    // What happened.
    TPlantResult Result = TPlantResult::prNone;
    std::string VersionAfter;
    std::string Reason;        // what went wrong; empty when nothing did
    int32_t Percent = 0;
    double Seconds = 0;
    int BlocksWritten = 0;
    int BlocksSkipped = 0;     // identical blocks left as they were
    int Retries = 0;
};

struct TPlantController {
    int32_t NAD = 0;
    std::string IP;
    bool Answered = false;
    bool ScanComplete = false;
    int Parallel = 1;           // modules written at once on its bus
    double ExchangeMs = 0;      // measured: one controller exchange
    int Blocks = 0;             // to write behind it
    double EstimateSeconds = 0; // its share of the run
    std::string Note;           // what went wrong with it
};

struct TPlantPlan {
    std::vector<TPlantController> Controllers;
    std::vector<TPlantModule> Modules; // by controller, then NAD
    int Blocks = 0;
    double EstimateSeconds = 0;   // controllers run at once: the longest of them
    int ToWrite() const;
    int Count(TPlantResult Result) const;
    int AnsweredControllers() const;
};

// Time of one module's write: its blocks, the pause per block, the exchanges of a block and its
// read-back at the measured exchange time, the bus's carrying time, the boot loader entries and
// the firmware's start.
double EstimateModuleSeconds(int Blocks, double ExchangeMs, int BusBitRate);
// Fills every controller's Blocks and EstimateSeconds (its modules handed to Parallel slots in
// order) and the plan's totals.
void EstimatePlan(TPlantPlan& Plan, int BusBitRate);

// What the plant update leaves for the user, by the modules' actions: "Left: 2 to split, 1 with no
// image, 1 unsupported, 1 with card information unknown." (only the counts above zero); empty when
// nothing is left.
std::string PlantLeftText(const TPlantPlan& Plan);

// The plan and its outcome as a table, header first: "Controller", "IP", "NAD", "Card", "Serial",
// "Firmware now", "Firmware in folder", "Action", "Blocks", "Result", "Firmware after", "Seconds",
// "Reason"; a controller that did not answer gets one row of its own.
TTextRows PlantRows(const TPlantPlan& Plan);
