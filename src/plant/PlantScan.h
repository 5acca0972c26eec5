// The module scan of many controllers at once (used by the plant update's plan).
#pragma once

#include "operations/Operations.h"
#include "session/WorkflowSession.h"

#include <functional>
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

// Controllers that turn up while the scan listens (a controller scan under way): appends them to
// New; false once none will come any more.
using TPlantSiteSource = std::function<bool(std::vector<TPlantScanSite>& New)>;

class TPlantScan {
public:
    // Sites: the controllers known from the start; More, when given, adds others while the scan
    // listens, each connected and listening from the moment it is added.
    TPlantScan(std::vector<TPlantScanSite> Sites, IWorkflowUser& User, const bool& Cancel, TPlantSiteSource More = {});
    // Connects to every controller, listens to all module buses at once, then reads every module's
    // card information, all controllers side by side. Each session's table holds its modules
    // afterwards, ascending by NAD. Sites() holds the controllers known from the start, then those
    // added, in that order. False when cancelled.
    bool Run();
    const std::vector<TPlantScanSite>& Sites() const { return fSites; }

private:
    bool Connect();
    void ConnectSite(TPlantScanSite& Site);
    bool TakeMore(std::vector<bool>& Listening);
    bool Listen();
    bool ReadCards();
    void DisconnectAll();
    bool Cancelled(uint32_t Pos, uint32_t Max);

    std::vector<TPlantScanSite> fSites;
    IWorkflowUser& fUser;
    const bool& fCancel;
    TPlantSiteSource fMore;
    bool fUserCancelled = false;
    int64_t fLastReport = -1000000;
};
