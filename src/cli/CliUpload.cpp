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
    fUploader = std::make_unique<THistoryUploader>(History.Path(), address);
    // TCliUser belongs to the main thread: the text travels there as a posted call.
    fUploader->OnProblem = [&User](const std::string& Text) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&User, Text] { User.Error(Text); }, Qt::QueuedConnection);
    };
    fHistory = &History;
    History.OnRecorded = [u = fUploader.get()] { u->Trigger(); };
    fUploader->Start();
}

void TCliUpload::Finish()
{
    if (!fUploader)
        return;
    fHistory->OnRecorded = nullptr;
    fUploader->Flush(FinalTryMs);
    fUploader.reset(); // tells nothing after this
    QCoreApplication::sendPostedEvents();
}
