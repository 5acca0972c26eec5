/*
 * Keeps the session state that runs share and the steps that start them. It formats module names
 * and progress texts and records each device's failure text together with the NAD the device had
 * at that moment. BeginRun and ReachRow track which rows a run reached, and CommProgress passes
 * transfer progress on to the user interface. Before a run or a bus measurement, the session
 * resolves which controller it targets and takes a TControllerClaim on it; if the claim is
 * refused, the reason is shown. Scanning controllers parses the announced numbers into the Korvo
 * list and sorts it by NAD.
 */
#include "workflows/WorkflowsInternal.h"

#include "workflows/HistoryRun.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

using namespace wfdetail;

std::string wfdetail::ModuleName(const TMBXDevice& Device)
{
    return "module NAD " + std::to_string(Device.NAD());
}

// For What "Sending firmware", Count 2 and CheckedRows 5 this gives "Sending firmware (module 2 of
// 5)...".
std::string wfdetail::ModuleText(const char* What, int Count, int CheckedRows)
{
    return std::string(What) + " (module " + std::to_string(Count) + " of " + std::to_string(CheckedRows) + ")...";
}

// The extension includes its dot, so "Fw.HEX" gives ".hex" and a name without an extension gives
// an empty string.
std::string wfdetail::LowerExtension(const std::string& FileName)
{
    std::string ext = std::filesystem::path(FileName).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

void wfdetail::AddFailure(std::string& Failed, const std::string& Text)
{
    // Failures are joined with "; " in the order they are added: adding "a" to "" gives "a", and
    // then adding "b" gives "a; b".
    Failed += (Failed.empty() ? "" : "; ") + Text;
}

// ---- session ----

TWorkflowSession::TWorkflowSession(IWorkflowUser& User)
    : fUser(User), fMBXComm(std::make_unique<TMBXCommunicator>()), fKorvoList(std::make_unique<TKorvoList>()),
      fHistory(std::make_unique<TSessionHistory>(*this))
{
}

TWorkflowSession::~TWorkflowSession()
{
    // The progress callback captures this session, so it is detached before the communicator
    // member is destroyed.
    fMBXComm->SetOnProgress(nullptr);
}

void TWorkflowSession::SetCommSettings(const TCommSettings& Value)
{
    fCommSettings = Value;
    fMBXComm->SetCommSettings(Value);
}


bool TWorkflowSession::Contains(const TMBXDevice* Device) const
{
    return Device && fModules.IndexOf(Device) >= 0;
}

void TWorkflowSession::SetModuleStatus(TMBXDevice* Device, TMBXStatus Status)
{
    if (!Device)
        return;
    Device->SetStatus(Status);
    fUser.RowStatusChanged(*Device);
}

void TWorkflowSession::SetDetail(const TMBXDevice* Device, const std::string& Text)
{
    // The NAD is stored beside the text, so StatusDetail still names the NAD the module had when
    // the text was set. A later call for the same device replaces the entry.
    if (Device)
        fDetails[Device] = {Device->NAD(), Text};
}

std::string TWorkflowSession::StatusDetail(const TMBXDevice* Device) const
{
    auto it = fDetails.find(Device);
    // An empty string means the device has no entry. Otherwise the stored NAD is used as the
    // prefix.
    return it == fDetails.end() ? std::string() : "module NAD " + std::to_string(it->second.NAD) + ": " + it->second.Text;
}

std::string TWorkflowSession::StatusReason(const TMBXDevice* Device) const
{
    auto it = fDetails.find(Device);
    return it == fDetails.end() ? std::string() : it->second.Text;
}

void TWorkflowSession::ClearModuleTable()
{
    // fProgressDevice is cleared so that a late progress callback cannot redraw a row the table no
    // longer holds.
    fModuleSort.ClearColumn();
    fProgressDevice = nullptr;
    fModules.Clear();
    fRowStates.clear();
    fDetails.clear();
    fRunReport = {};
    fUser.ModulesChanged();
}

void TWorkflowSession::BeginRun(TRunKind Kind, const std::vector<TMBXDevice*>& Rows, const std::string& Folder)
{
    // Every row of the run starts as "not reached" until ReachRow clears it. Rows the run never
    // gets to keep that text.
    fTransferRunning = true;
    ++fRunsBegun;
    fRunReport = {Kind, {Rows.begin(), Rows.end()}, {}, {}, Folder, {}};
    for (TMBXDevice* d : Rows) {
        SetDetail(d, wftext::NotReached);
        fUser.RowStatusChanged(*d);
    }
}

void TWorkflowSession::ReachRow(TMBXDevice* Device)
{
    // Erasing the detail removes the "not reached" text set by BeginRun.
    fRunReport.Reached.insert(Device);
    fDetails.erase(Device);
    SetModuleStatus(Device, TMBXStatus::isEmpty);
}

std::vector<TMBXDevice*> TWorkflowSession::CheckedModules() const
{
    std::vector<TMBXDevice*> rows;
    for (TMBXDevice* d : fModules.List())
        if (Checked(d))
            rows.push_back(d);
    return rows;
}

std::vector<TMBXDevice*> TWorkflowSession::SendTargets(const std::vector<TSendRow>& Rows, bool Fw, bool Cfg,
                                                       bool SendNewNAD) const
{
    std::vector<TMBXDevice*> targets;
    // When firmware or configuration is sent, every row is a target. Otherwise only rows with a
    // nonzero new NAD are targets, and only when new NADs are sent.
    for (const TSendRow& r : Rows)
        if (Fw || Cfg || (SendNewNAD && r.NewNAD != 0))
            targets.push_back(r.Device);
    return targets;
}

bool TWorkflowSession::RefusedRows(const std::vector<TMBXDevice*>& Rows)
{
    // The check stops at the first refused row and shows a single message for it. An empty list
    // returns false.
    for (const TMBXDevice* d : Rows) {
        const std::string why = ModuleRefusal(*d);
        if (!why.empty()) {
            fUser.ShowMessage("Module NAD " + std::to_string(d->NAD()) + ": " + why + ". Nothing was done.",
                              TMessageKind::mkError);
            return true;
        }
    }
    return false;
}

void TWorkflowSession::StartTransfer(TMBXDevice* Device)
{
    fProgressPercentage = 0;
    fProgressDevice = Device;
    fMBXComm->SetOnProgress([this](uint32_t p, uint32_t m, bool& c) { CommProgress(p, m, c); });
}

void TWorkflowSession::EndTransfer()
{
    fMBXComm->SetOnProgress(nullptr);
    fProgressDevice = nullptr;
}

void TWorkflowSession::CommProgress(uint32_t Progress, uint32_t ProgressMax, bool& Cancel)
{
    fUser.Progress(Progress, ProgressMax, Cancel);
    // The percentage is rounded half to even; for example, 1 of 3 gives 33. A maximum of 0 counts
    // as 100. The row is redrawn only when the whole percentage changes.
    const int32_t percentage =
        ProgressMax > 0 ? int32_t(platform::ScaleRoundHalfEven(Progress, ProgressMax, 100)) : 100;
    if (percentage != fProgressPercentage) {
        fProgressPercentage = percentage;
        if (fProgressDevice)
            fUser.RowStatusChanged(*fProgressDevice);
    }
}

bool TWorkflowSession::Pause(int Ms)
{
    const int64_t start = platform::TickCount();
    int64_t reported = -ProgressEveryMs;
    for (;;) {
        const int64_t elapsed = platform::TickCount() - start;
        if (elapsed >= Ms)
            return true;
        if (elapsed - reported >= ProgressEveryMs) {
            reported = elapsed;
            bool cancel = false;
            fUser.Progress(uint32_t(elapsed), uint32_t(Ms), cancel);
            if (cancel)
                return false;
        }
        platform::SleepMs(1);
        platform::ProcessMessages();
    }
}

bool TWorkflowSession::ConnectTo(int32_t NAD)
{
    fMBXComm->SetNAD(NAD);
    fMBXComm->Disconnect();
    if (fMBXComm->Connect())
        return true;
    fMBXComm->Disconnect();
    return false;
}

// ---- one writer per controller ----

int32_t TWorkflowSession::RunKorvo() const
{
    // A chosen controller takes precedence. Otherwise the NAD the tunnel is set to is used, and a
    // negative value means no controller.
    return fChosenKorvo >= 0 ? fChosenKorvo : fMBXComm->OBusMBXTunneller().Comm().KorvoNAD();
}

std::string TWorkflowSession::KorvoInUse() const
{
    return ControllerInUse(RunKorvo(), this);
}

bool TWorkflowSession::HoldKorvo(const std::string& What)
{
    // Once fHeldKorvo holds a claim, later calls return true without claiming again.
    return fHeldKorvo || ClaimKorvo(What, fHeldKorvo);
}

std::string TWorkflowSession::FindKorvoIP(int32_t NAD)
{
    Comm().SetKorvoNAD(NAD);
    const std::string found = Comm().Connect() ? Comm().KorvoIP() : std::string();
    Comm().Disconnect();
    return found;
}

bool TWorkflowSession::ClaimKorvo(const std::string& Run, std::unique_ptr<TControllerClaim>& Claim)
{
    const int32_t nad = RunKorvo();
    if (nad < 0)
        return true; // no controller: the run refuses on its own
    // The chosen IP is used only when it belongs to this NAD. If it is empty, the IP stored in the
    // Korvo list for that NAD is used.
    std::string ip = nad == fChosenKorvo ? fChosenKorvoIP : std::string();
    if (const TKorvo* k = fKorvoList->GetByNAD(nad); ip.empty() && k)
        ip = k->IP();
    std::string refusal;
    Claim = TControllerClaim::Take(nad, ip, Run, this, refusal, [this, nad] { return FindKorvoIP(nad); });
    if (Claim)
        return true;
    fUser.ShowMessage(refusal, TMessageKind::mkError);
    return false;
}

// ---- controllers ----

int TWorkflowSession::ScanKorvos()
{
    if (fBusy)
        return 0;
    int found = 0;
    Guarded([&] {
        ClearModuleTable();
        fKorvoList->Clear();
        fChosenKorvo = -1;
        fUser.ProgressShow("Scanning", "Scanning Korvo controllers...", false, false);
        std::vector<std::string> nads, ips;
        Comm().Open(fEthernetAdapterID);
        Comm().SetOnProgress([this](uint32_t p, uint32_t m, bool& c) { fUser.Progress(p, m, c); });
        Comm().DetectKorvos(&nads, &ips, fCommSettings.TimeoutKorvoScan);
        Comm().SetOnProgress(nullptr);
        fUser.ProgressHide();
        Comm().Close();
        for (size_t i = 0; i < nads.size(); ++i) {
            // A controller answer always carries a number; anything else is not a controller.
            int32_t nad = 0;
            try {
                size_t used = 0;
                // The whole string must be a number that fits in int32: "12x" stops after 2 of 3
                // characters and is skipped, and "abc" throws and is skipped.
                const long long v = std::stoll(nads[i], &used);
                if (used != nads[i].size() || v < INT32_MIN || v > INT32_MAX)
                    continue;
                nad = int32_t(v);
            } catch (const std::exception&) {
                continue;
            }
            TKorvo* k = fKorvoList->GetItem(fKorvoList->AddNewKorvoByNAD(nad));
            if (k && i < ips.size())
                k->SetIP(ips[i]);
        }
        fKorvoSort.ClearColumn();
        fKorvoSort.SetAscending(true);
        SortKorvoList();
        found = fKorvoList->Count();
        return TRunResult::rrDone;
    });
    return found;
}

bool TWorkflowSession::SortKorvos()
{
    if (fBusy)
        return false;
    ClearModuleTable();
    SortKorvoList();
    return true;
}

void TWorkflowSession::SortKorvoList()
{
    // The comparator's result is negated when SortAgain(0) returns false, which reverses the
    // order.
    const int sign = fKorvoSort.SortAgain(0) ? 1 : -1;
    fKorvoList->Sort([sign](const TKorvo* a, const TKorvo* b) {
        return sign * (a->NAD() < b->NAD() ? -1 : a->NAD() > b->NAD() ? 1 : 0);
    });
}

bool TWorkflowSession::ChooseKorvo(int32_t NAD, const std::string& IP)
{
    if (fBusy || NAD < 0)
        return false;
    // An unknown NAD is added to the list. An empty IP leaves the listed IP as it is but still
    // clears fChosenKorvoIP. The module table is cleared only when the controller changes.
    if (!fKorvoList->GetByNAD(NAD))
        fKorvoList->AddNewKorvoByNAD(NAD);
    if (TKorvo* k = fKorvoList->GetByNAD(NAD); k && !IP.empty())
        k->SetIP(IP);
    fChosenKorvoIP = IP;
    if (NAD != Comm().KorvoNAD())
        ClearModuleTable();
    fChosenKorvo = NAD;
    return true;
}

// ---- module table ----
// ---- bus quality ----

std::unique_ptr<TBusQualityMeter> TWorkflowSession::StartBusTest()
{
    if (fBusy)
        return nullptr;
    std::unique_ptr<TControllerClaim> claim;
    if (!ClaimKorvo("the bus quality measurement", claim))
        return nullptr;
    fMBXComm->Disconnect();
    std::vector<const TMBXDevice*> modules;
    for (const TMBXDevice* d : fModules.List())
        if (Checked(d))
            modules.push_back(d);
    auto meter = std::make_unique<TBusQualityMeter>(Comm());
    // The claim moves into the meter, so the controller stays claimed for as long as the meter
    // keeps it.
    meter->HoldClaim(std::move(claim));
    meter->Start(modules);
    return meter;
}
