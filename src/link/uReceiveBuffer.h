// The receive side of the O-bus link: partial frames kept apart per sender, and the frames they
// yield. Pure text handling; the communicator owns the socket and decides what a frame means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TReceivedFrame {
    std::string FrameText;
    std::string DataText;
    int32_t FromNAD = 0;
    int32_t ToNAD = 0;
    uint8_t Direction = 0;
    uint8_t MsgType = 0;
};

// Each sender (address and port) has its own partial text, so a datagram from one host can never
// stand in front of another's answer. Within one sender's text, a start that can no longer become
// a frame is dropped and the next marker looked at; a start that still waits for more text gives
// way to a complete valid frame behind it. A frame split over several datagrams of one sender is
// joined.
class TReceiveBuffer {
public:
    // Senders with a partial frame kept at once; a new sender beyond this replaces the one that
    // sent least recently.
    static constexpr size_t MaxSenders = 16;

    // Takes the hexadecimal text of one datagram from Sender and appends every frame that is now
    // complete and valid to Frames, in order.
    void Feed(const std::string& Sender, std::string_view Hex, std::vector<TReceivedFrame>& Frames);
    // True when no sender has a partial frame.
    bool Empty() const { return fSenders.empty(); }
    void Clear() { fSenders.clear(); }

private:
    struct TSenderText {
        std::string Sender;
        std::string Text;
        uint64_t LastFed = 0;
    };
    TSenderText* Find(const std::string& Sender);
    TSenderText& Add(const std::string& Sender);

    std::vector<TSenderText> fSenders;
    uint64_t fFeeds = 0;
};

// First "AA55" at or after From that starts on a byte boundary of a hexadecimal text. An odd
// position would straddle two bytes and could never be a frame start.
size_t FindFrameMarker(std::string_view Hex, size_t From = 0);
