/*
 * Reads one module's card information as a step machine. Step sends the request, then waits for
 * the deadline. Offer takes the module's answer frames, gathers their bytes and pushes the
 * deadline on. A wrong-sized answer, a failed send or a time-out uses up an attempt, and after the
 * last one the reader ends with Ok false.
 */
#include "modulebus/uMBXCardInfoReader.h"

#include "platform/Platform.h"

#include <algorithm>
#include <climits>
#include <cstring>

TMBXCardInfoReader::TMBXCardInfoReader(TMBXCommunicator& Comm, int32_t NAD, int Attempts, int AnswerTimeoutMs)
    : fComm(Comm), fNAD(NAD), fAttemptsLeft(std::max(1, Attempts)), fTimeoutMs(std::max(1, AnswerTimeoutMs))
{
}

int64_t TMBXCardInfoReader::Step(int64_t Now)
{
    switch (fState) {
    case TState::Request:
        return Request(Now);
    case TState::Await:
        if (fEnded) {
            if (fTotal != mbx::CardInfoSize)
                return Failed(Now);
            std::memcpy(fInfo.data(), fGathered.data(), fInfo.size());
            fOk = true;
            fState = TState::Done;
            return INT64_MAX;
        }
        // Asking to wake at fDeadline + 1 makes Now > fDeadline true on that wake-up.
        return Now > fDeadline ? Failed(Now) : fDeadline + 1;
    case TState::Done:
        break;
    }
    return INT64_MAX;
}

int64_t TMBXCardInfoReader::Request(int64_t Now)
{
    // The attempt is counted before sending, so a failed send uses one too.
    --fAttemptsLeft;
    fTotal = 0;
    fEnded = false;
    fGathered.fill(0);
    if (!fComm.SendFrameTo(fNAD, mbx::StrendInfo, nullptr, 0))
        return Failed(Now);
    fState = TState::Await;
    fDeadline = platform::TickCount() + fTimeoutMs;
    return fDeadline + 1;
}

int64_t TMBXCardInfoReader::Failed(int64_t Now)
{
    if (fAttemptsLeft <= 0) {
        fState = TState::Done;
        return INT64_MAX;
    }
    fState = TState::Request;
    // Returning Now asks for an immediate step, which sends the request again.
    return Now;
}

bool TMBXCardInfoReader::Offer(const TPCANMsg& Msg, int64_t Now)
{
    const uint32_t more = static_cast<uint32_t>(mbx::InfoMore + fNAD);
    const uint32_t last = static_cast<uint32_t>(mbx::InfoLast + fNAD);
    if (fState != TState::Await || fEnded || Msg.MSGTYPE != MSGTYPE_EXTENDED || (Msg.ID != more && Msg.ID != last))
        return false;
    const int n = std::min<int>(Msg.LEN, 8);
    for (int i = 0; i < n; ++i, ++fTotal)
        if (fTotal < int(fGathered.size()))
            fGathered[size_t(fTotal)] = Msg.DATA[i];
    // A stream longer than any card information is no answer; it must not hold the reader.
    fEnded = Msg.ID == last || fTotal > mbx::CardInfoSize;
    // The deadline runs from the latest frame, so a long answer is not cut off.
    fDeadline = Now + fTimeoutMs;
    return true;
}
