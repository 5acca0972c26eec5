#include "link/uReceiveBuffer.h"

#include "link/uOBus.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cstring>

size_t FindFrameMarker(const uint8_t* Data, size_t Size, size_t From)
{
    while (From + 1 < Size) {
        const void* hit = std::memchr(Data + From, 0xAA, Size - 1 - From);
        if (!hit)
            break;
        const size_t at = size_t(static_cast<const uint8_t*>(hit) - Data);
        if (Data[at + 1] == 0x55)
            return at;
        From = at + 1;
    }
    return std::string::npos;
}

namespace {

// Judges the frame a marker starts, in constant time. The frame checksum weighs byte j of a frame
// that starts at s with weight (j - s) mod 16, so per byte position class j mod 16 one running sum
// of (byte xor 0x5A) gives the checksum of any stretch: sixteen differences, each times its weight.
// All of it is modulo 65536, exactly as the byte-by-byte sum.
class TFrameJudge {
public:
    // Chain is room for the running sums, kept by the caller from one datagram to the next.
    TFrameJudge(const uint8_t* Bytes, size_t Size, std::vector<uint16_t>& Chain) : fBytes(Bytes), fSize(Size), fChain(Chain)
    {
        fChain.resize(Size);
        for (size_t i = 0; i < Size; ++i)
            fChain[i] = uint16_t((Bytes[i] ^ 0x5A) + (i >= 16 ? fChain[i - 16] : 0));
    }

    // What the marker at Start begins; FrameBytes is the frame's size when it is one.
    TFrameCheck Judge(size_t Start, size_t& FrameBytes) const
    {
        FrameBytes = 0;
        const size_t left = fSize - Start;
        if (left < 4)
            return TFrameCheck::fcIncomplete;
        const size_t L = size_t(fBytes[Start + 2]) | (size_t(fBytes[Start + 3]) << 8);
        if (L < size_t(obus::MinAnswerBody) || L > size_t(obus::MaxAnswerBody))
            return TFrameCheck::fcInvalid;
        if (left < L + 14)
            return TFrameCheck::fcIncomplete;
        const uint16_t stored = uint16_t(fBytes[Start + 12 + L] | (fBytes[Start + 13 + L] << 8));
        if (Checksum(Start, Start + 12 + L) != stored)
            return TFrameCheck::fcInvalid;
        FrameBytes = L + 14;
        return TFrameCheck::fcFrame;
    }

private:
    // FrameChecksum of the bytes [Begin, End) with start value 0.
    uint16_t Checksum(size_t Begin, size_t End) const
    {
        uint32_t sum = 0;
        for (size_t r = 0; r < 16; ++r)
            sum += uint32_t(ChecksumWeights[(r - Begin) & 15]) * uint16_t(Below(r, End) - Below(r, Begin));
        return uint16_t(sum);
    }

    // The sum of (byte xor 0x5A) over the positions below End in class R.
    uint16_t Below(size_t R, size_t End) const
    {
        if (End <= R)
            return 0;
        return fChain[End - 1 - ((End - 1 - R) & 15)];
    }

    const uint8_t* fBytes;
    size_t fSize;
    std::vector<uint16_t>& fChain; // per position: its value plus the chain's sum 16 positions back
};

int32_t LE32(const uint8_t* p)
{
    return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
}

TReceivedFrame FrameAt(const uint8_t* p, size_t FrameBytes)
{
    TReceivedFrame f;
    f.FrameText = platform::BytesToHexText(p, FrameBytes);
    f.DataText = platform::BytesToHexText(p + 14, FrameBytes - 16);
    f.FromNAD = LE32(p + 4);
    f.ToNAD = LE32(p + 8);
    f.Direction = p[12];
    f.MsgType = p[13];
    return f;
}

// The first marker after Start whose frame is complete and valid; npos when none is.
size_t LaterFrame(const uint8_t* b, size_t n, const TFrameJudge& Judge, size_t Start)
{
    size_t frameBytes = 0;
    for (size_t at = FindFrameMarker(b, n, Start + 1); at != std::string::npos; at = FindFrameMarker(b, n, at + 1))
        if (Judge.Judge(at, frameBytes) == TFrameCheck::fcFrame)
            return at;
    return std::string::npos;
}

// Takes every frame the bytes now hold. Returns where the bytes worth keeping begin: the start of
// a frame that still waits for more, or the end when nothing is worth keeping.
size_t TakeFrames(const uint8_t* b, size_t n, std::vector<uint16_t>& Chain, std::vector<TReceivedFrame>& Frames)
{
    const TFrameJudge judge(b, n, Chain);
    size_t at = 0;
    for (;;) {
        at = FindFrameMarker(b, n, at);
        if (at == std::string::npos)
            return n;
        size_t frameBytes = 0;
        switch (judge.Judge(at, frameBytes)) {
        case TFrameCheck::fcFrame:
            Frames.push_back(FrameAt(b + at, frameBytes));
            at += frameBytes;
            break;
        case TFrameCheck::fcInvalid:
            ++at; // this marker starts nothing; look for the next one
            break;
        case TFrameCheck::fcIncomplete: {
            const size_t later = LaterFrame(b, n, judge, at);
            if (later == std::string::npos)
                return at;
            at = later;
            break;
        }
        }
    }
}

} // namespace

TReceiveBuffer::TSenderBytes* TReceiveBuffer::Find(const std::string& Sender)
{
    for (TSenderBytes& s : fSenders)
        if (s.Sender == Sender)
            return &s;
    return nullptr;
}

TReceiveBuffer::TSenderBytes& TReceiveBuffer::Add(const std::string& Sender)
{
    if (fSenders.size() >= MaxSenders) {
        auto oldest = std::min_element(fSenders.begin(), fSenders.end(),
                                       [](const TSenderBytes& a, const TSenderBytes& b) { return a.LastFed < b.LastFed; });
        fSenders.erase(oldest);
    }
    fSenders.push_back(TSenderBytes{Sender, {}, 0});
    return fSenders.back();
}

void TReceiveBuffer::Feed(const std::string& Sender, const uint8_t* Data, size_t Size,
                          std::vector<TReceivedFrame>& Frames)
{
    TSenderBytes* s = Find(Sender);
    if (!s) {
        // Nothing kept from this sender: the frames are taken from the datagram where it lies, and
        // only an unfinished frame at its end is kept. A datagram without a marker is not ours.
        const size_t marker = FindFrameMarker(Data, Size);
        if (marker == std::string::npos)
            return;
        const size_t keep = marker + TakeFrames(Data + marker, Size - marker, fChain, Frames);
        if (keep < Size) {
            s = &Add(Sender);
            s->Bytes.assign(Data + keep, Data + Size);
            s->LastFed = ++fFeeds;
        }
        return;
    }
    s->Bytes.insert(s->Bytes.end(), Data, Data + Size);
    s->LastFed = ++fFeeds;
    const size_t keep = TakeFrames(s->Bytes.data(), s->Bytes.size(), fChain, Frames);
    // What stays is shorter than the longest frame, so a sender's bytes never grow past that.
    if (keep >= s->Bytes.size())
        fSenders.erase(fSenders.begin() + (s - fSenders.data()));
    else
        s->Bytes.erase(s->Bytes.begin(), s->Bytes.begin() + std::ptrdiff_t(keep));
}
