// What the workflow files share among themselves: pacing constants, texts that name a module or a
// step, and the busy guard every long command runs under.
#pragma once

#include "session/ControllerClaims.h"
#include "session/SessionHistory.h"
#include "session/WorkflowSession.h"

#include <exception>
#include <string>

namespace wfdetail {

inline constexpr int CardInfoAttempts = 5;
inline constexpr int BootSettleMs = 200;   // after StartBoot, before the first transfer
inline constexpr int SplitPauseMs = 500;
inline constexpr int SplitSettleMs = 5000; // modules choose their new NADs meanwhile
inline constexpr int ProgressEveryMs = 50; // how often a wait reports progress
// A module still announcing its boot loader this long after ExitBoot did not hear it.
inline constexpr int ExitBootRepeatMs = 1000;

// "module NAD 5"
std::string ModuleName(const TMBXDevice& Device);
// "Sending firmware (module 2 of 3)..."
std::string ModuleText(const char* What, int Count, int CheckedRows);
// Lower-case extension with its dot (".hex").
std::string LowerExtension(const std::string& FileName);
// Appends Text to Failed, "; " between two stages.
void AddFailure(std::string& Failed, const std::string& Text);

} // namespace wfdetail

// Runs Body as the one long operation of the session: refused while another runs, and for a named
// Run while its controller is in use; an exception ends the transfer, disconnects, hides the
// progress and is shown to the user as an error.
template <class F> TRunResult TWorkflowSession::Guarded(F&& Body, const char* Run)
{
    if (fBusy)
        return TRunResult::rrRefused;
    // Given back when the run has ended, once the busy flag is down: a window told of it finds the
    // session idle.
    std::unique_ptr<TControllerClaim> claim;
    if (Run && !ClaimKorvo(Run, claim))
        return TRunResult::rrRefused;
    fBusy = true;
    TRunResult result = TRunResult::rrFailed;
    try {
        result = Body();
    } catch (const std::exception& e) {
        fHistory->EndAll(e.what());
        EndTransfer();
        fMBXComm->Disconnect();
        fUser.WaitCursor(false);
        fUser.ProgressHide();
        fUser.ShowMessage(e.what(), TMessageKind::mkError);
        result = TRunResult::rrFailed;
    }
    fBusy = false;
    fTransferRunning = false;
    return result;
}
