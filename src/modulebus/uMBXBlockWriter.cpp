#include "modulebus/uMBXBlockWriter.h"

#include "platform/Platform.h"

#include <algorithm>
#include <climits>
#include <cstring>

TMBXBlockWriter::TMBXBlockWriter(TMBXCommunicator& Comm, int32_t NAD, std::vector<uint8_t> Bytes, uint16_t Address,
                                 const TOptions& Options, TCancelPoint CancelPoint)
    : fComm(Comm), fNAD(NAD), fBytes(std::move(Bytes)), fAddress(Address), fOptions(Options),
      fCancelPoint(std::move(CancelPoint))
{
    fState = FirstState();
}

TMBXBlockWriter::TOptions TMBXBlockWriter::Standard(const TMBXCommunicator& Comm)
{
    TOptions options;
    options.Retries = std::clamp(Comm.CommSettings().MaxRetryMBX, MinRetryMBX, MaxRetryMBXLimit);
    options.Fast = Comm.FastBlockTransfer();
    options.AnswerTimeoutMs = Comm.CommSettings().TimeoutMBXSend;
    return options;
}

int TMBXBlockWriter::BlockCount() const
{
    return int((fBytes.size() + mbx::MaxBlock - 1) / mbx::MaxBlock);
}

int TMBXBlockWriter::BlockSize(int Block) const
{
    return int(std::min<size_t>(mbx::MaxBlock, fBytes.size() - size_t(Block) * mbx::MaxBlock));
}

uint16_t TMBXBlockWriter::BlockAddress(int Block) const
{
    return static_cast<uint16_t>(fAddress + mbx::MaxBlock * Block);
}

int64_t TMBXBlockWriter::Step(int64_t Now)
{
    switch (fState) {
    case TState::SendBlock:
        if (BlockCount() == 0)
            return Finish(false);
        // A cancel pressed before the first block leaves the module's memory untouched.
        if (!fAskedFirst) {
            fAskedFirst = true;
            if (Cancelled(0))
                return Finish(false);
        }
        fBlocksBegun = std::max(fBlocksBegun, fBlock + 1);
        if (!SendBlockFrames()) {
            fLastTrouble = TFailure::Link;
            return SendFailed(Now);
        }
        fBlockSent = true;
        fGotAck = false;
        fPauseEnd = platform::TickCount() + StorePauseMs;
        fState = TState::Pause;
        return fPauseEnd;
    case TState::Pause:
        if (Now < fPauseEnd)
            return fPauseEnd;
        // The acknowledgement is awaited from the end of the pause; one that came meanwhile counts.
        fState = TState::AwaitAck;
        fDeadline = Now + fOptions.AnswerTimeoutMs;
        [[fallthrough]];
    case TState::AwaitAck:
        if (fGotAck)
            return fOptions.Verify ? StartRead(Now) : BlockDone(Now);
        if (Now <= fDeadline)
            return fDeadline + 1;
        fLastTrouble = TFailure::NoAnswer;
        return SendFailed(Now);
    case TState::Quiet:
        if (Now - fLastHeard < fQuietMs && Now < fDeadline)
            return std::min(fLastHeard + fQuietMs, fDeadline);
        switch (fAfterQuiet) {
        case TAfterQuiet::Write:
            fState = TState::SendBlock;
            return Now;
        case TAfterQuiet::JudgeCompare:
            return JudgeCompare(Now);
        case TAfterQuiet::Read:
            break;
        }
        return StartRead(Now);
    case TState::Compare:
        return StartCompare(Now);
    case TState::SendRead:
        return StartRead(Now);
    case TState::AwaitData:
        if (fComparing && (fStreamTooLong || fStreamEnded || Now > fDeadline))
            return CompareEnded(Now, fStreamEnded && !fStreamTooLong);
        if (fStreamTooLong)
            return ReadFailed(Now);
        if (fStreamEnded)
            return BlockRead(Now);
        return Now > fDeadline ? ReadFailed(Now) : fDeadline + 1;
    case TState::Done:
        break;
    }
    return INT64_MAX;
}

bool TMBXBlockWriter::Offer(const TPCANMsg& Msg, int64_t Now)
{
    if (Msg.MSGTYPE != MSGTYPE_EXTENDED)
        return false;
    const uint32_t last = static_cast<uint32_t>(mbx::DataLast + fNAD);
    const uint32_t more = static_cast<uint32_t>(mbx::DataMore + fNAD);
    if (fState == TState::Quiet) {
        if ((Msg.ID & mbx::MaxNAD) != uint32_t(fNAD) || (Msg.ID & mbx::CommandMask) == uint32_t(mbx::Announce))
            return false;
        fLastHeard = Now;
        fHeardInQuiet = true;
        return true;
    }
    if (fState == TState::Pause || fState == TState::AwaitAck) {
        if (fGotAck || Msg.ID != last)
            return false;
        fGotAck = true;
        return true;
    }
    if (fState != TState::AwaitData || fStreamEnded || fStreamTooLong || (Msg.ID != last && Msg.ID != more))
        return false;
    const int size = BlockSize(fBlock);
    const int n = std::min<int>(Msg.LEN, 8);
    for (int i = 0; i < n; ++i, ++fReadTotal)
        if (fReadTotal < size)
            fRead[fReadTotal] = Msg.DATA[i];
    // More than the block can only fail; a module that keeps sending "more to follow" must not keep
    // the transfer here for ever.
    fStreamTooLong = fReadTotal > size;
    fStreamEnded = Msg.ID == last;
    fDeadline = Now + fOptions.AnswerTimeoutMs;
    return true;
}

// Each frame in its own controller exchange, unless fast block transfer sends the address and the
// data frames before the last together. The last frame goes on its own; the pause follows.
bool TMBXBlockWriter::SendBlockFrames()
{
    const int size = BlockSize(fBlock);
    uint8_t buffer[mbx::MaxBlock] = {};
    std::memcpy(buffer, fBytes.data() + size_t(fBlock) * mbx::MaxBlock, size_t(size));
    const int frames = (size + 7) / 8;
    const uint16_t address = BlockAddress(fBlock);
    const uint8_t addressData[2] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    bool ok;
    {
        TTunnelHold hold(fComm.OBusMBXTunneller(), fOptions.Fast);
        ok = fComm.SendFrameTo(fNAD, mbx::WriteCodeCmd, addressData, 2);
        for (int i = 0; ok && i < frames - 1; ++i)
            ok = fComm.SendFrameTo(fNAD, mbx::StreamData, buffer + 8 * i, 8);
    }
    return ok && fComm.SendFrameTo(fNAD, mbx::StrendData, buffer + 8 * (frames - 1), size - 8 * (frames - 1));
}

bool TMBXBlockWriter::SendReadRequest()
{
    std::memset(fRead, 0, sizeof(fRead));
    fReadTotal = 0;
    fStreamEnded = false;
    fStreamTooLong = false;
    const int size = BlockSize(fBlock);
    const uint16_t address = BlockAddress(fBlock);
    const uint8_t data[4] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                             static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    if (!fComm.SendFrameTo(fNAD, mbx::ReadCodeCmd, data, 4))
        return false;
    fState = TState::AwaitData;
    fDeadline = platform::TickCount() + fOptions.AnswerTimeoutMs;
    return true;
}

int64_t TMBXBlockWriter::StartRead(int64_t Now)
{
    if (!SendReadRequest()) {
        fLastTrouble = TFailure::Link;
        return ReadFailed(Now);
    }
    fLastTrouble = TFailure::NoAnswer; // until the whole answer is in
    return fDeadline + 1;
}

int64_t TMBXBlockWriter::BlockRead(int64_t Now)
{
    const int size = BlockSize(fBlock);
    if (fReadTotal != size)
        return ReadFailed(Now);
    if (TMBXCommunicator::CompareBytes(fBytes.data() + size_t(fBlock) * mbx::MaxBlock, fRead, size))
        return BlockDone(Now);
    fLastTrouble = TFailure::Differs;
    if (++fPass > fOptions.Retries || Cancelled(fBlock))
        return Finish(false);
    ++fRetries;
    fSendAttempt = 0;
    fReadAttempt = 0;
    fState = TState::SendBlock;
    return Now;
}

int64_t TMBXBlockWriter::SendFailed(int64_t Now)
{
    if (++fSendAttempt > fOptions.Retries || Cancelled(fBlock))
        return Finish(false);
    ++fRetries;
    fState = TState::SendBlock;
    return Now;
}

// The rest of the failed read's answer may still be on its way: it is let pass before the next
// request, so that it is not taken for that request's answer.
int64_t TMBXBlockWriter::ReadFailed(int64_t Now)
{
    if (++fReadAttempt > fOptions.Retries || Cancelled(fBlock))
        return Finish(false);
    ++fRetries;
    return QuietThen(Now, TAfterQuiet::Read);
}

int64_t TMBXBlockWriter::QuietThen(int64_t Now, TAfterQuiet Then, int Ms)
{
    fAfterQuiet = Then;
    fQuietMs = Ms;
    fHeardInQuiet = false;
    fState = TState::Quiet;
    fLastHeard = Now;
    fDeadline = Now + fOptions.AnswerTimeoutMs;
    return Now + Ms;
}

int64_t TMBXBlockWriter::BlockDone(int64_t Now)
{
    fWritten += fBlockSent ? 1 : 0;
    fBlockSent = false;
    ++fBlock;
    if (Cancelled(fBlock))
        return Finish(false);
    if (fBlock == BlockCount())
        return Finish(true);
    fPass = 0;
    fSendAttempt = 0;
    fReadAttempt = 0;
    fCompareReads = 0;
    fCompareAgreed = 0;
    fState = FirstState();
    return Now;
}

TMBXBlockWriter::TState TMBXBlockWriter::FirstState() const
{
    return fOptions.SkipIdentical && !MustWrite(fBlock) ? TState::Compare : TState::SendBlock;
}

bool TMBXBlockWriter::MustWrite(int Block) const
{
    const int first = fAddress + mbx::MaxBlock * Block;
    const int last = first + BlockSize(Block) - 1;
    return BlockCount() == 0 || (first <= fOptions.AlwaysWriteTo && last >= fOptions.AlwaysWriteFrom);
}

// A read of the block as the module holds it. Stale or repeated answers must never let a block that
// differs pass as identical (neighbouring blocks of 0xFF padding look the same): the block is left as
// it is only when CompareProof reads in a row equal the image and nothing followed the last of them
// within the quiet time.
int64_t TMBXBlockWriter::StartCompare(int64_t Now)
{
    fComparing = true;
    ++fCompareReads;
    if (!SendReadRequest()) // the request could not be sent: write the block
        return CompareEnded(Now, false);
    return fDeadline + 1;
}

int64_t TMBXBlockWriter::CompareEnded(int64_t Now, bool Complete)
{
    fComparing = false;
    fReadAttempt = 0;
    const int size = BlockSize(fBlock);
    const bool equal = Complete && fReadTotal == size &&
                       TMBXCommunicator::CompareBytes(fBytes.data() + size_t(fBlock) * mbx::MaxBlock, fRead, size);
    if (Complete && !equal) {
        fState = TState::SendBlock;
        return Now;
    }
    if (!equal) // the rest of an incomplete answer may still come: it is let pass before the block's frames
        return QuietThen(Now, TAfterQuiet::Write);
    // The reads follow one another at once, as the read-back's do; only after the last one is the
    // module given the quiet time in which a further answer would show that one of them was not
    // the answer to its own request.
    if (++fCompareAgreed < CompareProof)
        return StartCompare(Now);
    return QuietThen(Now, TAfterQuiet::JudgeCompare, CompareQuietMs);
}

int64_t TMBXBlockWriter::JudgeCompare(int64_t Now)
{
    if (fHeardInQuiet)
        fCompareAgreed = 0;
    if (fCompareAgreed >= CompareProof) {
        ++fSkipped;
        return BlockDone(Now);
    }
    // No proof within the attempts a read gets: writing is always safe.
    if (fCompareReads >= CompareProof + fOptions.Retries) {
        fState = TState::SendBlock;
        return Now;
    }
    return StartCompare(Now);
}

bool TMBXBlockWriter::Cancelled(int Done)
{
    if (!fCancelPoint)
        return false;
    const uint32_t total = uint32_t(fBytes.size());
    if (fCancelPoint(platform::ScaleRoundHalfEven(uint32_t(Done), uint32_t(BlockCount()), total), total))
        fCanceled = true;
    return fCanceled;
}

int64_t TMBXBlockWriter::Finish(bool Ok)
{
    fOk = Ok && !fCanceled;
    if (!fOk)
        fFailure = fCanceled ? TFailure::Cancelled : fLastTrouble == TFailure::None ? TFailure::Link : fLastTrouble;
    fState = TState::Done;
    return INT64_MAX;
}
