/*
 * Holds a front end's state between commands and runs each long operation through Guarded, which
 * refuses while busy, claims the target controller for named runs and turns a thrown exception
 * into cleanup plus an error message. The controller list, the chosen NAD and its IP feed both
 * Context(), which hands them to operations, and ClaimKorvo, which decides whether a run may talk
 * to its controller. Commands that change the module table or loaded files test fState.Busy first
 * and return false, 0 or null meanwhile.
 */
#include "session/WorkflowSession.h"

#include "session/ControllerClaims.h"
#include "session/SessionHistory.h"

#include <exception>

// Members are built in declaration order, and fHistory comes last, so the table, files and
// communicator it is given already exist.
TWorkflowSession::TWorkflowSession(IWorkflowUser& User)
    : fUser(User), fMBXComm(std::make_unique<TMBXCommunicator>()), fKorvoList(std::make_unique<TKorvoList>()),
      fFiles(User), fTable(User, fFiles),
      fHistory(std::make_unique<TSessionHistory>(fTable, fFiles, *fMBXComm, fChosenKorvo))
{
}

TWorkflowSession::~TWorkflowSession()
{
    // Members are destroyed in reverse declaration order, so fMBXComm outlives fHistory, fTable
    // and fFiles; its progress callback is cleared before any of them goes.
    fMBXComm->SetOnProgress(nullptr);
}

void TWorkflowSession::SetCommSettings(const TCommSettings& Value)
{
    fCommSettings = Value;
    fMBXComm->SetCommSettings(Value);
}

// ---- running an operation ----

template <class F> TRunResult TWorkflowSession::Guarded(F&& Body, const char* Run)
{
    // Tested before any claim is taken, so a refused run never holds a controller.
    if (fState.Busy)
        return TRunResult::rrRefused;
    // Given back when the run has ended, once the busy flag is down: a window told of it finds the
    // session idle.
    std::unique_ptr<TControllerClaim> claim;
    // A null Run, as in ScanKorvos, skips the claim; for a named run ClaimKorvo has already shown
    // the refusal.
    if (Run && !ClaimKorvo(Run, claim))
        return TRunResult::rrRefused;
    fState.Busy = true;
    TRunResult result = TRunResult::rrFailed;
    try {
        result = Body();
    } catch (const std::exception& e) {
        // Open history entries are ended with the exception text, then the progress hook, the
        // table's progress, the link, the cursor and the progress window are reset before the
        // error is shown.
        fHistory->EndAll(e.what());
        fMBXComm->SetOnProgress(nullptr);
        fTable.EndProgress();
        fMBXComm->Disconnect();
        fUser.WaitCursor(false);
        fUser.ProgressHide();
        fUser.ShowMessage(e.what(), TMessageKind::mkError);
        result = TRunResult::rrFailed;
    }
    // Both flags drop on every path that returns from here, so TransferRunning() reads false
    // afterwards.
    fState.Busy = false;
    fState.TransferRunning = false;
    return result;
}

TRunResult TWorkflowSession::Run(IOperation& Operation)
{
    return Guarded(
        [&] {
            TRunContext context = Context();
            return Operation.Run(context);
        },
        Operation.Name());
}

TRunContext TWorkflowSession::Context()
{
    // The negative test comes first, so the list is never searched for -1; a chosen NAD missing
    // from the list reaches operations as -1.
    const bool listed = fChosenKorvo >= 0 && fKorvoList->GetByNAD(fChosenKorvo);
    return TRunContext({*fMBXComm, fUser, fTable, fFiles, *fHistory, fState, fSend, fCommSettings,
                        listed ? fChosenKorvo : -1, fChosenKorvoIP});
}

// ---- one writer per controller ----

int32_t TWorkflowSession::RunKorvo() const
{
    // With nothing chosen this is the communicator's current NAD, which may be negative;
    // ClaimKorvo then claims nothing.
    return fChosenKorvo >= 0 ? fChosenKorvo : fMBXComm->OBusMBXTunneller().Comm().KorvoNAD();
}

std::string TWorkflowSession::KorvoInUse() const
{
    return ControllerInUse(RunKorvo(), this);
}

bool TWorkflowSession::HoldKorvo(const std::string& What)
{
    return fHeldKorvo || ClaimKorvo(What, fHeldKorvo);
}

std::string TWorkflowSession::FindKorvoIP(int32_t NAD)
{
    // Leaves the communicator pointed at NAD; Disconnect runs whether or not Connect succeeded.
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
    // The IP given with ChooseKorvo wins when this is the chosen controller, else the listed
    // controller's IP; FindKorvoIP goes to Take as a callback.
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
    if (fState.Busy)
        return 0;
    int found = 0;
    Guarded([&] {
        fTable.Clear();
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
            if (!ControllerNADOf(nads[i], nad))
                continue;
            // nads and ips are paired by position; a controller gets an IP only when ips has an
            // entry at the same index.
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
    if (fState.Busy)
        return false;
    fTable.Clear();
    SortKorvoList();
    return true;
}

void TWorkflowSession::SortKorvoList()
{
    // The three-way result is multiplied by sign, so a=3, b=5 yields -1 with sign 1 and 1 with
    // sign -1, reversing the order.
    const int sign = fKorvoSort.SortAgain(0) ? 1 : -1;
    fKorvoList->Sort([sign](const TKorvo* a, const TKorvo* b) {
        return sign * (a->NAD() < b->NAD() ? -1 : a->NAD() > b->NAD() ? 1 : 0);
    });
}

bool TWorkflowSession::ChooseKorvo(int32_t NAD, const std::string& IP)
{
    if (fState.Busy || NAD < 0)
        return false;
    // An empty IP leaves a listed controller's address as it was, while fChosenKorvoIP still takes
    // the empty value.
    if (!fKorvoList->GetByNAD(NAD))
        fKorvoList->AddNewKorvoByNAD(NAD);
    if (TKorvo* k = fKorvoList->GetByNAD(NAD); k && !IP.empty())
        k->SetIP(IP);
    fChosenKorvoIP = IP;
    // Compared with the communicator's current target, not the previous choice, so the table
    // empties only when the addressed controller changes.
    if (NAD != Comm().KorvoNAD())
        fTable.Clear();
    fChosenKorvo = NAD;
    return true;
}

// ---- module table and files ----

bool TWorkflowSession::ClearModules()
{
    if (fState.Busy)
        return false;
    fTable.Clear();
    return true;
}

TMBXDevice* TWorkflowSession::AddModule(int32_t NAD)
{
    return fState.Busy ? nullptr : fTable.AddModule(NAD);
}

bool TWorkflowSession::MoveModule(int From, int To)
{
    return !fState.Busy && fTable.MoveModule(From, To);
}

bool TWorkflowSession::SortModules(int Column, bool Ascending)
{
    if (fState.Busy)
        return false;
    fTable.Sort(Column, Ascending);
    return true;
}

bool TWorkflowSession::SortModulesBy(int Column)
{
    return !fState.Busy && fTable.SortBy(Column);
}

int TWorkflowSession::AutoFill(int32_t FirstNAD)
{
    return fState.Busy ? 0 : fTable.AutoFill(FirstNAD);
}

namespace {
// A change of the loaded files: refused while busy, the check rules applied after it.
template <class F> bool ChangeFiles(bool Busy, TModuleTable& Table, F&& Change)
{
    if (Busy)
        return false;
    // UpdateChecks runs whether or not Change succeeded.
    const bool done = Change();
    Table.UpdateChecks();
    return done;
}
} // namespace

bool TWorkflowSession::OpenFirmware(const std::string& FileName)
{
    return ChangeFiles(fState.Busy, fTable, [&] { return fFiles.OpenFirmware(FileName); });
}

bool TWorkflowSession::ClearFirmware()
{
    return ChangeFiles(fState.Busy, fTable, [&] {
        fFiles.ClearFirmware();
        return true;
    });
}

bool TWorkflowSession::OpenConfiguration(const std::string& FileName)
{
    return ChangeFiles(fState.Busy, fTable, [&] { return fFiles.OpenConfiguration(FileName); });
}

bool TWorkflowSession::ClearConfiguration()
{
    return ChangeFiles(fState.Busy, fTable, [&] {
        fFiles.ClearConfiguration();
        return true;
    });
}

// ---- service history ----

void TWorkflowSession::SetServiceRecorder(IServiceRecorder* Recorder)
{
    fHistory->SetRecorder(Recorder);
}

IServiceRecorder* TWorkflowSession::ServiceRecorder() const
{
    return fHistory->Recorder();
}
