/*
 * Holds the plan's rules: label texts, the action a module's scanned facts call for, counts over
 * the plan, time estimates, and the table and summary built from it. FactsOf reduces a device to
 * the facts DecideAction needs. DecideAction checks them in a fixed order against the firmware
 * library and options, and returns the action with its image and reason. EstimatePlan fills in
 * blocks and seconds per controller and for the plan. PlantLeftText and PlantRows only read the
 * plan.
 */
#include "plant/PlantPlan.h"

#include "modulebus/uMBXBlockWriter.h"
#include "modules/uMBXDevices.h"
#include "operations/Operations.h"
#include "session/WorkflowSession.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

std::string PlantActionText(TPlantAction Action)
{
    switch (Action) {
    case TPlantAction::paUpdate: return "update";
    case TPlantAction::paUpToDate: return "up to date";
    case TPlantAction::paNewer: return "newer than folder";
    case TPlantAction::paNoImage: return "no image";
    case TPlantAction::paRecover: return "recover";
    case TPlantAction::paSkipDuplicate: return "skip: duplicate NAD - split first";
    case TPlantAction::paSkipUnsupported: return "skip: unsupported";
    case TPlantAction::paSkipCardInfoUnknown: return "skip: card information unknown";
    }
    // Reached only by a value outside the listed enumerators, which gets an empty text.
    return {};
}

std::string PlantResultText(TPlantResult Result)
{
    switch (Result) {
    case TPlantResult::prNone: return "";
    case TPlantResult::prPending: return "waiting";
    case TPlantResult::prRunning: return "running";
    case TPlantResult::prOk: return "ok";
    case TPlantResult::prFailed: return "failed";
    case TPlantResult::prCancelled: return "cancelled";
    case TPlantResult::prNotStarted: return "not started";
    }
    return {};
}

TPlantModuleFacts FactsOf(const TMBXDevice& Device)
{
    TPlantModuleFacts f;
    f.CardID = Device.CardID();
    f.Version = Device.Version();
    // A module counts as duplicate or in its boot loader if either its flag or its status says so.
    f.Duplicate = Device.Duplicate() || Device.Status() == TMBXStatus::isDuplicate;
    f.BootLoader = Device.BootloaderActive() || Device.Status() == TMBXStatus::isBootActive;
    f.Unsupported = Device.Status() == TMBXStatus::isUnsupported;
    f.CardInfoKnown = Device.CardInfoKnown();
    return f;
}

namespace {
std::string NoImageNote(const TPlantModuleFacts& Facts, const TFirmwareLibrary& Library)
{
    const std::string refusal = Library.CardRefusal(Facts.CardID);
    // The library's refusal for the card is used when it has one, otherwise a note naming the card
    // ID.
    return refusal.empty() ? "no file for card " + std::to_string(Facts.CardID) : refusal;
}
} // namespace

TPlantAction DecideAction(const TPlantModuleFacts& Facts, const TFirmwareLibrary& Library, const TPlanOptions& Options,
                          const TFirmwareFile** Image, std::string* Reason)
{
    // A card ID of 0 or below has no target, so it ends up as no image, or as recover only if
    // never reached.
    const TFirmwareFile* target = Facts.CardID > 0 ? Library.TargetFor(Facts.CardID) : nullptr;
    const auto result = [&](TPlantAction Action) {
        // The image is handed back only for the writing actions, and the reason only for no image,
        // so both out values are reset on every call.
        if (Image)
            *Image = PlantActionWrites(Action) ? target : nullptr;
        if (Reason)
            *Reason = Action == TPlantAction::paNoImage ? NoImageNote(Facts, Library) : std::string();
        return Action;
    };
    if (Facts.Duplicate)
        return result(TPlantAction::paSkipDuplicate);
    // The image's header gets the module's serial: a module that never told us its own is not
    // written, not even to bring it out of its boot loader.
    if (!Facts.CardInfoKnown)
        return result(TPlantAction::paSkipCardInfoUnknown);
    // A module in its boot loader runs no firmware at all: whatever it reports, it gets its card's image.
    if (Facts.BootLoader)
        return result(target ? TPlantAction::paRecover : TPlantAction::paNoImage);
    // Checked after the boot loader, so an unsupported module in its boot loader is still
    // recovered.
    if (Facts.Unsupported)
        return result(TPlantAction::paSkipUnsupported);
    if (!target)
        return result(TPlantAction::paNoImage);
    TFirmwareVersion now;
    // A version that does not parse is treated like unknown card information.
    if (!TFirmwareVersion::Parse(Facts.Version, now))
        return result(TPlantAction::paSkipCardInfoUnknown);
    // Target above the module's version means update. Equal means up to date unless Force is set.
    // Below means newer unless AllowDowngrade is set.
    if (target->Version > now)
        return result(TPlantAction::paUpdate);
    if (target->Version == now)
        return result(Options.Force ? TPlantAction::paUpdate : TPlantAction::paUpToDate);
    return result(Options.AllowDowngrade ? TPlantAction::paUpdate : TPlantAction::paNewer);
}

int TPlantPlan::ToWrite() const
{
    return int(std::count_if(Modules.begin(), Modules.end(), [](const TPlantModule& m) { return PlantActionWrites(m.Action); }));
}

int TPlantPlan::Count(TPlantResult Result) const
{
    return int(std::count_if(Modules.begin(), Modules.end(), [&](const TPlantModule& m) { return m.Result == Result; }));
}

int TPlantPlan::AnsweredControllers() const
{
    return int(std::count_if(Controllers.begin(), Controllers.end(), [](const TPlantController& c) { return c.Answered; }));
}

namespace {
// Exchanges of one verified block: the address and data frames, the acknowledgement looked for,
// the read-back request and its answer frames.
constexpr int ExchangesPerBlock = 1 + 16 + 1 + 1 + 16;
// Bits of one verified 128-byte block on the module bus, both ways (67 + 8 per data byte a frame).
constexpr int BlockBusBits = (67 + 16) + 16 * (67 + 64) + (67 + 64) + (67 + 32) + 16 * (67 + 64);
// Two boot loader entries (500 ms each and 200 ms to settle), and the firmware's first
// announcement after leaving the boot loader (one announcement period).
constexpr double FixedModuleSeconds = 2 * 0.7 + 0.5;
} // namespace

double EstimateModuleSeconds(int Blocks, double ExchangeMs, int BusBitRate)
{
    // A bit rate of 0 or less leaves the bus time out. For example, at 62500 bits/s the 4505 bits
    // of a verified block add about 72 ms.
    const double busMs = BusBitRate > 0 ? BlockBusBits * 1000.0 / BusBitRate : 0;
    // For example, with ExchangeMs 2 the 35 exchanges of a block add 70 ms, on top of the store
    // pause and the bus time.
    const double blockMs = TMBXBlockWriter::StorePauseMs + ExchangesPerBlock * ExchangeMs + busMs;
    // The fixed 1.9 s per module is added once, however few its blocks.
    return FixedModuleSeconds + Blocks * blockMs / 1000.0;
}

void EstimatePlan(TPlantPlan& Plan, int BusBitRate)
{
    Plan.Blocks = 0;
    Plan.EstimateSeconds = 0;
    for (size_t c = 0; c < Plan.Controllers.size(); ++c) {
        TPlantController& ctl = Plan.Controllers[c];
        // A Parallel below 1 still gets one slot.
        std::vector<double> slots(size_t(std::max(1, ctl.Parallel)), 0.0);
        ctl.Blocks = 0;
        for (const TPlantModule& m : Plan.Modules) {
            // Only this controller's modules that will be written count.
            if (m.Controller != int(c) || !PlantActionWrites(m.Action))
                continue;
            ctl.Blocks += m.Blocks;
            // The next module starts in the slot that frees first.
            *std::min_element(slots.begin(), slots.end()) += EstimateModuleSeconds(m.Blocks, ctl.ExchangeMs, BusBitRate);
        }
        // The controller takes as long as its fullest slot. For example, with Parallel 2, modules
        // of 10, 6 and 5 s fill slots of 10 and 6. The third goes to the 6 s slot, making 11, so
        // the estimate is 11 s.
        ctl.EstimateSeconds = *std::max_element(slots.begin(), slots.end());
        Plan.Blocks += ctl.Blocks;
        // Blocks add up across controllers, but seconds take the longest, since controllers run at
        // once.
        Plan.EstimateSeconds = std::max(Plan.EstimateSeconds, ctl.EstimateSeconds);
    }
}

std::string PlantLeftText(const TPlantPlan& Plan)
{
    const auto count = [&](TPlantAction Action) {
        return std::count_if(Plan.Modules.begin(), Plan.Modules.end(), [&](const TPlantModule& m) { return m.Action == Action; });
    };
    std::string text;
    // The parts always appear in this order. For example, 2 duplicates and 1 unsupported give
    // "Left: 2 to split, 1 unsupported."
    for (const auto& [action, what] : {std::pair{TPlantAction::paSkipDuplicate, " to split"},
                                       std::pair{TPlantAction::paNoImage, " with no image"},
                                       std::pair{TPlantAction::paSkipUnsupported, " unsupported"},
                                       std::pair{TPlantAction::paSkipCardInfoUnknown, " with card information unknown"}})
        if (const auto n = count(action); n > 0)
            text += (text.empty() ? "Left: " : ", ") + std::to_string(n) + what;
    // The full stop is added only when something is left.
    return text.empty() ? text : text + ".";
}

namespace {
std::string Seconds(double S)
{
    char text[32];
    // One decimal place, such as 12.3.
    std::snprintf(text, sizeof(text), "%.1f", S);
    return text;
}
} // namespace

TTextRows PlantRows(const TPlantPlan& Plan)
{
    TTextRows rows;
    rows.push_back({"Controller", "IP", "NAD", "Card", "Serial", "Firmware now", "Firmware in folder", "Action", "Blocks",
                    "Result", "Firmware after", "Seconds", "Reason"});
    for (size_t c = 0; c < Plan.Controllers.size(); ++c) {
        const TPlantController& ctl = Plan.Controllers[c];
        const std::string nad = std::to_string(ctl.NAD);
        // A controller that did not answer gets one row with its note, or "no answer", and none of
        // its modules are listed.
        if (!ctl.Answered) {
            rows.push_back({nad, ctl.IP, "", "", "", "", "", "", "", "", "", "", ctl.Note.empty() ? "no answer" : ctl.Note});
            continue;
        }
        for (const TPlantModule& m : Plan.Modules) {
            if (m.Controller != int(c))
                continue;
            // Seconds are shown only for modules past waiting. Modules with nothing to do or still
            // pending show none.
            const bool ran = m.Result != TPlantResult::prNone && m.Result != TPlantResult::prPending;
            // A shared NAD's serial is one of several modules'; an unread one is none at all.
            const bool noSerial = m.Action == TPlantAction::paSkipDuplicate || m.Action == TPlantAction::paSkipCardInfoUnknown;
            // The last column shows what went wrong when there is a reason, and the plan's note
            // otherwise.
            rows.push_back({nad, ctl.IP, std::to_string(m.NAD), m.CardName, noSerial ? "" : std::to_string(m.Serial),
                            m.VersionBefore,
                            m.VersionFolder, PlantActionText(m.Action), std::to_string(m.Blocks),
                            PlantResultText(m.Result), m.VersionAfter, ran ? Seconds(m.Seconds) : std::string(),
                            m.Reason.empty() ? m.Note : m.Reason});
        }
    }
    return rows;
}
