// Server streams whose bytes reach the client with gaps, and whose client's STOP_SENDING is
// never answered: the hostile mode of `FLOOD ... gap=N` (testbed/README.md).
//
// The QUIC stack writes the listed streams as usual; `filter` rewrites each packet's frames
// before they are encrypted (quic::ServerSetup::frame_filter). Of a listed stream's STREAM
// frame only the bytes at the multiples of the gap and the stream's last byte go out, each as
// a one-byte frame (the last byte keeps the client's flow-control count equal to the stack's); the
// stream's head (its first bytes, up to the gap) goes out with the frames that reach into the
// last gap before the stream's end, so it arrives last; and a RESET_STREAM for a listed
// stream becomes padding.
// The stack believes that everything went out as it wrote it, so it never sends the missing
// bytes again once the client has stopped the stream. Frames the filter cannot walk end its
// look at that packet (the rest goes out unchanged).
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace testbed {

class GappedStreams {
public:
    explicit GappedStreams(uint64_t gap) : gap_(gap) {}
    void set_gap(uint64_t gap) { gap_ = gap; }
    // A stream to send with gaps: `end` is the offset after its last byte, `head` its first
    // bytes (those below the gap are kept, at most kMaxHead). One entry per flood stream, kept
    // while the connection lives (as the streams are).
    void add(uint64_t stream_id, uint64_t end, std::span<const uint8_t> head);
    void filter(std::span<uint8_t> frames) const;

private:
    struct Stream {
        uint64_t end = 0;
        std::vector<uint8_t> head;
    };
    static constexpr uint64_t kMaxHead = 64;
    uint64_t gap_;
    std::unordered_map<uint64_t, Stream> streams_;
};

}  // namespace testbed
