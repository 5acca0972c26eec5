// Writing bytes into one module's memory, block by block, each block read back and compared: the
// address frame, the data frames, the pause in which the module stores the block, its
// acknowledgement, the read-back and the retries, as a step machine. TMBXCommunicator::SendCode
// drives one of them alone; the send run drives several side by side, one per module.
#pragma once

#include "modulebus/uMBXStepLoop.h"

#include <cstdint>
#include <functional>
#include <vector>

class TMBXBlockWriter : public IMBXStepMachine {
public:
    // Asked with the progress (position, maximum) before the first block, after every block and
    // between failed attempts; true stops the transfer as cancelled.
    using TCancelPoint = std::function<bool(uint32_t Progress, uint32_t ProgressMax)>;
    struct TOptions {
        bool Verify = true;        // read every block back and compare
        int Retries = 0;           // attempts to send, attempts to read and compare passes: Retries + 1 each
        bool Fast = false;         // the address and data frames before the last in one exchange
        int AnswerTimeoutMs = 500; // the acknowledgement after the pause, and each read-back frame
        // Each block is read first and written only when the module's memory differs from it; a
        // read that fails or answers wrongly counts as different. Blocks that touch the code
        // addresses AlwaysWriteFrom..AlwaysWriteTo are always written. Off by default.
        bool SkipIdentical = false;
        int AlwaysWriteFrom = 0;
        int AlwaysWriteTo = -1;
    };
    // Verified, with the stored retries and answer time-out and the communicator's pacing.
    static TOptions Standard(const TMBXCommunicator& Comm);
    // The pause after a block's last frame before its acknowledgement is expected.
    static constexpr int StorePauseMs = 500;

    TMBXBlockWriter(TMBXCommunicator& Comm, int32_t NAD, std::vector<uint8_t> Bytes, uint16_t Address,
                    const TOptions& Options, TCancelPoint CancelPoint = nullptr);

    int64_t Step(int64_t Now) override;
    bool Offer(const TPCANMsg& Msg, int64_t Now) override;
    bool Done() const override { return fState == TState::Done; }
    bool Ok() const { return fOk; }
    bool Canceled() const { return fCanceled; }
    int32_t NAD() const { return fNAD; }
    // Blocks whose frames have begun to go out (a block tried again counts once).
    int BlocksBegun() const { return fBlocksBegun; }
    // Blocks written (a block skipped as identical is not), and attempts beyond the first: sends,
    // reads and verify passes repeated.
    int BlocksWritten() const { return fWritten; }
    int BlocksSkipped() const { return fSkipped; }
    int Retries() const { return fRetries; }

private:
    // Quiet: after a failed read-back, until the module has sent nothing for QuietMs.
    enum class TState : uint8_t { SendBlock, Pause, AwaitAck, Quiet, SendRead, AwaitData, Compare, Done };
    static constexpr int QuietMs = 30;

    int BlockCount() const;
    int BlockSize(int Block) const;
    uint16_t BlockAddress(int Block) const;
    bool SendBlockFrames();
    int64_t SendFailed(int64_t Now);
    int64_t ReadFailed(int64_t Now);
    bool SendReadRequest();
    int64_t StartRead(int64_t Now);
    int64_t BlockRead(int64_t Now);
    int64_t BlockDone(int64_t Now);
    int64_t Finish(bool Ok);
    // Progress of the blocks done so far; true when the user cancelled.
    bool Cancelled(int Done);
    // The state a block starts in: its comparing read when identical blocks are skipped.
    TState FirstState() const;
    bool MustWrite(int Block) const;
    int64_t StartCompare(int64_t Now);
    int64_t CompareEnded(int64_t Now, bool Complete);

    TMBXCommunicator& fComm;
    int32_t fNAD;
    std::vector<uint8_t> fBytes;
    uint16_t fAddress;
    TOptions fOptions;
    TCancelPoint fCancelPoint;

    TState fState = TState::SendBlock;
    bool fAskedFirst = false;
    int fBlocksBegun = 0;
    int fBlock = 0;
    int fPass = 0;
    int fSendAttempt = 0;
    int fReadAttempt = 0;
    int fRetries = 0;
    int64_t fPauseEnd = 0;
    int64_t fDeadline = 0;
    bool fGotAck = false;
    int64_t fLastHeard = 0;
    bool fStreamEnded = false;
    bool fStreamTooLong = false;
    int fReadTotal = 0;
    uint8_t fRead[mbx::MaxBlock] = {};
    bool fOk = false;
    bool fCanceled = false;
    bool fComparing = false;     // the read under way is the comparing read, not the verify
    bool fQuietThenWrite = false; // after the quiet time the block is written (a failed comparing read)
    bool fBlockSent = false;
    int fWritten = 0;
    int fSkipped = 0;
};
