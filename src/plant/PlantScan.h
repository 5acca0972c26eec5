// The module scan of many controllers at once (used by the plant update's plan).
#pragma once

#include "operations/Operations.h"
#include "session/WorkflowSession.h"

#include <string>
#include <vector>

struct TPlantScanSite {
    TWorkflowSession* Session = nullptr;
    int32_t NAD = 0;
    std::string IP;           // known before (controller scan), then as it answered
    bool Answered = false;
    bool ScanComplete = false;
    double ExchangeMs = 0;    // one exchange on the open tunnel (the median while listening)
};

class TPlantScan {
public:
    TPlantScan(std::vector<TPlantScanSite> Sites, IWorkflowUser& User, const bool& Cancel);
    // Connects to every controller, listens to all module buses at once, then reads every module's
    // card information, all controllers side by side. Each session's table holds its modules
    // afterwards, ascending by NAD. False when cancelled.
    bool Run();
    const std::vector<TPlantScanSite>& Sites() const { return fSites; }

private:
    bool Connect();
    bool Listen();
    bool ReadCards();
    void DisconnectAll();
    bool Cancelled(uint32_t Pos, uint32_t Max);

    std::vector<TPlantScanSite> fSites;
    IWorkflowUser& fUser;
    const bool& fCancel;
    bool fUserCancelled = false;
    int64_t fLastReport = -1000000;
};
