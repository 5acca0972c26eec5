#include "session/SessionInternal.h"

#include <algorithm>
#include <cctype>

using namespace wfdetail;

// ---- module table ----

bool TWorkflowSession::Checked(const TMBXDevice* Device) const
{
    auto it = fRowStates.find(Device);
    return it != fRowStates.end() && it->second.Checked;
}

bool TWorkflowSession::Disabled(const TMBXDevice* Device) const
{
    auto it = fRowStates.find(Device);
    return it != fRowStates.end() && it->second.Disabled;
}

bool TWorkflowSession::SetChecked(const TMBXDevice* Device, bool Value)
{
    auto it = fRowStates.find(Device);
    if (it == fRowStates.end() || (Value && (it->second.Disabled || !ModuleRefusal(*Device).empty())))
        return false;
    if (it->second.Checked != Value) {
        it->second.Checked = Value;
        fUser.ModulesChanged();
    }
    return true;
}

int TWorkflowSession::CheckedCount() const
{
    int n = 0;
    for (const TMBXDevice* d : fModules.List())
        n += Checked(d) ? 1 : 0;
    return n;
}

void TWorkflowSession::CheckAllModules(bool Value)
{
    for (const TMBXDevice* d : fModules.List()) {
        TRowState& s = fRowStates[d];
        s.Checked = Value && !s.Disabled;
    }
    fUser.ModulesChanged();
}

bool TWorkflowSession::CheckedModuleHasNewNAD() const
{
    for (const TMBXDevice* d : fModules.List())
        if (Checked(d) && d->NewNAD() != 0)
            return true;
    return false;
}

void TWorkflowSession::ApplyChecks()
{
    for (const TMBXDevice* d : fModules.List()) {
        TRowState& s = fRowStates[d];
        if (!fMBXFirmware && !fMBXConfiguration)
            s = {true, false};
        if (fMBXFirmware)
            s = {int32_t(fMBXHeader.card_id) == d->CardID(), false};
        if (fMBXConfiguration)
            s = d->CanAcceptConfig() ? TRowState{true, false} : TRowState{false, true};
        if (!d->VersionSupported() || !ModuleRefusal(*d).empty())
            s = {false, true};
    }
}

void TWorkflowSession::UpdateModuleChecks()
{
    ApplyChecks();
    fUser.ModulesChanged();
}

bool TWorkflowSession::ClearModules()
{
    if (fBusy)
        return false;
    ClearModuleTable();
    return true;
}

TMBXDevice* TWorkflowSession::AddModule(int32_t NAD)
{
    if (fBusy || NAD < 0 || NAD > mbx::MaxNAD || fModules.FindByNAD(NAD) ||
        fModules.Count() >= mbx::MaxNADListEntries)
        return nullptr;
    auto* d = new TMBXDevice(NAD);
    fModules.Add(d);
    fRowStates[d] = {};
    UpdateModuleChecks();
    return d;
}

bool TWorkflowSession::MoveModule(int From, int To)
{
    TMBXDevice* d = fModules.Items(From);
    if (fBusy || !d || To < 0 || To >= fModules.Count() || Disabled(d))
        return false;
    fModuleSort.ClearColumn();
    fModules.Delete(From);
    fModules.Insert(To, d);
    fUser.ModulesChanged();
    return true;
}

int TWorkflowSession::CompareModules(const TMBXDevice& A, const TMBXDevice& B, int Column)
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

bool TWorkflowSession::SortModules(int Column, bool Ascending)
{
    if (fBusy)
        return false;
    fModules.Sort([&](const TMBXDevice* a, const TMBXDevice* b) {
        const int c = CompareModules(*a, *b, Column);
        return Ascending ? c : -c;
    });
    fUser.ModulesChanged();
    return true;
}

bool TWorkflowSession::SortModulesBy(int Column)
{
    if (fBusy || Column < mcNAD || Column > mcStatus)
        return false;
    return SortModules(Column, fModuleSort.SortBy(Column));
}

int TWorkflowSession::AutoFill(int32_t FirstNAD)
{
    if (fBusy || FirstNAD < 1)
        return 0;
    int n = 0;
    for (TMBXDevice* d : fModules.List())
        if (NewNADEditable(*d, Checked(d)))
            d->SetNewNAD(FirstNAD + n++);
    fUser.ModulesChanged();
    return n;
}

std::string TWorkflowSession::ModuleStatusText(const TMBXDevice& Device) const
{
    std::string text(MBXStatusTextOf(Device.Status()));
    const size_t at = text.find("%d");
    if (at == std::string::npos)
        return text;
    const auto own = fRowPercentages.find(&Device);
    const int32_t percentage = own != fRowPercentages.end() ? own->second : fProgressPercentage;
    text.replace(at, 2, std::to_string(percentage) + "%");
    return text;
}

