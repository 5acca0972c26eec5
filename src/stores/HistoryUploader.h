// Brings the team server the records of the local history file that it lacks, in the background:
// every record is stored in the local file first (no run ever waits for the network), and this
// sends each record's latest revision and then marks that revision uploaded. A record is never
// lost (it is marked only after the server took it) and never doubled (the server keys it by its
// record id); one that changes after it was sent (a running record that ends) goes again.
//
// A server that does not answer, refuses the login or holds a newer schema stops nothing: the
// records wait in the file, the user is told once per kind of problem, and the uploader tries
// again after growing pauses (new records go with the next try).
#pragma once

#include "stores/HistoryServer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class THistoryUploader {
public:
    // Records per round trip: one PendingUploads, one Upsert, one MarkUploaded.
    static constexpr size_t BatchSize = 1000;
    // The pause after a failed try, doubled after each further one up to the last.
    static constexpr int FirstRetryMs = 1000;
    static constexpr int LastRetryMs = 60000;
    // How long Stop waits for a try under way (a connection attempt blocks in libpq); a thread
    // still busy then is left to end on its own and can no longer call OnProblem.
    static constexpr int StopWaitMs = 1000;

    THistoryUploader(std::string LocalPath, THistoryServerAddress Address, std::string Password = {});
    ~THistoryUploader();
    THistoryUploader(const THistoryUploader&) = delete;
    THistoryUploader& operator=(const THistoryUploader&) = delete;

    // Starts the thread: it uploads what waits, then again whenever Trigger() is called, and
    // retries with back-off while the server cannot take the records. Set OnProblem before.
    void Start();
    // Records were stored: upload soon. Cheap, from any thread; during a back-off pause the
    // records go with the next try.
    void Trigger();
    // One more try now, back-off or not, waited for at most WaitMs (korvombx's last try before it
    // ends). True when it went through and nothing waits.
    bool Flush(int WaitMs);

    struct TSyncResult {
        bool Ok = false;
        int64_t Sent = 0;    // records the server took in this call
        int64_t Waiting = 0; // records that still wait (-1: the local file cannot be read)
        std::string Error;
    };
    // Uploads now, on the caller's thread, with connections of its own (korvombx history --sync).
    TSyncResult SyncNow();

    // Stops the thread, waiting StopWaitMs at most for a try under way. False when the thread is
    // still busy in the network library: it is left to end on its own (a program that ends now
    // had better not run its exit handlers under it). The destructor stops it too.
    bool Stop();

    // A problem of the server, once per kind (THistoryServerProblem), from the uploader's thread:
    // a window marshals it to its own. Never called once the destructor has begun.
    std::function<void(const std::string& Text)> OnProblem;

    struct TShared;

private:
    std::shared_ptr<TShared> fShared; // the thread's state; outlives this object while the thread runs
    std::thread fThread;
};
