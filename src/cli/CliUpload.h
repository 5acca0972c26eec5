// korvombx's upload to the team's history server while a command that records runs: the uploader
// works in the background from the command's start, woken by every record stored; at the end one
// last try of a few seconds at most, so that a command never waits long for the network and
// never hangs on it. What the server did not take waits in the history file.
#pragma once

#include "cli/CliUser.h"
#include "stores/HistoryUploader.h"

#include <memory>
#include <string>

class THistoryStore;

class TCliUpload {
public:
    // The last try's bound.
    static constexpr int FinalTryMs = 3000;

    // Starts uploading History's records to the server at Url. A URL that cannot be used is told
    // and leaves the command without upload; the server's problems are told once, on the main
    // thread, while the command pumps events.
    void Start(const std::string& Url, THistoryStore& History, TCliUser& User);
    // The last try; then the uploader is stopped and what it told is shown.
    void Finish();

private:
    std::unique_ptr<THistoryUploader> fUploader;
    THistoryStore* fHistory = nullptr;
    TCliUser* fUser = nullptr;
    std::string fServer; // its description, for the last message
    bool fTold = false;  // a problem of the server was told (main thread)
};
