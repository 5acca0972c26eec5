// One loop that serves any number of module conversations at once. Each conversation is a step
// machine: it acts when its time has come (sends its next frames, gives up on a late answer) and
// takes the answers addressed to it. The loop reads the module bus, hands every frame to the machine
// it belongs to, lets the event loop run, and sleeps only until the next machine is due or an answer
// is waiting.
//
// While a loop lives it owns the receive queue: the communicator's background collection steps aside
// and the loop notes the announcements and boot loader states itself, so that no answer is taken
// away from the machine that waits for it.
#pragma once

#include "modulebus/uMBXComm.h"

#include <cstdint>
#include <vector>

class IMBXStepMachine {
public:
    virtual ~IMBXStepMachine() = default;
    // Acts when its time has come; returns the steady millisecond at which it wants to act again
    // (INT64_MAX: only an answer moves it on). Called again at once after it took an answer.
    virtual int64_t Step(int64_t Now) = 0;
    // A frame from the module bus; true when it was this machine's answer.
    virtual bool Offer(const TPCANMsg& Msg, int64_t Now) = 0;
    virtual bool Done() const = 0;
};

class TMBXStepLoop {
public:
    explicit TMBXStepLoop(TMBXCommunicator& Comm);
    ~TMBXStepLoop();
    TMBXStepLoop(const TMBXStepLoop&) = delete;
    TMBXStepLoop& operator=(const TMBXStepLoop&) = delete;

    // The machine is due at once. The caller keeps it alive until it is removed or the loop ends.
    void Add(IMBXStepMachine* Machine);
    void Remove(IMBXStepMachine* Machine);
    size_t Count() const { return fEntries.size(); }

    // One round: every due machine acts, the event loop runs, the frames that arrived are handed
    // out; then, unless a machine is due or a frame waits, a sleep of at most MaxSleepMs.
    // Without PumpEvents the event loop is left to the caller (one that turns many loops runs it
    // once for all of them).
    void Turn(int MaxSleepMs = 1, bool PumpEvents = true);
    // Turns until Machine is done.
    void RunUntilDone(IMBXStepMachine& Machine);

private:
    struct TEntry {
        IMBXStepMachine* Machine = nullptr;
        int64_t Due = 0;
    };
    void StepDue();
    void HandOut();
    int64_t NextDue() const;

    TMBXCommunicator& fComm;
    std::vector<TEntry> fEntries;
};
