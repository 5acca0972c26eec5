// Reading one module's card information as a step machine, so that it can be asked beside other
// modules' transfers in one loop: the request, the answer's frames gathered until its last one,
// and the request again on a time-out, a few times. The send run asks it after a firmware write to
// learn what the module itself now reports.
#pragma once

#include "modulebus/uMBXStepLoop.h"

#include <array>
#include <cstdint>

class TMBXCardInfoReader : public IMBXStepMachine {
public:
    // Attempts of AnswerTimeoutMs each.
    TMBXCardInfoReader(TMBXCommunicator& Comm, int32_t NAD, int Attempts, int AnswerTimeoutMs);

    int64_t Step(int64_t Now) override;
    bool Offer(const TPCANMsg& Msg, int64_t Now) override;
    bool Done() const override { return fState == TState::Done; }
    // A whole answer of the card information's size came.
    bool Ok() const { return fOk; }
    // The answer as the module sent it (all zero without one).
    const std::array<uint8_t, mbx::CardInfoSize>& Info() const { return fInfo; }

private:
    enum class TState : uint8_t { Request, Await, Done };
    int64_t Request(int64_t Now);
    int64_t Failed(int64_t Now);

    TMBXCommunicator& fComm;
    int32_t fNAD;
    int fAttemptsLeft;
    int fTimeoutMs;
    TState fState = TState::Request;
    int64_t fDeadline = 0;
    std::array<uint8_t, mbx::MaxBlock> fGathered{};
    int fTotal = 0;
    bool fEnded = false;
    std::array<uint8_t, mbx::CardInfoSize> fInfo{};
    bool fOk = false;
};
