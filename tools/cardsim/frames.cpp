/*
 * Builds frames around a CRC check word and splits an incoming byte stream back into frames and
 * trigger sequences. Arriving bytes collect in one buffer; each request for an event discards what
 * cannot start anything, then takes a complete item off the front or leaves a partial one there.
 * The time of the last arrival decides when a stalled frame is given up, so callers must use the
 * same clock for feeding, polling and the deadline.
 */
#include "cardsim/frames.h"

#include <algorithm>
#include <cstring>

#include "crc/pccrc.h"
#include "protocol/pcmsg.h"
#include "protocol/pcomapi.h"

namespace cardsim {

namespace {

const BYTE FRAME_START[3] = {FRAME_SYN, FRAME_SYN, FRAME_STX};
// 3 + 2 + 2 + 2 + 2 bytes. The control word is not included, because the length field already
// counts it.
constexpr size_t FRAME_OVERHEAD = 11;  // start bytes, des, src, len, check word

WORD word_at(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

void put_word(Bytes& out, WORD w) {
    out.push_back(static_cast<BYTE>(w & 0xFF));
    out.push_back(static_cast<BYTE>(w >> 8));
}

// True when the `avail` bytes at `p` begin `pat`, or are all of them a
// beginning of it (more bytes may complete it).
bool starts(const BYTE* p, size_t avail, const BYTE* pat, size_t n) {
    return std::memcmp(p, pat, std::min(avail, n)) == 0;
}

}  // namespace

// Four info bytes give a length field of 6 and a frame of 17 bytes. Words go out low byte first.
Bytes build_frame(WORD des, WORD src, WORD ctl, const BYTE* info, size_t n) {
    Bytes f(FRAME_START, FRAME_START + 3);
    put_word(f, des);
    put_word(f, src);
    put_word(f, static_cast<WORD>(n + 2));
    put_word(f, ctl);
    f.insert(f.end(), info, info + n);
    // The start bytes stay outside the CRC, and frame_good skips the same three.
    WORD crc = CRCGENN(CRC_START, f.data() + 3, static_cast<DWORD>(f.size() - 3));
    put_word(f, static_cast<WORD>(crc ^ 0xFFFF));
    return f;
}

bool frame_good(const BYTE* p, size_t n) {
    // The shortest frame is 13 bytes: the overhead plus a control word with no info. This also
    // makes the reads below stay within the buffer.
    if (n < FRAME_OVERHEAD + 2 || !starts(p, 3, FRAME_START, 3)) return false;
    WORD len = word_at(p + 7);
    if (len < 2 || len > MSG_LEN_MAX || n != len + FRAME_OVERHEAD) return false;
    // Running the CRC over the data and its complemented check word leaves a fixed residue when
    // both are intact, so the check word need not be extracted.
    return CRCGENN(CRC_START, p + 3, static_cast<DWORD>(n - 3)) == CRC_RESIDUE;
}

WORD frame_des(const Bytes& f) { return word_at(f.data() + 3); }
WORD frame_src(const Bytes& f) { return word_at(f.data() + 5); }
WORD frame_ctl(const Bytes& f) { return word_at(f.data() + 9); }
size_t frame_info_len(const Bytes& f) { return f.size() - FRAME_OVERHEAD - 2; }
const BYTE* frame_info(const Bytes& f) { return f.data() + FRAME_HEAD + 2; }

const Bytes& trigger_wire() {
    static const Bytes wire = [] {
        Bytes b(TRIGGER_SEQ, TRIGGER_SEQ + TRIGGER_LEN);
        b.push_back(TRIGGER_END);
        return b;
    }();
    return wire;
}

void RxParser::feed(const BYTE* p, size_t n, double now) {
    // An empty feed must not restart the gap timer.
    if (n == 0) return;
    buf_.insert(buf_.end(), p, p + n);
    last_ = now;
}

// Returns the first place where a frame or trigger starts or might start. A matching tail shorter
// than the pattern counts too, so a start split between two feeds is not thrown away.
size_t RxParser::hunt(size_t from, bool* trigger) const {
    const Bytes& trig = trigger_wire();
    for (size_t i = from; i < buf_.size(); i++) {
        size_t avail = buf_.size() - i;
        if (starts(&buf_[i], avail, FRAME_START, 3)) {
            *trigger = false;
            return i;
        }
        if (starts(&buf_[i], avail, trig.data(), trig.size())) {
            *trigger = true;
            return i;
        }
    }
    return buf_.size();
}

void RxParser::drop_front(size_t n, bool junk) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    if (junk) junk_ += n;
}

// Each pass either returns or drops at least one byte, so the loop ends. Only dropped bytes count
// as junk; those handed out in an event do not.
RxParser::Event RxParser::next(double now) {
    Event ev;
    const Bytes& trig = trigger_wire();
    bool expired = now >= last_ + gap_s_;
    for (;;) {
        bool is_trigger = false;
        drop_front(hunt(0, &is_trigger), true);
        if (buf_.empty()) return ev;
        if (is_trigger) {
            if (buf_.size() < trig.size()) return ev;
            ev.type = Event::Trigger;
            ev.bytes.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(trig.size()));
            drop_front(trig.size(), false);
            return ev;
        }
        if (buf_.size() < FRAME_HEAD) {
            // Fewer than three bytes are held however long the silence, which agrees with
            // deadline() giving no time for them.
            if (buf_.size() < 3 || !expired) return ev;
            drop_front(1, true);
            continue;
        }
        WORD len = word_at(&buf_[7]);
        if (len < 2 || len > MSG_LEN_MAX) {
            drop_front(1, true);
            continue;
        }
        size_t total = len + FRAME_OVERHEAD;
        // A length of 6 needs 17 bytes in the buffer before the check word can be tested.
        if (buf_.size() < total) {
            if (!expired) return ev;
            drop_front(1, true);
            continue;
        }
        if (!frame_good(buf_.data(), total)) {
            drop_front(1, true);
            continue;
        }
        ev.type = Event::Frame;
        ev.bytes.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(total));
        drop_front(total, false);
        return ev;
    }
}

// Relies on next() having run since the last feed, as that leaves a held partial frame at the very
// front of the buffer.
double RxParser::deadline() const {
    if (buf_.size() >= 3 && starts(buf_.data(), 3, FRAME_START, 3)) return last_ + gap_s_;
    return 1e300;
}

size_t RxParser::take_junk() {
    size_t j = junk_;
    junk_ = 0;
    return j;
}

}  // namespace cardsim
