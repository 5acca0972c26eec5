#include "cli/CliUpload.h"

#include "stores/HistoryStore.h"

#include <QCoreApplication>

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
    fUploader = std::make_unique<THistoryUploader>(History.Path(), address);
    // TCliUser belongs to the main thread: the text travels there as a posted call.
    fUploader->OnProblem = [this, &User](const std::string& Text) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, &User, Text] {
                fTold = true;
                User.Error(Text);
            },
            Qt::QueuedConnection);
    };
    fHistory = &History;
    fUser = &User;
    History.OnRecorded = [u = fUploader.get()] { u->Trigger(); };
    fUploader->Start();
}

void TCliUpload::Finish()
{
    if (!fUploader)
        return;
    fHistory->OnRecorded = nullptr;
    const bool done = fUploader->Flush(FinalTryMs);
    fUploader.reset(); // tells nothing after this
    QCoreApplication::sendPostedEvents();
    // A server that takes longer than the last try (a connection that hangs) has told nothing yet.
    if (!done && !fTold)
        fUser->Error("The team's service history is not up to date: the history server " + fServer +
                     " did not take the records within " + std::to_string(FinalTryMs / 1000) + " s; " +
                     std::to_string(fHistory->PendingCount()) +
                     " wait on this computer and go with the next upload.");
}
