#include "link/uReceiveBuffer.h"

#include "link/uOBus.h"

#include <algorithm>

size_t FindFrameMarker(std::string_view Hex, size_t From)
{
    for (size_t at = Hex.find("AA55", From); at != std::string_view::npos; at = Hex.find("AA55", at + 1))
        if (at % 2 == 0)
            return at;
    return std::string_view::npos;
}

namespace {

// Where a complete valid frame starts behind the first marker of text; npos when none does.
size_t LaterFrame(const std::string& text)
{
    size_t frameChars = 0;
    for (size_t at = FindFrameMarker(text, 2); at != std::string::npos; at = FindFrameMarker(text, at + 2))
        if (CheckFrame(std::string_view(text).substr(at), frameChars) == TFrameCheck::fcFrame)
            return at;
    return std::string::npos;
}

// Takes every frame the text now holds; what stays is empty or the start of a frame that still
// waits for more text.
void TakeFrames(std::string& text, std::vector<TReceivedFrame>& frames)
{
    for (;;) {
        const size_t marker = FindFrameMarker(text);
        if (marker == std::string::npos) {
            text.clear();
            return;
        }
        text.erase(0, marker);
        size_t frameChars = 0;
        switch (CheckFrame(text, frameChars)) {
        case TFrameCheck::fcFrame: {
            TReceivedFrame f;
            ParseFrame(text, f.FrameText, f.FromNAD, f.ToNAD, f.Direction, f.MsgType, f.DataText);
            frames.push_back(std::move(f));
            break;
        }
        case TFrameCheck::fcInvalid:
            text.erase(0, 2); // this marker starts nothing; look for the next one
            break;
        case TFrameCheck::fcIncomplete: {
            const size_t later = LaterFrame(text);
            if (later == std::string::npos)
                return;
            text.erase(0, later);
            break;
        }
        }
    }
}

} // namespace

TReceiveBuffer::TSenderText* TReceiveBuffer::Find(const std::string& Sender)
{
    for (TSenderText& s : fSenders)
        if (s.Sender == Sender)
            return &s;
    return nullptr;
}

TReceiveBuffer::TSenderText& TReceiveBuffer::Add(const std::string& Sender)
{
    if (fSenders.size() >= MaxSenders) {
        auto oldest = std::min_element(fSenders.begin(), fSenders.end(),
                                       [](const TSenderText& a, const TSenderText& b) { return a.LastFed < b.LastFed; });
        fSenders.erase(oldest);
    }
    fSenders.push_back(TSenderText{Sender, std::string(), 0});
    return fSenders.back();
}

void TReceiveBuffer::Feed(const std::string& Sender, std::string_view Hex, std::vector<TReceivedFrame>& Frames)
{
    TSenderText* s = Find(Sender);
    if (!s) {
        // A new partial text starts at a marker; a datagram without one is not ours to keep.
        const size_t marker = FindFrameMarker(Hex);
        if (marker == std::string_view::npos)
            return;
        s = &Add(Sender);
        s->Text.assign(Hex.substr(marker));
    } else {
        s->Text.append(Hex);
    }
    s->LastFed = ++fFeeds;
    TakeFrames(s->Text, Frames);
    // What stays is shorter than the longest frame, so a sender's text never grows past that.
    if (s->Text.empty())
        fSenders.erase(fSenders.begin() + (s - fSenders.data()));
}
