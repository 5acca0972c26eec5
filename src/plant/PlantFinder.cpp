/*
 * Runs the session's controller scan on a thread the constructor starts, while the caller polls
 * TakeNew for the controllers that answered so far, each NAD handed out once. Stopping goes
 * through the quiet user: once fStop is set, its Progress reports cancel to the scan's wait. The
 * destructor sets fStop and joins.
 */
#include "plant/PlantFinder.h"

#include "session/WorkflowSession.h"

// No windows and no questions; the plant's stop reaches the scan's wait through its progress.
class TPlantFinder::TUser : public IWorkflowUser {
public:
    explicit TUser(const std::atomic<bool>& Stop) : fStop(Stop) {}
    void ProgressShow(const std::string&, const std::string&, bool, bool) override {}
    // Only ORs fStop into Cancel, so a cancel the scan already set is never cleared.
    void Progress(uint32_t, uint32_t, bool& Cancel) override { Cancel = Cancel || fStop; }
    void ProgressHide() override {}
    void RowStatusChanged(const TMBXDevice&) override {}
    void ModulesChanged() override {}
    bool ConfirmWarning(const std::string&) override { return false; }
    void ShowMessage(const std::string&, TMessageKind) override {}

private:
    const std::atomic<bool>& fStop;
};

TPlantFinder::TPlantFinder(const TPlantSessionFactory& MakeSession, const TCommSettings& Settings)
    : fUser(std::make_unique<TUser>(fStop)), fSession(MakeSession(*fUser))
{
    fSession->SetCommSettings(Settings);
    // The thread starts last, once the settings are in place, so the scan runs with them.
    fThread = std::thread([this] {
        fSession->ScanKorvos();
        fScanned = true;
    });
}

TPlantFinder::~TPlantFinder()
{
    fStop = true;
    if (fThread.joinable())
        fThread.join();
}

std::vector<std::pair<int32_t, std::string>> TPlantFinder::TakeNew()
{
    // Read before the answers: an answer that came before the scan ended is taken in this call.
    const bool scanned = fScanned;
    std::vector<std::string> nads, ips;
    fSession->Comm().KorvosAnswered(&nads, &ips);
    std::vector<std::pair<int32_t, std::string>> found;
    // fTaken persists between calls, so each answer is looked at once.
    for (; fTaken < nads.size() && fTaken < ips.size(); ++fTaken) {
        int32_t nad = 0;
        // An answer whose NAD does not parse is passed over but still counted, and a repeated NAD
        // keeps its first address.
        if (ControllerNADOf(nads[fTaken], nad) && fSeen.insert(nad).second)
            found.emplace_back(nad, ips[fTaken]);
    }
    fEnded = scanned;
    return found;
}
