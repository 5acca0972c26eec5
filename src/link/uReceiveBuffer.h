// The receive side of the O-bus link: partial frames kept apart per sender, and the frames they
// yield. Pure byte handling; the communicator owns the socket and decides what a frame means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TReceivedFrame {
    std::string FrameText; // the whole frame as uppercase hexadecimal text
    std::string DataText;  // its payload as uppercase hexadecimal text (empty when L = 2)
    int32_t FromNAD = 0;
    int32_t ToNAD = 0;
    uint8_t Direction = 0;
    uint8_t MsgType = 0;
};

// Each sender (address and port) has its own partial frame, so a datagram from one host can never
// stand in front of another's answer. Within one sender's bytes, a start that can no longer become
// a frame is dropped and the next marker looked at; a start that still waits for more bytes gives
// way to a complete valid frame behind it. A frame split over several datagrams of one sender is
// joined.
//
// A datagram costs time in proportion to its size plus the one unfinished frame kept from before:
// every marker is judged in constant time (frame checksums come from running sums, not from a
// pass over each candidate's body), and nothing is moved while the markers are judged.
class TReceiveBuffer {
public:
    // Senders with a partial frame kept at once; a new sender beyond this replaces the one that
    // sent least recently.
    static constexpr size_t MaxSenders = 16;

    // Takes one datagram's bytes from Sender and appends every frame that is now complete and
    // valid to Frames, in order.
    void Feed(const std::string& Sender, const uint8_t* Data, size_t Size, std::vector<TReceivedFrame>& Frames);
    // True when no sender has a partial frame.
    bool Empty() const { return fSenders.empty(); }
    void Clear() { fSenders.clear(); }

private:
    struct TSenderBytes {
        std::string Sender;
        std::vector<uint8_t> Bytes;
        uint64_t LastFed = 0;
    };
    TSenderBytes* Find(const std::string& Sender);
    TSenderBytes& Add(const std::string& Sender);

    std::vector<TSenderBytes> fSenders;
    uint64_t fFeeds = 0;
    std::vector<uint16_t> fChain; // the frame checksums' running sums, room kept between datagrams
};

// First frame marker (the bytes AA 55) at or after From; npos when there is none.
size_t FindFrameMarker(const uint8_t* Data, size_t Size, size_t From = 0);
