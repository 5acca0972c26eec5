/*
 * Keeps the module rows in table order, with check, disabled and reason maps keyed by the row
 * record, the last run's report and the transfer percentages. Check states come from the loaded
 * files through ApplyChecks. A run calls BeginRun, then ReachRow as work starts on each row, and
 * StartProgress, SetProgress and EndProgress around each transfer. Most changes end by telling the
 * user, for the whole table or for one row.
 */
#include "session/ModuleTable.h"

#include "modulebus/uMBXComm.h"
#include "platform/Platform.h"
#include "session/LoadedFiles.h"
#include "session/WorkflowTexts.h"
#include "session/WorkflowUser.h"

#include <algorithm>
#include <cctype>

TModuleTable::TModuleTable(IWorkflowUser& User, const TLoadedFiles& Files) : fUser(User), fFiles(Files) {}

// A record without a state entry counts as unchecked here, and as enabled below.
bool TModuleTable::Checked(const TMBXDevice* Device) const
{
    auto it = fRowStates.find(Device);
    return it != fRowStates.end() && it->second.Checked;
}

bool TModuleTable::Disabled(const TMBXDevice* Device) const
{
    auto it = fRowStates.find(Device);
    return it != fRowStates.end() && it->second.Disabled;
}

bool TModuleTable::SetChecked(const TMBXDevice* Device, bool Value)
{
    auto it = fRowStates.find(Device);
    // Unchecking a listed row always succeeds; checking is refused for a disabled or refused
    // module. The user is told only when the state actually changes.
    if (it == fRowStates.end() || (Value && (it->second.Disabled || !ModuleRefusal(*Device).empty())))
        return false;
    if (it->second.Checked != Value) {
        it->second.Checked = Value;
        fUser.ModulesChanged();
    }
    return true;
}

int TModuleTable::CheckedCount() const
{
    int n = 0;
    for (const TMBXDevice* d : fModules.List())
        n += Checked(d) ? 1 : 0;
    return n;
}

void TModuleTable::CheckAll(bool Value)
{
    for (const TMBXDevice* d : fModules.List()) {
        // operator[] gives any row without a state an unchecked, enabled entry; disabled rows stay
        // unchecked, and the user is told even when nothing changed.
        TRowState& s = fRowStates[d];
        s.Checked = Value && !s.Disabled;
    }
    fUser.ModulesChanged();
}

bool TModuleTable::CheckedModuleHasNewNAD() const
{
    for (const TMBXDevice* d : fModules.List())
        if (Checked(d) && d->NewNAD() != 0)
            return true;
    return false;
}

void TModuleTable::ApplyChecks()
{
    for (const TMBXDevice* d : fModules.List()) {
        TRowState& s = fRowStates[d];
        // The rules run in this order and each later one overwrites the earlier: with both files
        // loaded, a module that accepts configuration is checked whatever its card, and an
        // unsupported or duplicate module ends disabled.
        if (!fFiles.Firmware() && !fFiles.Configuration())
            s = {true, false};
        if (fFiles.Firmware())
            s = {int32_t(fFiles.FirmwareHeader().card_id) == d->CardID(), false};
        if (fFiles.Configuration())
            s = d->CanAcceptConfig() ? TRowState{true, false} : TRowState{false, true};
        if (!d->VersionSupported() || !ModuleRefusal(*d).empty())
            s = {false, true};
    }
}

void TModuleTable::UpdateChecks()
{
    ApplyChecks();
    fUser.ModulesChanged();
}

void TModuleTable::ClearRows()
{
    // The progress row is forgotten before the rows go, so a later SetProgress tells the user
    // nothing about a removed record.
    fProgressDevice = nullptr;
    fModules.Clear();
    fRowStates.clear();
    fDetails.clear();
}

TMBXDevice* TModuleTable::AddRow(std::unique_ptr<TMBXDevice> Device)
{
    // The list holds the raw pointer from here on; the state entry starts unchecked and enabled.
    TMBXDevice* d = Device.release();
    fModules.Add(d);
    fRowStates[d] = {};
    return d;
}

TMBXDevice* TModuleTable::AddModule(int32_t NAD)
{
    // Refused: a negative NAD, one above mbx::MaxNAD, a NAD already in the table, or a table
    // already holding mbx::MaxNADListEntries rows.
    if (NAD < 0 || NAD > mbx::MaxNAD || fModules.FindByNAD(NAD) || fModules.Count() >= mbx::MaxNADListEntries)
        return nullptr;
    TMBXDevice* d = AddRow(std::make_unique<TMBXDevice>(NAD));
    UpdateChecks();
    return d;
}

bool TModuleTable::MoveModule(int From, int To)
{
    TMBXDevice* d = fModules.Items(From);
    if (!d || To < 0 || To >= fModules.Count() || Disabled(d))
        return false;
    fSort.ClearColumn();
    fModules.Delete(From);
    fModules.Insert(To, d);
    fUser.ModulesChanged();
    return true;
}

int TModuleTable::Compare(const TMBXDevice& A, const TMBXDevice& B, int Column)
{
    auto cmp = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
    switch (Column) {
    case mcNAD: return cmp(A.NAD(), B.NAD());
    case mcSerial: return cmp(A.Serial(), B.Serial());
    case mcType: return cmp(A.CardID(), B.CardID());
    case mcFirmware: {
        auto lower = [](std::string s) {
            std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            return s;
        };
        return cmp(lower(A.Version()), lower(B.Version()));
    }
    case mcTransferDate: return cmp(A.TransferDate(), B.TransferDate());
    case mcNewNAD: return cmp(A.NewNAD(), B.NewNAD());
    case mcStatus:
    case mcLamp: return cmp(int(A.Status()), int(B.Status()));
    default: return 0;
    }
}

void TModuleTable::Sort(int Column, bool Ascending, bool Tell)
{
    fModules.Sort([&](const TMBXDevice* a, const TMBXDevice* b) {
        const int c = Compare(*a, *b, Column);
        return Ascending ? c : -c;
    });
    if (Tell)
        fUser.ModulesChanged();
}

bool TModuleTable::SortBy(int Column)
{
    // Only the NAD through Status columns sort; Check, No., Lamp and Split return false and leave
    // the sort state untouched.
    if (Column < mcNAD || Column > mcStatus)
        return false;
    Sort(Column, fSort.SortBy(Column));
    return true;
}

int TModuleTable::AutoFill(int32_t FirstNAD)
{
    if (FirstNAD < 1)
        return 0;
    int n = 0;
    for (TMBXDevice* d : fModules.List())
        if (NewNADEditable(*d, Checked(d)))
            d->SetNewNAD(FirstNAD + n++);
    fUser.ModulesChanged();
    return n;
}

std::string TModuleTable::StatusText(const TMBXDevice& Device) const
{
    std::string text(MBXStatusTextOf(Device.Status()));
    // Example: a text "sending %d" becomes "sending 42%" at 42; a row's own percentage, when one
    // is set, wins over the shared transfer percentage.
    const size_t at = text.find("%d");
    if (at == std::string::npos)
        return text;
    const auto own = fRowPercentages.find(&Device);
    const int32_t percentage = own != fRowPercentages.end() ? own->second : fProgressPercentage;
    text.replace(at, 2, std::to_string(percentage) + "%");
    return text;
}


bool TModuleTable::Contains(const TMBXDevice* Device) const
{
    return Device && fModules.IndexOf(Device) >= 0;
}

void TModuleTable::SetStatus(TMBXDevice* Device, TMBXStatus Status)
{
    if (!Device)
        return;
    Device->SetStatus(Status);
    fUser.RowStatusChanged(*Device);
}

void TModuleTable::SetDetail(const TMBXDevice* Device, const std::string& Text)
{
    // The NAD is stored with the text, so the reason names the module as it was when recorded even
    // if its NAD changes later.
    if (Device)
        fDetails[Device] = {Device->NAD(), Text};
}

std::string TModuleTable::StatusDetail(const TMBXDevice* Device) const
{
    auto it = fDetails.find(Device);
    return it == fDetails.end() ? std::string() : "module NAD " + std::to_string(it->second.NAD) + ": " + it->second.Text;
}

std::string TModuleTable::StatusReason(const TMBXDevice* Device) const
{
    auto it = fDetails.find(Device);
    return it == fDetails.end() ? std::string() : it->second.Text;
}

void TModuleTable::Clear()
{
    fSort.ClearColumn();
    ClearRows();
    fRunReport = {};
    fUser.ModulesChanged();
}

void TModuleTable::BeginRun(TRunKind Kind, const std::vector<TMBXDevice*>& Rows, const std::string& Folder)
{
    // The counter grows with each run and Clear does not reset it; every row of the run gets the
    // not-reached reason and is redrawn.
    ++fRunsBegun;
    fRunReport = {Kind, {Rows.begin(), Rows.end()}, {}, {}, Folder, {}};
    for (TMBXDevice* d : Rows) {
        SetDetail(d, wftext::NotReached);
        fUser.RowStatusChanged(*d);
    }
}

void TModuleTable::ReachRow(TMBXDevice* Device)
{
    fRunReport.Reached.insert(Device);
    fDetails.erase(Device);
    SetStatus(Device, TMBXStatus::isEmpty);
}

std::vector<TMBXDevice*> TModuleTable::CheckedModules() const
{
    std::vector<TMBXDevice*> rows;
    for (TMBXDevice* d : fModules.List())
        if (Checked(d))
            rows.push_back(d);
    return rows;
}

void TModuleTable::SetRowPercentage(const TMBXDevice* Device, int32_t Percentage)
{
    auto [it, added] = fRowPercentages.try_emplace(Device, Percentage);
    // The user is told only for a new row or a changed value, so repeated identical reports cause
    // no redraw.
    if (!added && it->second == Percentage)
        return;
    it->second = Percentage;
    fUser.RowStatusChanged(*Device);
}

void TModuleTable::StartProgress(const TMBXDevice* Device)
{
    fProgressPercentage = 0;
    fProgressDevice = Device;
}

void TModuleTable::SetProgress(int32_t Percentage)
{
    // Unchanged percentages are dropped; with no progress row the value is stored but nobody is
    // told.
    if (Percentage == fProgressPercentage)
        return;
    fProgressPercentage = Percentage;
    if (fProgressDevice)
        fUser.RowStatusChanged(*fProgressDevice);
}

std::string RowName(const TMBXDeviceList& Modules, const TMBXDevice& Device)
{
    return "row " + std::to_string(Modules.IndexOf(&Device) + 1) + " (NAD " + std::to_string(Device.NAD()) + ")";
}
