#include "plant/PlantUpdate.h"

#include "platform/Platform.h"
#include "session/ControllerClaims.h"
#include "plant/PlantFinder.h"
#include "plant/PlantScan.h"
#include "plant/PlantSite.h"
#include "operations/Operations.h"
#include "operations/RunSteps.h"

#include <algorithm>
#include <map>

namespace {
const char* const LinkNotOpened = "The network link could not be opened.";

// Clears a flag on every way out.
struct TFlagGuard {
    bool& Flag;
    explicit TFlagGuard(bool& F) : Flag(F) { Flag = true; }
    ~TFlagGuard() { Flag = false; }
};
} // namespace

TPlantUpdate::TPlantUpdate(IWorkflowUser& User, TPlantSessionFactory MakeSession, const TCommSettings& Settings)
    : fUser(User), fMakeSession(std::move(MakeSession)), fCommSettings(Settings)
{
}

TPlantUpdate::~TPlantUpdate() = default;

TPlantUpdate::TSite* TPlantUpdate::SiteOf(const TPlantModule& Module)
{
    return fSites.at(size_t(Module.Controller)).get();
}

// A controller's own session, whose socket is opened here; false when it cannot be.
bool TPlantUpdate::AddSite(int32_t NAD, const std::string& IP)
{
    auto site = std::make_unique<TSite>();
    site->NAD = NAD;
    site->IP = IP;
    site->User = std::make_unique<TSiteUser>(fCancelRequested, site->Note);
    site->Session = fMakeSession(*site->User);
    site->Session->SetCommSettings(fCommSettings);
    const bool opened = site->Session->Comm().Open(site->Session->EthernetAdapterID());
    fSites.push_back(std::move(site));
    return opened;
}

// The named controllers, each once, in the order given.
bool TPlantUpdate::OpenSites(const std::vector<int32_t>& Controllers)
{
    fSites.clear();
    std::vector<int32_t> targets;
    for (int32_t nad : Controllers)
        if (std::find(targets.begin(), targets.end(), nad) == targets.end())
            targets.push_back(nad);
    for (int32_t nad : targets)
        if (!AddSite(nad, {}))
            return false;
    return true;
}

// The controllers the finder heard since it was last asked, each with its session and its claim,
// for the module scan to connect at once. A socket that cannot be opened or a controller in use
// stops the plan (Stop says which, the user told, the scan cancelled); false once the finder has
// ended.
bool TPlantUpdate::TakeFound(TPlantFinder& Finder, TClaims& Claims, std::vector<TPlantScanSite>& New,
                             TPlantOutcome& Stop)
{
    for (const auto& [nad, ip] : Finder.TakeNew()) {
        if (Stop != TPlantOutcome::poDone)
            break;
        TClaims claim;
        if (!AddSite(nad, ip)) {
            fUser.ShowMessage(LinkNotOpened, TMessageKind::mkError);
            Stop = TPlantOutcome::poRefused;
        } else if (!ClaimSites({fSites.size() - 1}, claim)) {
            Stop = TPlantOutcome::poRefused;
        } else {
            Claims.push_back(std::move(claim.front()));
            New.push_back({fSites.back()->Session.get(), nad, ip});
        }
    }
    if (Stop != TPlantOutcome::poDone) {
        Finder.Stop();
        fCancelRequested = true;
    }
    return !Finder.Ended() && Stop == TPlantOutcome::poDone;
}

TPlantOutcome TPlantUpdate::Plan(const std::string& FirmwareDir, const std::vector<int32_t>& Controllers,
                                 const TPlanOptions& Options)
{
    if (fBusy)
        return TPlantOutcome::poRefused;
    TFlagGuard busy(fBusy);
    fPlanned = false;
    fCancelRequested = false;
    fPlan = TPlantPlan();
    fSites.clear();
    fLibrary = TFirmwareLibrary::Load(FirmwareDir);
    if (!fLibrary.Usable())
        return TPlantOutcome::poNoImage;
    // With no controller named, the controller scan runs beside the module scan: each controller's
    // module scan begins as soon as it has answered.
    std::unique_ptr<TPlantFinder> finder;
    if (Controllers.empty())
        finder = std::make_unique<TPlantFinder>(fMakeSession, fCommSettings);
    if (!OpenSites(Controllers)) {
        fUser.ShowMessage(LinkNotOpened, TMessageKind::mkError);
        return TPlantOutcome::poRefused;
    }
    std::vector<size_t> all(fSites.size());
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    TClaims claims;
    if (!ClaimSites(all, claims))
        return TPlantOutcome::poRefused;
    std::vector<TPlantScanSite> scanSites;
    for (const auto& s : fSites)
        scanSites.push_back({s->Session.get(), s->NAD, s->IP});
    TPlantOutcome stop = TPlantOutcome::poDone;
    TPlantSiteSource more;
    if (finder)
        more = [&](std::vector<TPlantScanSite>& New) { return TakeFound(*finder, claims, New, stop); };
    TPlantScan scan(std::move(scanSites), fUser, fCancelRequested, more);
    const bool scanned = scan.Run();
    finder.reset();
    fUser.ProgressHide();
    TakeScanResults(scan.Sites(), Controllers.empty());
    if (stop != TPlantOutcome::poDone)
        return stop;
    if (!scanned)
        return TPlantOutcome::poCancelled;
    if (fSites.empty())
        return TPlantOutcome::poNoController;
    BuildPlan(Options);
    fPlanned = true;
    return fPlan.AnsweredControllers() == 0 ? TPlantOutcome::poNoController : TPlantOutcome::poDone;
}

// What the scan found per controller; controllers a controller scan found are listed ascending by
// NAD, named ones in the order given.
void TPlantUpdate::TakeScanResults(const std::vector<TPlantScanSite>& Scanned, bool ByNAD)
{
    for (size_t i = 0; i < fSites.size() && i < Scanned.size(); ++i) {
        const TPlantScanSite& r = Scanned[i];
        fSites[i]->IP = r.IP;
        fSites[i]->Answered = r.Answered;
        fSites[i]->ScanComplete = r.ScanComplete;
        fSites[i]->ExchangeMs = r.ExchangeMs;
    }
    if (ByNAD)
        std::stable_sort(fSites.begin(), fSites.end(), [](const auto& a, const auto& b) { return a->NAD < b->NAD; });
}

void TPlantUpdate::BuildPlan(const TPlanOptions& Options)
{
    int bitRate = DefaultBusBitRate;
    for (size_t c = 0; c < fSites.size(); ++c) {
        TSite& s = *fSites[c];
        TPlantController ctl;
        ctl.NAD = s.NAD;
        ctl.IP = s.IP;
        ctl.Answered = s.Answered;
        ctl.ScanComplete = s.ScanComplete;
        ctl.ExchangeMs = s.ExchangeMs;
        bitRate = s.Session->BusBitRate();
        ctl.Parallel = std::clamp(Options.Parallel, 1, MaxParallelSends(bitRate));
        ctl.Note = s.Answered ? (s.ScanComplete ? s.Note : "module scan incomplete") : "no answer";
        fPlan.Controllers.push_back(ctl);
        if (!s.Answered)
            continue;
        for (TMBXDevice* d : s.Session->Modules().List()) {
            TPlantModule m;
            m.Controller = int(c);
            m.ControllerNAD = ctl.NAD;
            m.ControllerIP = ctl.IP;
            m.NAD = d->NAD();
            m.CardID = d->CardID();
            m.CardName = CardIdToName(d->CardID());
            m.Serial = d->Serial();
            m.VersionBefore = d->Version();
            m.Device = d;
            m.Action = DecideAction(FactsOf(*d), fLibrary, Options, &m.Image, &m.Note);
            if (const TFirmwareFile* target = fLibrary.TargetFor(d->CardID()))
                m.VersionFolder = target->Version.Text();
            m.Blocks = m.Image ? m.Image->Blocks() : 0;
            // A shared NAD's serial and version belong to one of several modules: not shown.
            if (m.Action == TPlantAction::paSkipDuplicate) {
                m.Serial = 0;
                m.VersionBefore.clear();
            }
            fPlan.Modules.push_back(m);
        }
    }
    EstimatePlan(fPlan, bitRate);
}

std::string TPlantUpdate::PlanInUse(const std::vector<int32_t>& Controllers) const
{
    return ControllersInUse(Controllers, this);
}

std::vector<int32_t> TPlantUpdate::RunControllers() const
{
    std::vector<int32_t> nads;
    for (const TPlantModule& m : fPlan.Modules)
        if (PlantActionWrites(m.Action) && std::find(nads.begin(), nads.end(), m.ControllerNAD) == nads.end())
            nads.push_back(m.ControllerNAD);
    return nads;
}

std::string TPlantUpdate::RunInUse() const
{
    const std::vector<int32_t> nads = RunControllers();
    return !fPlanned || nads.empty() ? std::string() : ControllersInUse(nads, this);
}

bool TPlantUpdate::ClaimSites(const std::vector<size_t>& Sites, std::vector<std::unique_ptr<TControllerClaim>>& Claims)
{
    fRefusal.clear();
    for (size_t i : Sites) {
        TSite& s = *fSites[i];
        auto claim = TControllerClaim::Take(s.NAD, s.IP, "the plant update", this, fRefusal,
                                            [&s] { return s.Session->FindKorvoIP(s.NAD); });
        if (!claim) {
            Claims.clear();
            fUser.ShowMessage(fRefusal, TMessageKind::mkError);
            return false;
        }
        Claims.push_back(std::move(claim));
    }
    return true;
}

TPlantModuleRecord TPlantUpdate::RecordOf(const TPlantModule& m) const
{
    TPlantModuleRecord r;
    r.ControllerNAD = m.ControllerNAD;
    r.ControllerIP = m.ControllerIP;
    r.ModuleNAD = m.NAD;
    r.Serial = m.Serial;
    r.CardID = m.CardID;
    r.CardName = m.CardName;
    r.Action = PlantActionText(m.Action);
    r.VersionBefore = m.VersionBefore;
    r.VersionAfter = m.VersionAfter;
    if (m.Image) {
        r.FileName = m.Image->FileName;
        r.FileSize = m.Image->Image->Size(); // the bytes hashed and written, as a send records them
        r.Sha256 = m.Image->Sha256;
    }
    const bool ended = m.Result == TPlantResult::prOk || m.Result == TPlantResult::prFailed ||
                       m.Result == TPlantResult::prCancelled;
    r.Result = ended ? PlantResultText(m.Result) : std::string();
    r.Reason = m.Reason;
    r.Blocks = m.Blocks;
    r.BlocksWritten = m.BlocksWritten;
    r.BlocksSkipped = m.BlocksSkipped;
    r.Retries = m.Retries;
    r.Seconds = m.Seconds;
    return r;
}

double TPlantUpdate::SecondsLeft() const
{
    const double planned = PlannedSecondsLeft();
    // Blocks done of those still to be written: a module that failed or will not start leaves both.
    double done = 0;
    double total = 0;
    for (const TPlantModule& m : fPlan.Modules) {
        if (m.Result == TPlantResult::prOk || m.Result == TPlantResult::prRunning || m.Result == TPlantResult::prPending)
            total += m.Blocks;
        if (m.Result == TPlantResult::prOk || m.Result == TPlantResult::prRunning)
            done += m.Result == TPlantResult::prOk ? m.Blocks : m.Blocks * m.Percent / 100.0;
    }
    if (!fBusy || done <= 0 || total <= 0)
        return planned;
    // The pace so far, carried on. The boot loader entries come before any block moves, so early on
    // that says little and the plan weighs most; the further the run, the more it counts.
    const double fraction = done / total;
    const double elapsed = double(platform::TickCount() - fRunStarted) / 1000.0;
    const double measured = elapsed * (1 - fraction) / fraction;
    return fraction * measured + (1 - fraction) * planned;
}

double TPlantUpdate::PlannedSecondsLeft() const
{
    double longest = 0;
    for (size_t c = 0; c < fPlan.Controllers.size(); ++c) {
        const TPlantController& ctl = fPlan.Controllers[c];
        double work = 0;
        double running = 0;
        for (const TPlantModule& m : fPlan.Modules) {
            if (m.Controller != int(c))
                continue;
            const double whole = EstimateModuleSeconds(m.Blocks, ctl.ExchangeMs, DefaultBusBitRate);
            if (m.Result == TPlantResult::prPending)
                work += whole;
            // A running module has the estimate less its time so far, but at least its blocks
            // still to write (its boot loader entry comes before its bar moves).
            const double blocksLeft = (whole - EstimateModuleSeconds(0, ctl.ExchangeMs, DefaultBusBitRate)) *
                                      (100 - m.Percent) / 100.0;
            if (m.Result == TPlantResult::prRunning)
                running = std::max(running, std::max(whole - m.Seconds, blocksLeft));
        }
        longest = std::max(longest, running + work / std::max(1, ctl.Parallel));
    }
    return longest;
}

std::unique_ptr<TWorkflowSession> MakeSessionLike(TWorkflowSession& Model, IWorkflowUser& User)
{
    auto s = std::make_unique<TWorkflowSession>(User);
    s->SetEthernetAdapterID(Model.EthernetAdapterID());
    if (s->Comm().DirectConnection() != Model.Comm().DirectConnection())
        s->Comm().SetDirectConnection(Model.Comm().DirectConnection());
    s->Comm().SetPasswordCRC(Model.Comm().PasswordCRC());
    s->Comm().SetLogToFile(Model.Comm().LogToFile());
    s->MBXComm().OBusMBXTunneller().SetLogToFile(Model.MBXComm().OBusMBXTunneller().LogToFile());
    s->MBXComm().SetFastBlockTransfer(Model.MBXComm().FastBlockTransfer());
    s->SetBusBitRate(Model.BusBitRate());
    s->SetParallelSends(Model.ParallelSends());
    s->SetCommSettings(Model.CommSettings());
    return s;
}
