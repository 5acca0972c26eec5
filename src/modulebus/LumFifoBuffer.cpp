/*
 * Keeps a byte queue in a single block used as a ring, tracked by the offset of the oldest byte,
 * the offset of the next write and the count held. Writes and reads split into two copies where
 * the data crosses the block's end. Read, peek and discard all clamp the request to what is held
 * through Available, and share the end-of-block rule.
 */
#include "modulebus/LumFifoBuffer.h"

#include <cstring>

TLumFifoBuffer::TLumFifoBuffer(int ACapacity)
    : FCapacity(ACapacity > 0 ? ACapacity : 0)
{
    // Left uninitialised on purpose: the tunnel's queues are several megabytes each and only the
    // bytes written are ever read.
    FBuffer.reset(new uint8_t[size_t(FCapacity)]);
}

void TLumFifoBuffer::Clear()
{
    FStartIndex = 0;
    FWriteIndex = 0;
    FDataLength = 0;
}

void TLumFifoBuffer::WriteBuffer(const void* ABuffer, int ASize)
{
    if (ASize <= 0)
        return;
    // The check comes before any copy, so an overflow changes no offset or count.
    if (ASize > FCapacity - FDataLength)
        throw ELumFifoBufferOverflow();
    const auto* src = static_cast<const uint8_t*>(ABuffer);
    int head = FCapacity - FWriteIndex;
    int tail = 0;
    // With capacity 10, write offset 8 and 5 bytes, 2 go to offsets 8..9 and 3 to 0..2, leaving
    // the write offset at 3. Writing exactly up to the end leaves it at Capacity, and the next
    // write goes entirely to offset 0 as its tail.
    if (ASize < head)
        head = ASize;
    else
        tail = ASize - head;
    if (head > 0) {
        std::memcpy(FBuffer.get() + FWriteIndex, src, size_t(head));
        FWriteIndex += head;
        FDataLength += head;
    }
    if (tail > 0) {
        std::memcpy(FBuffer.get(), src + head, size_t(tail));
        FWriteIndex = tail;
        FDataLength += tail;
    }
}

int TLumFifoBuffer::CopyFront(uint8_t* ABuffer, int n) const
{
    int head = FCapacity - FStartIndex;
    int tail = 0;
    if (n < head)
        head = n;
    else
        tail = n - head;
    int start = FStartIndex;
    if (head > 0) {
        std::memcpy(ABuffer, FBuffer.get() + start, size_t(head));
        start += head;
    }
    if (tail > 0) {
        std::memcpy(ABuffer + head, FBuffer.get(), size_t(tail));
        start = tail;
    }
    // The returned offset follows the same rule: exactly reaching the end gives Capacity, and
    // wrapping gives the tail length.
    return start;
}

int TLumFifoBuffer::ReadBuffer(void* ABuffer, int ASize)
{
    const int n = Available(ASize);
    if (n <= 0)
        return 0;
    // CopyFront is const, so the start offset and count change only here, after the copy.
    FStartIndex = CopyFront(static_cast<uint8_t*>(ABuffer), n);
    FDataLength -= n;
    return n;
}

int TLumFifoBuffer::PeekBuffer(void* ABuffer, int ASize) const
{
    const int n = Available(ASize);
    if (n <= 0)
        return 0;
    CopyFront(static_cast<uint8_t*>(ABuffer), n);
    return n;
}

void TLumFifoBuffer::DataUsed(int ASize)
{
    const int n = Available(ASize);
    if (n <= 0)
        return;
    const int head = FCapacity - FStartIndex;
    // Same end-of-block rule as reading: consuming exactly up to the end leaves the offset at
    // Capacity, anything beyond continues from offset 0.
    if (n < head)
        FStartIndex += n;
    else
        FStartIndex = n > head ? n - head : FCapacity;
    FDataLength -= n;
}
