// The only way the session and its operations reach their user, and how a command ended. The main
// window, korvombx and the plant update's quiet sessions implement it.
#pragma once

#include <cstdint>
#include <string>

class TMBXCommunicator;
class TMBXDevice;

// How a message for the user is meant: a plain information box or the application's error box.
enum class TMessageKind : uint8_t { mkInformation, mkError };

// All calls come on the thread that runs the operation.
class IWorkflowUser {
public:
    virtual ~IWorkflowUser() = default;
    // A long operation starts or moves to its next step: the progress window's title and text.
    // CancelVisible: the user may cancel this step. Marquee: its length is not known beforehand.
    // A cancel that the user asked for while the progress was already shown stays pending across a
    // new ProgressShow: the next Progress call reports it, so that a click between two steps is never
    // lost. Only the first show after ProgressHide starts without a pending cancel.
    virtual void ProgressShow(const std::string& Title, const std::string& Text, bool CancelVisible,
                              bool Marquee) = 0;
    // Progress of the running step (Max 0 means done). Set Cancel to true to ask the step to stop;
    // leave it untouched otherwise. The user side lets its event loop run here.
    virtual void Progress(uint32_t Pos, uint32_t Max, bool& Cancel) = 0;
    // The long operation has ended (also after a failure or cancel).
    virtual void ProgressHide() = 0;
    // One module's status or its transfer percentage changed (text: TWorkflowSession::ModuleStatusText).
    virtual void RowStatusChanged(const TMBXDevice& Device) = 0;
    // The module table was rebuilt, emptied, reordered or its check states changed. Called at once,
    // before the event loop runs again: references to records that are no longer in Modules() are void.
    virtual void ModulesChanged() = 0;
    // A risk warning; true only when the user confirmed the risk.
    virtual bool ConfirmWarning(const std::string& Text) = 0;
    // A message for the user (a message box in the window, a line on the terminal).
    virtual void ShowMessage(const std::string& Text, TMessageKind Kind) = 0;
    // The module scan's listening time: Comm is connected and collects announcements while the event
    // loop runs. Returns true once TotalWaitMs have passed since Comm's connection started, false when
    // the user cancelled. The window shows its modal scan dialog here; this default reports the
    // time through ProgressShow / Progress / ProgressHide.
    virtual bool DetectionWait(TMBXCommunicator& Comm, int32_t TotalWaitMs);
    // The hourglass cursor while a step holds the user's attention (On) and back (Off); calls nest.
    virtual void WaitCursor(bool On) { (void)On; }
};

// How a command ended.
enum class TRunResult : uint8_t {
    rrDone = 0,      // ran to its end; every module it worked on ended well
    rrFailed = 1,    // ran; some module failed (status error / no firmware), or the link failed
    rrCancelled = 2, // the user cancelled (a transfer, a wait or a risk warning)
    rrRefused = 3,   // did not start: busy, nothing chosen, NAD conflict, no controller, ...
};

