// The controller scan of a plant update, on a thread of its own: the controllers that answered so
// far are taken while it still listens, so that their module scans begin at once instead of after
// the controller scan's whole wait.
#pragma once

#include "plant/PlantUpdate.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TPlantFinder {
public:
    // The scan runs on a session the factory makes, with the plant's settings (its TimeoutKorvoScan).
    TPlantFinder(const TPlantSessionFactory& MakeSession, const TCommSettings& Settings);
    ~TPlantFinder(); // stops the scan and waits for its thread
    TPlantFinder(const TPlantFinder&) = delete;
    TPlantFinder& operator=(const TPlantFinder&) = delete;

    // The controllers that answered since the last call, each NAD once (the first answer's
    // address), in the order they answered. Ended() is true once the scan has ended and everything
    // it found has been taken.
    std::vector<std::pair<int32_t, std::string>> TakeNew();
    bool Ended() const { return fEnded; }
    // Ends the scan early (its wait notices within a few milliseconds).
    void Stop() { fStop = true; }

private:
    class TUser;

    std::unique_ptr<TUser> fUser;
    std::unique_ptr<TWorkflowSession> fSession;
    std::atomic<bool> fStop{false};
    std::atomic<bool> fScanned{false};
    bool fEnded = false;
    size_t fTaken = 0; // answers of the scan looked at so far
    std::set<int32_t> fSeen;
    std::thread fThread;
};
