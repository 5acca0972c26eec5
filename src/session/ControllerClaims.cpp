/*
 * Keeps one registry for the whole process, guarded by a mutex, that lists the controller claims
 * and the callbacks watching them. Take refuses when another owner holds the NAD. Otherwise,
 * unless the same owner already holds it, Take acquires the cross-process controller lock, then
 * records an entry and notifies the watchers. The destructor removes the entry, releases the lock,
 * and notifies the watchers again. Callbacks always run with the mutex released, so they can call
 * ControllerInUse.
 */
#include "session/ControllerClaims.h"

#include "session/ControllerLock.h"

#include <QTime>

#include <algorithm>
#include <map>
#include <mutex>

namespace {

struct TEntry {
    int Id = 0;
    int32_t NAD = 0;
    std::string IP;
    std::string What;
    const void* Owner = nullptr;
    // Set when the claim is taken, from the local clock, as hh:mm.
    std::string Since; // hh:mm
};

// The claims of this program, oldest first, and who watches them.
struct TRegistry {
    std::mutex Lock;
    std::vector<TEntry> Entries;
    std::map<int, std::function<void()>> Watchers;
    // Claim ids and watcher keys come from this one counter, so no two of them share a number.
    int NextId = 1;

    static TRegistry& Get()
    {
        static TRegistry registry;
        return registry;
    }

    // The oldest claim on NAD (any NAD when negative) of another owner than Owner; none when free.
    const TEntry* Other(int32_t NAD, const void* Owner) const
    {
        for (const TEntry& e : Entries)
            if ((NAD < 0 || e.NAD == NAD) && e.Owner != Owner)
                return &e;
        return nullptr;
    }

    void Notify()
    {
        std::vector<std::function<void()>> watchers;
        {
            std::lock_guard<std::mutex> guard(Lock);
            for (const auto& [key, w] : Watchers)
                watchers.push_back(w);
        }
        // Outside the lock: a watcher reads the claims again.
        for (const auto& w : watchers)
            w();
    }
};

std::string InUseText(const TEntry& E)
{
    return ControllerInUseText(E.NAD, E.IP, E.What + ", since " + E.Since);
}

} // namespace

TControllerClaim::TControllerClaim(int Id, std::unique_ptr<TControllerLock> Lock) : fId(Id), fLock(std::move(Lock))
{
}

TControllerClaim::~TControllerClaim()
{
    TRegistry& r = TRegistry::Get();
    {
        std::lock_guard<std::mutex> guard(r.Lock);
        // Only this claim's entry goes; entries of nested claims on the same NAD stay.
        r.Entries.erase(std::remove_if(r.Entries.begin(), r.Entries.end(), [this](const TEntry& e) { return e.Id == fId; }),
                        r.Entries.end());
    }
    // The entry is removed before the lock is released, and watchers run only after both steps.
    fLock.reset();
    r.Notify();
}

std::unique_ptr<TControllerClaim> TControllerClaim::Take(int32_t NAD, const std::string& IP, const std::string& What,
                                                         const void* Owner, std::string& Refusal,
                                                         const std::function<std::string()>& FindIP)
{
    Refusal.clear();
    TRegistry& r = TRegistry::Get();
    bool nested = false;
    {
        std::lock_guard<std::mutex> guard(r.Lock);
        if (const TEntry* other = r.Other(NAD, Owner)) {
            Refusal = InUseText(*other);
            return nullptr;
        }
        // Other owners have already been ruled out, so any entry on this NAD belongs to Owner and
        // the new claim nests in it.
        nested = std::any_of(r.Entries.begin(), r.Entries.end(), [&](const TEntry& e) { return e.NAD == NAD; });
    }
    std::unique_ptr<TControllerLock> lock;
    // A nested claim holds a null lock, so destroying it leaves the outer claim's lock in place.
    if (!nested) {
        TLockHolder holder;
        lock = TControllerLock::Take(NAD, holder);
        if (!lock) {
            // FindIP is asked only when the caller gave no IP.
            Refusal = ControllerInUseText(NAD, IP.empty() && FindIP ? FindIP() : IP, LockHolderText(holder));
            return nullptr;
        }
    }
    int id = 0;
    {
        std::lock_guard<std::mutex> guard(r.Lock);
        id = r.NextId++;
        r.Entries.push_back({id, NAD, IP, What, Owner, QTime::currentTime().toString("hh:mm").toStdString()});
    }
    std::unique_ptr<TControllerClaim> claim(new TControllerClaim(id, std::move(lock)));
    r.Notify();
    return claim;
}

std::string ControllerInUse(int32_t NAD, const void* Owner)
{
    // A negative NAD names no controller here and gives an empty text, whereas ControllersInUse
    // treats an empty list as meaning any controller.
    if (NAD < 0)
        return {};
    TRegistry& r = TRegistry::Get();
    std::lock_guard<std::mutex> guard(r.Lock);
    const TEntry* other = r.Other(NAD, Owner);
    return other ? InUseText(*other) : std::string();
}

std::string ControllersInUse(const std::vector<int32_t>& NADs, const void* Owner)
{
    TRegistry& r = TRegistry::Get();
    std::lock_guard<std::mutex> guard(r.Lock);
    if (NADs.empty()) {
        const TEntry* other = r.Other(-1, Owner);
        return other ? InUseText(*other) : std::string();
    }
    for (int32_t nad : NADs)
        if (const TEntry* other = nad >= 0 ? r.Other(nad, Owner) : nullptr)
            return InUseText(*other);
    return {};
}

int WatchControllerClaims(std::function<void()> Changed)
{
    TRegistry& r = TRegistry::Get();
    std::lock_guard<std::mutex> guard(r.Lock);
    // The key shares the claim-id counter, so it is always positive and never repeats.
    const int key = r.NextId++;
    r.Watchers[key] = std::move(Changed);
    return key;
}

void UnwatchControllerClaims(int Key)
{
    TRegistry& r = TRegistry::Get();
    std::lock_guard<std::mutex> guard(r.Lock);
    r.Watchers.erase(Key);
}
