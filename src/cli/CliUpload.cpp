#include "cli/CliUpload.h"

#include "stores/HistoryStore.h"

void TCliUpload::Start(const std::string& Url, THistoryStore& History, TCliUser& User)
{
    if (Url.empty() || !History.IsOpen())
        return;
    THistoryServerAddress address;
    std::string error;
    if (!ParseHistoryServerUrl(Url, address, error)) {
        User.Error("\"HistoryServer\" setting: " + error);
        return;
    }
    fServer = THistoryServer(address).Description();
    fHistory = &History;
    fUser = &User;
    fUploader = std::make_unique<THistoryUploader>(History.Path(), address);
    // TCliUser belongs to the main thread: the uploader leaves its texts here, the timer shows them.
    fUploader->OnProblem = [this](const std::string& Text) {
        std::lock_guard<std::mutex> lock(fMutex);
        fTexts.push_back(Text);
    };
    QObject::connect(&fTimer, &QTimer::timeout, [this] { Tell(); });
    fTimer.start(TellEveryMs);
    History.OnRecorded = [u = fUploader.get()] { u->Trigger(); };
    fUploader->Start();
}

void TCliUpload::Tell()
{
    std::vector<std::string> texts;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        texts.swap(fTexts);
    }
    for (const std::string& t : texts)
        fUser->Error(t);
    fTold = fTold || !texts.empty();
}

void TCliUpload::Finish()
{
    if (!fUploader)
        return;
    fHistory->OnRecorded = nullptr;
    const bool done = fUploader->Flush(FinalTryMs);
    fEnded = fUploader->Stop(); // tells nothing after this
    fTimer.stop();
    Tell();
    // A server that takes longer than the last try (a connection that hangs) has told nothing yet.
    if (!done && !fTold)
        fUser->Error("The team's service history is not up to date: the history server " + fServer +
                     " did not take the records within " + std::to_string(FinalTryMs / 1000) + " s; " +
                     std::to_string(fHistory->PendingCount()) +
                     " wait on this computer and go with the next upload.");
}
