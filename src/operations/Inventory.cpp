/*
 * Takes a plant inventory. TakeInventory opens the network link and picks the controllers: the
 * named NADs, or every one a controller scan finds. It pings each one; for each that answers, it
 * selects the controller in the session, runs the module scan and copies the session's modules
 * into the controller's record. InventoryControllerStatus and InventoryRows then turn the records
 * into status texts and one table. The session's link and module table serve every step, so each
 * controller is finished before the next one starts.
 */
#include "operations/Inventory.h"

#include "presentation/TableRules.h"
#include "operations/Operations.h"
#include "session/WorkflowSession.h"
#include "link/uCommSettings.h"
#include "modulebus/uMBXComm.h"
#include "modules/uMBXDevices.h"
#include "modules/uMBXHelper.h"
#include "platform/Platform.h"

int TInventory::AnsweredCount() const
{
    int n = 0;
    for (const TInventoryController& c : Controllers)
        n += c.Answered ? 1 : 0;
    return n;
}

int TInventory::ScanFailedCount() const
{
    int n = 0;
    for (const TInventoryController& c : Controllers)
        n += c.ScanFailed() ? 1 : 0;
    return n;
}

std::string InventoryControllerStatus(const TInventoryController& C)
{
    // Order matters: no answer hides everything else, a cancel is told apart from a failure, and
    // "no modules" applies only to a scan without error; an empty result means the controller gets
    // no status line.
    if (!C.Answered)
        return InventoryNoAnswer;
    if (C.ScanError == InventoryScanCancelled)
        return "scan cancelled";
    if (!C.ScanError.empty())
        return std::string(InventoryScanFailed) + ": " + C.ScanError;
    return C.Modules.empty() ? InventoryNoModules : "";
}

namespace {

TInventoryModule InventoryModule(const TWorkflowSession& Session, const TMBXDevice& d)
{
    TInventoryModule m;
    m.NAD = d.NAD();
    m.CardID = d.CardID();
    // Texts are taken now, while the session still holds this module, because its table is
    // refilled for the next controller.
    m.CardName = CardIdToName(d.CardID());
    m.CardFieldsShown = !HidesCardFields(d);
    m.Serial = d.Serial();
    m.Version = d.Version();
    m.TransferDate = d.TransferDate();
    m.SerialText = ModuleCellText(Session, d, mcSerial, 0);
    m.TransferDateText = ModuleCellText(Session, d, mcTransferDate, 0);
    m.Status = ModuleCellText(Session, d, mcStatus, 0);
    return m;
}

// Pings the controller: whether it answers, and from which address.
bool Reachable(TWorkflowSession& Session, int32_t NAD, const std::string& KnownIP, std::string& IP)
{
    TCommunicator& comm = Session.Comm();
    comm.SetKorvoNAD(NAD);
    // A controller scan's known IP is tried first; named controllers get an empty one. The address
    // is read back only after a successful connect.
    comm.SetKorvoIP(KnownIP);
    const bool answered = comm.Connect();
    IP = answered ? comm.KorvoIP() : std::string();
    comm.Disconnect();
    return answered;
}

// The controllers to ask with the addresses a controller scan gave them.
std::vector<std::pair<int32_t, std::string>> Targets(TWorkflowSession& Session, const std::vector<int32_t>& Named)
{
    std::vector<std::pair<int32_t, std::string>> targets;
    // Named NADs are asked in the given order, repeats included, without a controller scan.
    if (!Named.empty()) {
        for (int32_t nad : Named)
            targets.push_back({nad, {}});
        return targets;
    }
    // Otherwise the session's controller scan supplies the NAD and IP of each controller it finds.
    Session.ScanKorvos();
    for (int i = 0; i < Session.Korvos().Count(); ++i)
        targets.push_back({Session.Korvos().GetItem(i)->NAD(), Session.Korvos().GetItem(i)->IP()});
    return targets;
}

// Why a module scan did not run to its end. The session has told its user already; the reasons
// here say the same for the report. A scan that heard modules failed at their card information.
std::string ScanError(TRunResult Result, bool ModulesHeard)
{
    switch (Result) {
    case TRunResult::rrDone:
        return {};
    case TRunResult::rrCancelled:
        return InventoryScanCancelled;
    case TRunResult::rrRefused:
        return "the module scan could not start";
    case TRunResult::rrFailed:
        // Only rrFailed leaves the switch, and it gets the connection-error reason.
        break;
    }
    // E.g. a failed scan that had heard modules reads "card information not read: " followed by
    // the connection error text.
    return ModulesHeard ? std::string("card information not read: ") + wftext::ErrorConnecting
                        : std::string(wftext::ErrorConnecting);
}

// Scans the modules behind a controller that answered.
void ScanController(TWorkflowSession& Session, TInventoryController& C, bool& Cancelled)
{
    // A controller the session will not select gets the refused reason and no modules.
    if (!Session.ChooseKorvo(C.NAD, C.IP)) {
        C.ScanError = ScanError(TRunResult::rrRefused, false);
        return;
    }
    const TRunResult result = ScanMBXDevices(Session);
    C.ScanComplete = result == TRunResult::rrDone;
    // Modules found before a failure or cancel are kept, so a partial list still shows.
    for (const TMBXDevice* d : Session.Modules().List())
        C.Modules.push_back(InventoryModule(Session, *d));
    C.ScanError = ScanError(result, !C.Modules.empty());
    Cancelled = result == TRunResult::rrCancelled;
}

} // namespace

TInventory TakeInventory(TWorkflowSession& Session, const std::vector<int32_t>& Controllers,
                         const TInventoryProgress& OnController)
{
    TInventory inventory;
    // A link that cannot be opened must not read as a plant where no controller answered.
    if (!Session.Comm().Open(Session.EthernetAdapterID())) {
        inventory.LinkFailed = true;
        return inventory;
    }
    const auto targets = Targets(Session, Controllers);
    // No targets gives an empty inventory that is not marked as a link failure.
    if (targets.empty())
        return inventory;
    // The link is opened again after Targets, which may have run the controller scan over it.
    if (!Session.Comm().Open(Session.EthernetAdapterID())) {
        inventory.LinkFailed = true;
        return inventory;
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        TInventoryController c;
        c.NAD = targets[i].first;
        c.Answered = Reachable(Session, c.NAD, targets[i].second, c.IP);
        if (c.Answered)
            ScanController(Session, c, inventory.Cancelled);
        inventory.Controllers.push_back(std::move(c));
        // A cancel inside a module scan stops the run after that controller is listed, and
        // OnController is not told about it.
        if (inventory.Cancelled)
            break;
        // OnController sees the controller just added; returning false marks the run cancelled.
        if (OnController && !OnController(inventory.Controllers.back(), int(i), int(targets.size()))) {
            inventory.Cancelled = true;
            break;
        }
    }
    return inventory;
}

TTextRows InventoryRows(const TInventory& Inventory)
{
    TTextRows rows;
    rows.push_back({"Controller", "IP", "NAD", "Card id", "Type", "Serial", "Firmware", "Transfer date", "Status"});
    for (const TInventoryController& c : Inventory.Controllers) {
        const std::string nad = std::to_string(c.NAD);
        const std::string status = InventoryControllerStatus(c);
        if (!status.empty())
            rows.push_back({nad, c.IP, "", "", "", "", "", "", status});
        // A controller that did not answer has only its status line.
        if (!c.Answered)
            continue;
        for (const TInventoryModule& m : c.Modules)
            rows.push_back({nad, c.IP, std::to_string(m.NAD), std::to_string(m.CardID), m.CardName, m.SerialText,
                            m.CardFieldsShown ? m.Version : std::string(), m.TransferDateText, m.Status});
    }
    return rows;
}
