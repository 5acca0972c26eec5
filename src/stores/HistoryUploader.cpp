#include "stores/HistoryUploader.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

using TClock = std::chrono::steady_clock;

struct THistoryUploader::TShared {
    std::string LocalPath;
    THistoryServerAddress Address;
    std::string Password;
    std::function<void(const std::string& Text)> OnProblem;

    std::mutex Mutex;
    std::condition_variable Wake;
    std::mutex TellMutex; // held while OnProblem runs: the destructor waits for a call under way
    std::atomic<bool> Stop{false}; // set under Mutex; read without it between batches
    bool Due = true;               // records may wait
    TClock::time_point RetryAt{};  // no try before (back-off)
    uint64_t FlushAsked = 0;
    uint64_t FlushServed = 0;
    bool FlushOk = false;
    bool Finished = false;

    ~TShared()
    {
        if (!Password.empty())
            sodium_memzero(Password.data(), Password.size());
    }
};

namespace {

struct TPass {
    bool Ok = false;
    bool More = false; // records still wait (the pass ended after its share)
    int64_t Sent = 0;
    bool ServerProblem = false;
    THistoryServerProblem Problem = THistoryServerProblem::hpNone;
    std::string Error;
};

bool ServerFailed(TPass& Pass, const THistoryServer& Server)
{
    Pass.ServerProblem = true;
    Pass.Problem = Server.Problem();
    return false;
}

// One round of uploads: what waited when it began, in batches, each marked uploaded only after the
// server committed it. Stop (may be null) ends it between batches.
TPass UploadPass(THistoryStore& Store, THistoryServer& Server, const std::atomic<bool>* Stop)
{
    TPass pass;
    if (!Store.IsOpen())
        Store.Open();
    const int64_t waiting = Store.PendingCount();
    for (int64_t rounds = std::max<int64_t>(waiting, 0) / int64_t(THistoryUploader::BatchSize) + 1; rounds > 0;
         --rounds) {
        if (Stop && *Stop)
            return pass;
        std::vector<THistoryStore::TUpload> batch;
        std::string error;
        if (!Store.PendingUploads(THistoryUploader::BatchSize, batch, error)) {
            pass.Error = "the service history " + Store.Path() + " cannot be read: " + error;
            return pass;
        }
        if (batch.empty()) {
            pass.Ok = true;
            return pass;
        }
        if ((!Server.IsOpen() && !Server.Open(pass.Error)) || !Server.Upsert(batch, pass.Error)) {
            ServerFailed(pass, Server);
            return pass;
        }
        if (!Store.MarkUploaded(batch, error)) {
            // The server has them; they go again and change nothing there.
            pass.Error = "the service history " + Store.Path() + " cannot be written: " + error;
            return pass;
        }
        pass.Sent += int64_t(batch.size());
    }
    pass.Ok = true;
    pass.More = Store.PendingCount() != 0; // records that came meanwhile, or changed
    return pass;
}

std::string ProblemText(const std::string& Error)
{
    return "The team's service history is not updated: " + Error +
           ". The records wait on this computer and go as soon as the server takes them.";
}

void Run(const std::shared_ptr<THistoryUploader::TShared>& S)
{
    THistoryStore store(S->LocalPath);
    THistoryServer server(S->Address, S->Password);
    std::set<THistoryServerProblem> told;
    int backoffMs = 0;
    for (;;) {
        uint64_t flush = 0;
        {
            std::unique_lock<std::mutex> lock(S->Mutex);
            while (!S->Stop && S->FlushAsked == S->FlushServed && !(S->Due && TClock::now() >= S->RetryAt)) {
                if (S->Due)
                    S->Wake.wait_until(lock, S->RetryAt);
                else
                    S->Wake.wait(lock);
            }
            if (S->Stop)
                break;
            S->Due = false;
            flush = S->FlushAsked;
        }
        const TPass pass = UploadPass(store, server, &S->Stop);
        // Told before a Flush waiting for this try returns; once the destructor has set Stop,
        // nothing is told any more.
        if (pass.ServerProblem && told.insert(pass.Problem).second) {
            std::lock_guard<std::mutex> tell(S->TellMutex);
            if (!S->Stop && S->OnProblem)
                S->OnProblem(ProblemText(pass.Error));
        }
        {
            std::lock_guard<std::mutex> lock(S->Mutex);
            backoffMs = pass.Ok ? 0
                                : std::min(backoffMs == 0 ? THistoryUploader::FirstRetryMs : backoffMs * 2,
                                           THistoryUploader::LastRetryMs);
            S->RetryAt = TClock::now() + std::chrono::milliseconds(backoffMs);
            S->Due = S->Due || !pass.Ok || pass.More;
            S->FlushServed = flush;
            S->FlushOk = pass.Ok && !pass.More;
        }
        S->Wake.notify_all();
    }
    std::lock_guard<std::mutex> lock(S->Mutex);
    S->Finished = true;
    S->Wake.notify_all();
}

} // namespace

THistoryUploader::THistoryUploader(std::string LocalPath, THistoryServerAddress Address, std::string Password)
    : fShared(std::make_shared<TShared>())
{
    fShared->LocalPath = std::move(LocalPath);
    fShared->Address = std::move(Address);
    fShared->Password = std::move(Password);
}

THistoryUploader::~THistoryUploader()
{
    Stop();
}

bool THistoryUploader::Stop()
{
    if (!fThread.joinable())
        return true;
    {
        std::lock_guard<std::mutex> lock(fShared->Mutex);
        fShared->Stop = true;
    }
    fShared->Wake.notify_all();
    { std::lock_guard<std::mutex> tell(fShared->TellMutex); }
    std::unique_lock<std::mutex> lock(fShared->Mutex);
    const bool ended =
        fShared->Wake.wait_for(lock, std::chrono::milliseconds(StopWaitMs), [this] { return fShared->Finished; });
    lock.unlock();
    if (ended)
        fThread.join();
    else
        fThread.detach(); // it holds its own share of the state and ends when libpq gives up
    return ended;
}

void THistoryUploader::Start()
{
    if (fThread.joinable())
        return;
    fShared->OnProblem = OnProblem;
    fThread = std::thread([shared = fShared] { Run(shared); });
}

void THistoryUploader::Trigger()
{
    {
        std::lock_guard<std::mutex> lock(fShared->Mutex);
        fShared->Due = true;
    }
    fShared->Wake.notify_all();
}

bool THistoryUploader::Flush(int WaitMs)
{
    if (!fThread.joinable())
        return false;
    std::unique_lock<std::mutex> lock(fShared->Mutex);
    const uint64_t mine = ++fShared->FlushAsked;
    fShared->Wake.notify_all();
    const bool served = fShared->Wake.wait_for(lock, std::chrono::milliseconds(WaitMs), [&] {
        return fShared->FlushServed >= mine || fShared->Finished;
    });
    return served && fShared->FlushServed >= mine && fShared->FlushOk;
}

THistoryUploader::TSyncResult THistoryUploader::SyncNow()
{
    TSyncResult result;
    THistoryStore store(fShared->LocalPath);
    THistoryServer server(fShared->Address, fShared->Password);
    // The server first, even with nothing to send: the user asked whether it takes the records.
    if (server.Open(result.Error)) {
        TPass pass;
        // Records that come in meanwhile go too, within a few rounds.
        for (int round = 0; round < 4 && (round == 0 || (pass.Ok && pass.More)); ++round) {
            pass = UploadPass(store, server, nullptr);
            result.Sent += pass.Sent;
        }
        result.Ok = pass.Ok;
        result.Error = pass.Error;
    }
    if (!store.IsOpen())
        store.Open();
    result.Waiting = store.PendingCount();
    return result;
}
