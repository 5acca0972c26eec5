// One writer per controller. A run that talks to a controller (module scan, send, read-back, verify,
// split, bus quality measurement, plant update) claims it for as long as it runs: here, so that
// the enabling rules of every window of this program can disable the commands that would talk to
// it and name what runs, and through the controller's lock (ControllerLock.h), so that a second
// program on this computer refuses at once. Two tunnels on one controller would each take the
// other's module answers off the controller and both fail, or worse, report what did not happen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TControllerLock;

class TControllerClaim {
public:
    ~TControllerClaim();
    TControllerClaim(const TControllerClaim&) = delete;
    TControllerClaim& operator=(const TControllerClaim&) = delete;

    // Claims controller NAD (IP as far as known, for the texts) for the run What ("the send") of
    // Owner. Refused (none) when another run of this program or another program holds it; Refusal
    // then says so as the user reads it: "controller 5 (127.0.0.2) is in use by korvombx, process
    // 1234, since 10:41". A claim of an owner that holds NAD already nests in it and takes no
    // second lock. FindIP, when given, is asked for the IP the text names when IP is empty.
    static std::unique_ptr<TControllerClaim> Take(int32_t NAD, const std::string& IP, const std::string& What,
                                                  const void* Owner, std::string& Refusal,
                                                  const std::function<std::string()>& FindIP = {});

private:
    explicit TControllerClaim(int Id, std::unique_ptr<TControllerLock> Lock);
    int fId;
    std::unique_ptr<TControllerLock> fLock;
};

// The run of this program that holds controller NAD, unless it is Owner's, as a command's hint
// names it: "controller 5 (127.0.0.2) is in use by the plant update, since 10:41". Empty when free.
std::string ControllerInUse(int32_t NAD, const void* Owner);
// The same for the first of NADs that another owner holds; any controller when NADs is empty.
std::string ControllersInUse(const std::vector<int32_t>& NADs, const void* Owner);

// Changed runs after every claim taken or given back, on the thread of the run (the windows
// update their commands). Returns the key that ends it.
int WatchControllerClaims(std::function<void()> Changed);
void UnwatchControllerClaims(int Key);
