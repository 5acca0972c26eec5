// One controller's lock across the programs of this computer: a Qt lock file per controller NAD in
// the user's runtime folder, held while a run talks to the controller, so that a second window or
// korvombx refuses at once instead of polling the same module bus and taking the other's answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class QLockFile;

// Who holds a controller's lock, as its lock file tells: the program's name, its process id and
// when it took the lock (hh:mm, local time). Empty when the file could not be read.
struct TLockHolder {
    std::string Program;
    int64_t Pid = 0;
    std::string Since;
};

class TControllerLock {
public:
    ~TControllerLock();
    TControllerLock(const TControllerLock&) = delete;
    TControllerLock& operator=(const TControllerLock&) = delete;

    // Takes controller NAD's lock without waiting. A lock left by a process that no longer runs
    // (killed, crashed) is taken over at once. None when a running process holds it; Holder then
    // says which. A folder where no lock file can be made does not stop the run: the lock is then
    // given without a file.
    static std::unique_ptr<TControllerLock> Take(int32_t NAD, TLockHolder& Holder);
    // The lock file of controller NAD.
    static std::string FileName(int32_t NAD);
    // The lock is held through its file (false: given without one).
    bool HasFile() const { return fFile != nullptr; }

private:
    explicit TControllerLock(std::unique_ptr<QLockFile> File);
    std::unique_ptr<QLockFile> fFile;
};

// "controller 5 (127.0.0.2) is in use by korvombx, process 1234, since 10:41": By names the holder
// (here "korvombx, process 1234, since 10:41"); without the brackets when the IP is not known.
std::string ControllerInUseText(int32_t NAD, const std::string& IP, const std::string& By);
// By for another program's lock: "korvombx, process 1234, since 10:41" (parts it lacks left out).
std::string LockHolderText(const TLockHolder& Holder);
