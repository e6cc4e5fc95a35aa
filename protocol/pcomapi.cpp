// PCOMAPI: one request and its answer, the items, the data blocks.
#include "protocol/pcomapi.h"

#include "errors/pcermsg.h"
#include "hw/pctimer.h"
#include "hw/pcuart.h"
#include "protocol/pctrace.h"
#include "ui/pcui.h"

#include <cstdio>
#include <cstring>

const BYTE TRIGGER_SEQ[TRIGGER_LEN] = {0x57, 0x41, 0x4B, 0x45, 0x2D, 0x4C, 0x4F, 0x41, 0x44, 0x45, 0x52, 0x00};

namespace {

constexpr WORD ITEM_HEAD = 2;   // the indicator word
constexpr WORD ITEM_DATA = 3;   // indicator word and length byte

WORD word_at(const BYTE* p) {
    return WORD(p[0] | p[1] << 8);
}

// Stale answers. An answer has nothing that names its request: it is the
// next frame the link accepts (a response's sequence bit is always 1). So
// nothing may be waiting when a request goes out, and the answers the card
// gives to the extra copies of a repeated request must be out of the way
// before the next request goes out:
// - A new request first discards the input still waiting: it answers
//   something earlier.
// - A request sent again, within one call or by the caller's next call
//   with the same bytes (the trigger step repeats its sequence call after
//   call), is no new request: a late answer to an earlier copy waiting on
//   the line is its answer, and is kept.
// - Once an answer is taken after n copies, up to n - 1 further frames are
//   the card's answers to the other copies (a card answers each copy; a
//   late card the copies that waited in its input, from its saved
//   response). They are received and dropped, each within
//   EXTRA_ANSWER_GUARD; the guard ends at the first one that passes empty.
// The guard: a card gives a repeat its saved response as soon as it reads
// it, so the answers to copies that waited in its input come back to back
// behind the late one, a frame time apart (0.3 s for a trigger answer at
// 1200 bit/s). A card that answers each trigger afresh after the same
// delay answers the next copy one answer wait later: 9 ticks for a group 2
// card. 16 ticks covers both and stays under the ticker's period, so the
// guard adds nothing to the console; it costs its time only after a
// repeated request whose earlier copies the card never took. (Such a card
// behind a 90-tick wait answers its next copy too late for the guard; that
// answer is discarded as stale when it comes before the next request.)
constexpr TYP_ATIMETICKS EXTRA_ANSWER_GUARD = 16;

// The request of the last call that got no answer, and how many copies of
// it went out; copies 0 when there is none.
tMSG unanswered;
WORD unanswered_len = 0;
BYTE unanswered_seq = 0;
int unanswered_copies = 0;

bool sends_again(const void* buf, WORD len) {
    return unanswered_copies > 0 && len == unanswered_len && rSeq == unanswered_seq &&
           memcmp(buf, &unanswered, len) == 0;
}

void remember_unanswered(const void* buf, WORD len, int copies) {
    memcpy(&unanswered, buf, len);
    unanswered_len = len;
    unanswered_seq = rSeq;
    unanswered_copies = copies;
}

void discard_stale_input(BYTE com_port) {
    BYTE stale[FRAME_MAX];
    WORD n = uart_discard_input(com_port, stale, sizeof stale);
    if (n == 0) return;
    char why[48];
    snprintf(why, sizeof why, "stale input, %u byte(s)", unsigned(n));
    trace_discard(why, stale, n < sizeof stale ? n : WORD(sizeof stale));
}

// One attempt's send: the trigger as it stands, anything else framed.
int16_t send_request(BYTE com_port, const void* buf, WORD len, bool trigger) {
    if (!trigger) return SEND_MSG(com_port, buf, len, SEND_TIMEOUT, MSG_TYP_REQUEST);
    trace_frame("tx", static_cast<const BYTE*>(buf), len);
    return UART_SEND(com_port, static_cast<const BYTE*>(buf), len, SEND_TIMEOUT);
}

}  // namespace

int16_t SND_RCV_MSG(BYTE com_port, void* buf, WORD* len, TYP_ATIMETICKS timeout) {
    if (!buf || !len || *len > MSG_LEN_MAX) return ERR_COM_BAD_BUFFER;
    bool trigger = memcmp(buf, TRIGGER_SEQ, TRIGGER_LEN) == 0;
    int copies = 0;
    if (sends_again(buf, *len)) copies = unanswered_copies;
    else discard_stale_input(com_port);
    unanswered_copies = 0;
    int16_t err = 0;
    for (int attempt = 0; attempt < SND_RCV_ATTEMPTS; ++attempt) {
        if (attempt > 0) trace_retry(attempt, SND_RCV_ATTEMPTS - 1);
        err = send_request(com_port, buf, *len, trigger);
        if (err != 0) {
            trace_event("send failed (%d)", err);
            if (err == ERR_COM_TIMEOUT) trace_send_held();
        } else {
            ++copies;
            tMSG answer;
            WORD sz = MSG_LEN_MAX;
            err = RECV_MSG(com_port, &answer, &sz, timeout);
            if (err == 0) {
                *len = sz;
                memcpy(buf, &answer, sz);
                if (copies > 1) skip_extra_answers(com_port, copies - 1, EXTRA_ANSWER_GUARD);
                return 0;
            }
            if (err == ERR_COM_TIMEOUT) trace_timeout(timeout);
            else trace_event("receive failed (%d)", err);
        }
        // What a failed attempt left queued must not follow as a stale copy:
        // not behind the retry, nor behind the caller's next call (the
        // trigger step sends its sequence again in a new call).
        uart_discard_output(com_port);
    }
    remember_unanswered(buf, *len, copies);
    return err;
}

void snd_rcv_reset(void) {
    unanswered_copies = 0;
}

WORD DAT2MSG(BYTE* buf, WORD ind, BYTE info_len, const void* info) {
    buf[0] = BYTE(ind & 0xFF);
    buf[1] = BYTE(ind >> 8);
    if (info_len == 0) return ITEM_HEAD;
    buf[2] = info_len;
    if (!info) return ITEM_DATA;
    memcpy(buf + ITEM_DATA, info, info_len);
    return WORD(ITEM_DATA + info_len);
}

int16_t MSG2DAT(void* buf, WORD ind, BYTE bufsz, WORD len, const BYTE* info) {
    if (!info) return -1;
    // Item lists come from the line: the walk never leaves the information,
    // and an item that runs past its end counts as absent.
    if (len > MSG_INFO_MAX) len = MSG_INFO_MAX;
    WORD pos = 0;
    while (pos < len) {
        WORD rest = WORD(len - pos);
        if (rest < ITEM_HEAD) return -1;
        WORD word = word_at(info + pos);
        bool flag = (word & IND_FLAG_BIT) != 0;
        if (!flag && rest < ITEM_DATA) return -1;
        WORD size = flag ? ITEM_HEAD : WORD(ITEM_DATA + info[pos + 2]);
        if (size > rest) return -1;
        if ((word & IND_MASK) == ind) {
            if (flag) return 0;
            BYTE n = info[pos + 2];
            if (n == 0 || n > bufsz || !buf) return -1;
            memcpy(buf, info + pos + ITEM_DATA, n);
            return n;
        }
        pos = WORD(pos + size);
    }
    return -1;
}

int16_t SND_RCV_DAT(tMSG msg, int16_t n, TYP_ATIMETICKS timeout) {
    if (n < 0 || n > int16_t(MSG_INFO_MAX)) return ERR_COM_BAD_BUFFER;
    msg.ctl = CTL_DATA;
    WORD len = WORD(n + 2);
    TICKERFLAG = 0;
    int16_t er = SND_RCV_MSG(COMPORT, &msg, &len, timeout);
    if (er == 0) {
        BYTE status[2] = {0, 0};
        if ((msg.ctl & CTL_CODE_MASK) != CTL_DATA || MSG2DAT(status, IND_STATUS, 2, WORD(len - 2), msg.info) <= 0)
            er = ERR_SDL_UNKNOWN_INFO;
        else er = card_status_code(DWORD(status[0] | status[1] << 8));
    }
    // Also after an unusable answer: the ticker shows the waits that follow.
    TICKERFLAG = 1;
    return er;
}
