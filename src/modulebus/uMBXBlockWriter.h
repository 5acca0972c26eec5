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
        // Each block is read first and left as it is only on proof: two reads in a row agree with
        // the image and nothing more is heard after them (a further answer means one of them
        // answered another request). Anything else writes the block (and verifies it). Blocks that touch the code addresses AlwaysWriteFrom..AlwaysWriteTo are
        // always written. Off by default.
        bool SkipIdentical = false;
        int AlwaysWriteFrom = 0;
        int AlwaysWriteTo = -1;
    };
    // Verified, with the communicator's retries, answer time-out and pacing.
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
    int BlockCount() const;
    // Why the transfer failed, and at which block (0-based; BlockCount() when it did not fail).
    enum class TFailure : uint8_t {
        None,
        Link,     // the controller did not take an exchange: the Ethernet link or the controller
        NoAnswer, // the module's acknowledgement or read-back did not come (whole)
        Differs,  // the module answered, but its memory did not take the block as sent
        Cancelled,
    };
    TFailure Failure() const { return fFailure; }
    int FailedBlock() const { return fBlock; }

private:
    // Quiet: until the module has sent nothing for QuietMs (after a failed read, or after a
    // comparing read, whose answer counts only when nothing else followed it).
    enum class TState : uint8_t { SendBlock, Pause, AwaitAck, Quiet, SendRead, AwaitData, Compare, Done };
    // What comes after the quiet time.
    enum class TAfterQuiet : uint8_t { Read, Write, JudgeCompare };
    static constexpr int QuietMs = 30;
    // After two agreeing comparing reads: a second answer to one of them follows at once, within a
    // poll of the tunnel; a longer wait would cost every skipped block of a resume.
    static constexpr int CompareQuietMs = 15;
    // Comparing reads that must agree with the image before a block is left as it is.
    static constexpr int CompareProof = 2;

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
    int64_t JudgeCompare(int64_t Now);
    int64_t QuietThen(int64_t Now, TAfterQuiet Then, int Ms = QuietMs);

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
    TFailure fFailure = TFailure::None;
    TFailure fLastTrouble = TFailure::None; // what the last failed attempt ran into
    bool fComparing = false;     // the read under way is a comparing read, not the verify
    TAfterQuiet fAfterQuiet = TAfterQuiet::Read;
    bool fHeardInQuiet = false;  // the module sent something during the quiet time
    int fQuietMs = QuietMs;      // the length of the current quiet time
    int fCompareReads = 0;       // comparing reads of the current block
    int fCompareAgreed = 0;      // of them, clean answers equal to the image
    bool fBlockSent = false;
    int fWritten = 0;
    int fSkipped = 0;
};
