// The inventory of a plant: every controller asked in turn (all that answer a controller scan, or
// the ones named), each with the modules its module scan finds and their card information. A
// controller that does not answer is listed as such and the run goes on.
#pragma once

#include "platform/DateTime.h"
#include "platform/DelimitedText.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TWorkflowSession;

// One module with the module scan's columns.
struct TInventoryModule {
    int32_t NAD = 0;
    int32_t CardID = 0;
    std::string CardName;
    // Serial, firmware and transfer date belong to no single module while its NAD is shared.
    bool CardFieldsShown = true;
    int32_t Serial = 0;
    std::string Version;
    platform::TDateTime TransferDate{}; // zero: the module holds no date
    // The texts the module table shows for serial, firmware, transfer date and status.
    std::string SerialText;
    std::string TransferDateText;
    std::string Status;
};

struct TInventoryController {
    int32_t NAD = 0;
    std::string IP;         // as it answered; empty when it did not
    bool Answered = false;
    bool ScanComplete = false; // the module scan ran to its end (else the modules found so far)
    // Why the module scan of a controller that answered did not run to its end: InventoryScanCancelled
    // or what failed. Empty when it did, or when the controller did not answer.
    std::string ScanError;
    std::vector<TInventoryModule> Modules;
    bool ScanFailed() const { return Answered && !ScanError.empty(); }
};

struct TInventory {
    std::vector<TInventoryController> Controllers;
    bool LinkFailed = false; // the network link could not be opened: nothing was asked
    bool Cancelled = false;  // the user stopped the run; the controllers asked so far are listed
    int AnsweredCount() const;
    // Controllers that answered but whose module scan did not run to its end.
    int ScanFailedCount() const;
};

// Told after each controller (Index from 0 of Count); returning false stops the run.
using TInventoryProgress = std::function<bool(const TInventoryController& Controller, int Index, int Count)>;

// Takes the inventory through the session (its module table holds the last controller's modules
// afterwards). Controllers: the NADs to ask, in this order; none asks every controller that answers
// a controller scan, ascending by NAD.
TInventory TakeInventory(TWorkflowSession& Session, const std::vector<int32_t>& Controllers,
                         const TInventoryProgress& OnController = {});

// Status text of a controller that did not answer, of one without modules, and of one whose module
// scan did not run to its end ("scan failed: " + the reason, or "scan cancelled").
inline constexpr const char* InventoryNoAnswer = "no answer";
inline constexpr const char* InventoryNoModules = "no modules";
inline constexpr const char* InventoryScanFailed = "scan failed";
inline constexpr const char* InventoryScanCancelled = "cancelled";
std::string InventoryControllerStatus(const TInventoryController& Controller);

// The inventory as one table, header line first: "Controller", "IP", "NAD", "Card id", "Type",
// "Serial", "Firmware", "Transfer date", "Status"; one line per module, and one line with only the
// controller and its status for a controller that did not answer or has no modules. A controller
// whose module scan did not run to its end has that line too, with "scan failed: <reason>" (or
// "scan cancelled"), before the lines of the modules found so far.
TTextRows InventoryRows(const TInventory& Inventory);
