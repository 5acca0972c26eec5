// A first-in, first-out queue of raw bytes in one fixed block used as a ring. The CAN tunnel keeps
// its send and receive queues in two of these; the buffer itself knows nothing of CAN frames.
// Not thread-safe: every user runs on the main thread.
#pragma once

#include "platform/Exceptions.h"

#include <cstdint>
#include <memory>

class ELumFifoBuffer : public EKorvoError {
public:
    using EKorvoError::EKorvoError;
};

class ELumFifoBufferOverflow : public ELumFifoBuffer {
public:
    ELumFifoBufferOverflow() : ELumFifoBuffer("TLumFifoBuffer.WriteBuffer - Buffer overflow.") {}
};

class TLumFifoBuffer {
public:
    // Allocates the block once (a negative capacity counts as 0); nothing is allocated later.
    explicit TLumFifoBuffer(int ACapacity);
    TLumFifoBuffer(const TLumFifoBuffer&) = delete;
    TLumFifoBuffer& operator=(const TLumFifoBuffer&) = delete;

    int DataLength() const { return FDataLength; }
    int Capacity() const { return FCapacity; }
    int FreeSpace() const { return FCapacity - FDataLength; }

    // Forgets everything held; the block is not erased.
    void Clear();
    // Appends ASize bytes. ASize <= 0 does nothing. More than FreeSpace raises
    // ELumFifoBufferOverflow and leaves the buffer exactly as it was.
    void WriteBuffer(const void* ABuffer, int ASize);
    // Removes up to ASize bytes from the front into ABuffer; returns the count.
    int ReadBuffer(void* ABuffer, int ASize);
    // Copies what ReadBuffer would deliver, leaving the buffer unchanged.
    int PeekBuffer(void* ABuffer, int ASize) const;
    // Removes up to ASize bytes from the front without copying them.
    void DataUsed(int ASize);

private:
    // Copies n bytes from the front into ABuffer and returns the start offset after them.
    int CopyFront(uint8_t* ABuffer, int n) const;
    int Available(int ASize) const { return ASize < FDataLength ? ASize : FDataLength; }

    std::unique_ptr<uint8_t[]> FBuffer;
    int FCapacity;
    int FDataLength = 0;
    int FStartIndex = 0; // oldest byte held; Capacity means "at the end, continue at 0"
    int FWriteIndex = 0; // where the next byte goes; Capacity as above
};
