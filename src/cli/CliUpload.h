// korvombx's upload to the team's history server while a command that records runs: the uploader
// works in the background from the command's start, woken by every record stored; at the end one
// last try of a few seconds at most, so that a command never waits long for the network and
// never hangs on it. What the server did not take waits in the history file.
#pragma once

#include "cli/CliUser.h"
#include "stores/HistoryUploader.h"

#include <QTimer>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class THistoryStore;

class TCliUpload {
public:
    // The last try's bound.
    static constexpr int FinalTryMs = 3000;
    // How often the main thread shows what the uploader told.
    static constexpr int TellEveryMs = 200;

    // Starts uploading History's records to the server at Url. A URL that cannot be used is told
    // and leaves the command without upload; the server's problems are told once, by the main
    // thread, while the command pumps events.
    void Start(const std::string& Url, THistoryStore& History, TCliUser& User);
    // The last try; then the uploader is stopped and what it told is shown.
    void Finish();
    // False when the uploader's thread was still in the network library when it was stopped.
    bool Ended() const { return fEnded; }

private:
    void Tell();

    std::unique_ptr<THistoryUploader> fUploader;
    THistoryStore* fHistory = nullptr;
    TCliUser* fUser = nullptr;
    std::string fServer; // its description, for the last message
    std::mutex fMutex;   // guards fTexts, filled by the uploader's thread
    std::vector<std::string> fTexts;
    QTimer fTimer;       // shows fTexts on the main thread
    bool fTold = false;
    bool fEnded = true;
};
