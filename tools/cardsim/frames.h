// The card's side of the line: building response frames, and cutting the
// host's byte stream into trigger sequences, good frames and junk.
//
// This is the simulator's own code on purpose: it shares the CRC and the
// layout constants with the program, never its link layer, so that a fault
// there is not mirrored here.
#pragma once

#include <cstddef>
#include <vector>

#include "common/types.h"

namespace cardsim {

using Bytes = std::vector<BYTE>;

// A whole frame: 32 32 02, des, src, len, ctl, info, check word.
Bytes build_frame(WORD des, WORD src, WORD ctl, const BYTE* info, size_t n);

// True when the `n` bytes at `p` are a whole frame whose check word holds.
bool frame_good(const BYTE* p, size_t n);

// Field readers of a frame that frame_good accepted.
WORD frame_des(const Bytes& f);
WORD frame_src(const Bytes& f);
WORD frame_ctl(const Bytes& f);
size_t frame_info_len(const Bytes& f);
const BYTE* frame_info(const Bytes& f);

// The trigger sequence as it stands on the wire (13 bytes).
const Bytes& trigger_wire();

// Takes the host's bytes as they arrive and hands out, in order, what they
// hold. A frame start (32 32 02) is held until its whole frame is in; a
// frame that cannot be one (length below 2 or above 514, bad check word) or
// whose body stops for longer than the gap is dropped, and the hunt goes on
// from the byte behind its first start byte, so a trigger hidden behind a
// broken frame is still found.
class RxParser {
public:
    struct Event {
        enum Type { None, Trigger, Frame } type = None;
        Bytes bytes;  // the trigger or the whole frame
    };

    explicit RxParser(double gap_s) : gap_s_(gap_s) {}

    void feed(const BYTE* p, size_t n, double now);
    // The next trigger or good frame, or type None when nothing more can be
    // decided yet (call again after more bytes or after deadline()).
    Event next(double now);
    // When a held partial frame will be given up (a large number if none).
    double deadline() const;
    // Bytes given up as junk since the last call.
    size_t take_junk();
    // Treats the held bytes as fresh (the line was held off, not silent).
    void touch(double now) { last_ = now; }

private:
    size_t hunt(size_t from, bool* trigger) const;
    void drop_front(size_t n, bool junk);

    Bytes buf_;
    double last_ = 0;
    double gap_s_;
    size_t junk_ = 0;
};

}  // namespace cardsim
