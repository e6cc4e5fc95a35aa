// The card simulator's side of the line under any host: its stream cutter
// and its card. Input: a list of pieces, each a tag byte, a length byte and
// that many bytes; by tag the bytes go out as raw junk, as a good request
// frame (the first two bytes its control word), as the trigger sequence, or
// the line stays silent past the gap. Every frame handed out must be a good
// one, every answer must carry an item and frame up as a good frame.
#include "cardsim/card.h"
#include "cardsim/frames.h"
#include "harness.h"

#include <cstring>

using namespace cardsim;

namespace {

const Config& config(uint8_t form) {
    static Config cfgs[3];
    static bool made = false;
    if (!made) {
        for (int i = 0; i < 3; i++) {
            cfgs[i].ram_units = 8;
            cfgs[i].ws_units = 5;
            cfgs[i].flash_size = 0x20000;
            cfgs[i].form = static_cast<Form>(i);
        }
        made = true;
    }
    return cfgs[form % 3];
}

void answer(Card& card, CardEvents& ev, const Bytes& f) {
    fuzz::check(frame_good(f.data(), f.size()), "a frame handed out has a bad check word");
    WORD ctl = frame_ctl(f);
    Request rq = card.classify(static_cast<WORD>(ctl & 0x1FFF), frame_info(f), frame_info_len(f));
    Answer a = card.execute(rq, ev);
    fuzz::check(a.info.size() >= 2, "an answer without an item");
    Bytes out = build_frame(0, 0, static_cast<WORD>(0x4000 | a.code), a.info.data(), a.info.size());
    fuzz::check(frame_good(out.data(), out.size()), "an answer frame with a bad check word");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Card card(config(data[0]));
    CardEvents ev;
    RxParser rx(0.2);
    double t = 0;
    size_t at = 1;
    while (at + 2 <= size) {
        uint8_t tag = data[at] & 3;
        size_t n = std::min<size_t>(data[at + 1], size - at - 2);
        const uint8_t* p = data + at + 2;
        at += 2 + n;
        Bytes bytes;
        if (tag == 0) bytes.assign(p, p + n);
        if (tag == 1 && n >= 2) {
            WORD ctl = static_cast<WORD>(0x8000 | p[0] | (p[1] << 8));
            bytes = build_frame(0, 0, ctl, p + 2, std::min<size_t>(n - 2, 512));
        }
        if (tag == 2) bytes = trigger_wire();
        if (tag == 3) t += 1.0;
        rx.feed(bytes.data(), bytes.size(), t);
        t += 0.001;
        for (RxParser::Event e = rx.next(t); e.type != RxParser::Event::None; e = rx.next(t)) {
            if (e.type == RxParser::Event::Trigger) {
                card.wake();
                fuzz::check(!card.trigger_info().empty(), "an empty trigger answer");
            } else {
                answer(card, ev, e.bytes);
            }
        }
        rx.take_junk();
    }
    DWORD base = 0;
    Bytes out = card.flash_out(&base);
    fuzz::check(out.size() <= 0x20000, "a flash image larger than the flash");
    return 0;
}
