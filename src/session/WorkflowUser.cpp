#include "session/WorkflowUser.h"

#include "modulebus/uMBXComm.h"
#include "platform/Platform.h"

#include <algorithm>

namespace {
constexpr int kProgressEveryMs = 50; // how often the wait reports progress
}

bool IWorkflowUser::DetectionWait(TMBXCommunicator& Comm, int32_t TotalWaitMs)
{
    ProgressShow("Scanning", "Scanning MBX modules...", true, false);
    bool cancel = false;
    int64_t reported = -kProgressEveryMs;
    const int64_t total = std::max<int32_t>(TotalWaitMs, 0);
    for (;;) {
        const int64_t elapsed = platform::TickCount() - Comm.ConnectionStartTime();
        if (elapsed >= total)
            break;
        if (elapsed - reported >= kProgressEveryMs) {
            reported = elapsed;
            Progress(uint32_t(RoundHalfEven(elapsed * 100, std::max<int64_t>(total, 1))), 100, cancel);
            if (cancel)
                break;
        }
        // Nothing here needs the millisecond: the listening is done by the communicator's timers,
        // which wake this wait when they fall due. While the tunnel turns, a turn wakes it first;
        // its own timer then only stands in should the turns stop, and adds no wake-up.
        const int64_t next = std::min(total, reported + kProgressEveryMs) - elapsed;
        const int64_t standIn = Comm.OBusMBXTunneller().TimerActive() ? TOBusMBXTunneller::TurnMs : 0;
        platform::ProcessMessagesWaiting(int(std::max<int64_t>(next + standIn, 1)));
    }
    ProgressHide();
    return !cancel;
}
