// What the plant update keeps per controller: its own session (module communicator, controller
// communicator, socket), the session's user that answers for the plant, and, while the plant is
// written, that controller's send run. Internal to PlantUpdate*.cpp.
#pragma once

#include "plant/PlantUpdate.h"
#include "operations/SendRun.h"
#include "session/WorkflowSession.h"

#include <memory>
#include <string>

// The session's user: no windows, no questions. It passes the plant's cancel on to the session's
// run and keeps what the session wanted to say about its controller.
class TPlantUpdate::TSiteUser : public IWorkflowUser {
public:
    TSiteUser(const bool& Cancel, std::string& Note) : fCancel(Cancel), fNote(Note) {}
    void ProgressShow(const std::string&, const std::string&, bool, bool) override {}
    void Progress(uint32_t, uint32_t, bool& Cancel) override { Cancel = Cancel || fCancel; }
    void ProgressHide() override {}
    void RowStatusChanged(const TMBXDevice&) override {}
    void ModulesChanged() override {}
    // An image is chosen by card, so the card id warning cannot come; any other warning is declined.
    bool ConfirmWarning(const std::string&) override { return false; }
    void ShowMessage(const std::string& Text, TMessageKind) override
    {
        if (fNote.find(Text) == std::string::npos)
            fNote += (fNote.empty() ? "" : "; ") + Text;
    }

private:
    const bool& fCancel;
    std::string& fNote;
};

struct TPlantUpdate::TSite {
    int32_t NAD = 0;
    std::string IP;
    std::string Note;
    bool Answered = false;
    bool ScanComplete = false;
    double ExchangeMs = 0;
    std::unique_ptr<TSiteUser> User;
    std::unique_ptr<TWorkflowSession> Session;
    std::unique_ptr<TSendRun> Run;
};
