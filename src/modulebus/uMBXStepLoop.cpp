#include "modulebus/uMBXStepLoop.h"

#include "platform/Platform.h"

#include <algorithm>
#include <climits>

TMBXStepLoop::TMBXStepLoop(TMBXCommunicator& Comm) : fComm(Comm)
{
    fComm.LoopStarted();
}

TMBXStepLoop::~TMBXStepLoop()
{
    fComm.LoopEnded();
}

void TMBXStepLoop::Add(IMBXStepMachine* Machine)
{
    fEntries.push_back({Machine, 0});
}

void TMBXStepLoop::Remove(IMBXStepMachine* Machine)
{
    fEntries.erase(std::remove_if(fEntries.begin(), fEntries.end(),
                                  [&](const TEntry& e) { return e.Machine == Machine; }),
                   fEntries.end());
}

void TMBXStepLoop::StepDue()
{
    // A machine's step may write frames, and each write runs an exchange that can bring answers:
    // they are handed out before the next machine acts.
    for (size_t i = 0; i < fEntries.size(); ++i) {
        TEntry& e = fEntries[i];
        if (e.Machine->Done() || e.Due > platform::TickCount())
            continue;
        e.Due = e.Machine->Step(platform::TickCount());
        HandOut();
    }
}

void TMBXStepLoop::HandOut()
{
    TPCANMsg msg;
    for (;;) {
        const uint32_t status = fComm.My_CAN_Read(msg);
        fComm.fCANError = static_cast<int32_t>(status);
        if (status != CAN_ERR_OK)
            return;
        fComm.NoteFrame(msg);
        if (msg.MSGTYPE != MSGTYPE_EXTENDED)
            continue;
        const int64_t now = platform::TickCount();
        for (TEntry& e : fEntries)
            if (!e.Machine->Done() && e.Machine->Offer(msg, now)) {
                e.Due = now;
                break;
            }
    }
}

int64_t TMBXStepLoop::NextDue() const
{
    int64_t due = INT64_MAX;
    for (const TEntry& e : fEntries)
        if (!e.Machine->Done())
            due = std::min(due, e.Due);
    return due;
}

void TMBXStepLoop::Turn(int MaxSleepMs, bool PumpEvents)
{
    // Frames queued before a machine's first step are no answer to it: they go to the collection.
    HandOut();
    StepDue();
    if (PumpEvents) {
        platform::ProcessMessages();
        HandOut();
    }
    if (fComm.OBusMBXTunneller().FrameWaiting())
        return;
    const int64_t wait = NextDue() - platform::TickCount();
    if (wait > 0)
        platform::SleepMs(int(std::min<int64_t>(wait, MaxSleepMs)));
}

void TMBXStepLoop::RunUntilDone(IMBXStepMachine& Machine)
{
    while (!Machine.Done())
        Turn();
}
