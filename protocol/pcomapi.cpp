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
//   response). They are received and dropped, each within the extra
//   answer wait below; it ends at the first one that passes empty.
// - Answers to those copies may still come after that wait (a card slower
//   than it, or copies the card never heard), and so may an earlier run's
//   last answers at the start. While they may, an answer that cannot
//   answer this request but can be the earlier request's is dropped and
//   the wait goes on. Erase, programming, CRC and reboot answers all look
//   alike, so this catches a trigger answer, a data answer, a query answer
//   in the wrong place; the extra answer wait is what keeps the rest apart.
// - The window closes when every copy is accounted for, or when a request
//   sent once is answered in its form: the card answers in order, so what
//   it owed for earlier copies came before that answer.

// The extra answer wait: twice the longest answer delay seen in this run,
// from requests answered on their first copy that the card answers at once
// (waits of up to PROMPT_WAIT: the trigger, data blocks, query, start,
// reboot; the erase, programming and CRC waits are the card's work, and a
// repeat of those is answered from the saved response without it). Such an
// answer may be a late one owed to an earlier request; it then came before
// this request's own, so it never makes the card look slower than it is.
// Its floor is the old fixed guard: a card gives a repeat its saved response as soon as it reads it,
// so the answers to copies that waited in its input come back to back
// behind the late one, a frame time apart (0.3 s for a trigger answer at
// 1200 bit/s), and a card that answers each trigger afresh after the same
// delay answers the next copy one answer wait later: 9 ticks for a group 2
// card. 16 ticks covers both and stays under the ticker's period. Before
// any delay is seen, the trigger (many of whose copies the card may never
// have heard) gets the floor, so that case costs what it always did, and
// its late answers are caught by their form; a framed request waits as long
// as it took from its first copy to the answer taken: that answer may be
// the first copy's, so the card may take that long for each. The ceiling is
// the request's own answer wait and one delay more: the copies went out
// one answer wait apart, so a card that answers each after the same delay
// answers the next copy one wait after the answer taken, and a ceiling of
// the wait alone would race with it.
constexpr TYP_ATIMETICKS EXTRA_ANSWER_GUARD = 16;
constexpr TYP_ATIMETICKS PROMPT_WAIT = 363;

// At the start of a run: an earlier run cut short may still be owed the
// answers to the copies of its last request, and they come in the wait of
// the first trigger: as many as a call sends copies (a run whose last call
// went unanswered owes all three). A card that answers the first trigger
// copies wrongly more often than that is taken at its word, in the trigger
// step's next call. The run's first request is the trigger; a run that
// begins otherwise has no such window.
constexpr int START_OWED = SND_RCV_ATTEMPTS;

// Answers the card may still give to copies of earlier requests, the form
// they have (any form at the start), and the longest answer delay seen.
int owed = START_OWED;
bool start_of_run = true;
bool owed_any_form = true;
answer_form owed_form = {0, 0};
TYP_ATIMETICKS longest_delay = 0;
bool delay_seen = false;  // a card that answers within the tick has a delay of 0

void leave_start(bool trigger) {
    if (!start_of_run || trigger) return;
    start_of_run = false;
    owed = 0;
}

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

bool carries(const tMSG& m, WORD sz, const answer_form& f) {
    if (sz < 2 || (m.ctl & CTL_CODE_MASK) != f.ctl) return false;
    BYTE item[255];
    return MSG2DAT(item, f.ind, sizeof item, WORD(sz - 2), m.info) >= 0;
}

// The answer cannot be this request's and can be one still owed.
bool owed_elsewhere(const tMSG& m, WORD sz, const answer_form* form) {
    if (owed <= 0 || !form || carries(m, sz, *form)) return false;
    return owed_any_form || carries(m, sz, owed_form);
}

// One attempt's wait for an answer: as RECV_MSG, but an answer owed to an
// earlier request is dropped and the wait goes on to the same deadline.
int16_t receive_answer(BYTE com_port, tMSG* answer, WORD* sz, TYP_ATIMETICKS timeout,
                       const answer_form* form) {
    WORD deadline = WORD(SYSTEMTIMER() + timeout);
    for (;;) {
        BYTE seq = rSeq;
        *sz = MSG_LEN_MAX;
        int16_t err = RECV_MSG(com_port, answer, sz, timeout);
        if (err != 0 || !owed_elsewhere(*answer, *sz, form)) return err;
        rSeq = seq;  // the link took it, but it answers no request of ours
        --owed;
        trace_event("rx dropped (code %u: an answer to an earlier request, not to this one)",
                    unsigned(answer->ctl & CTL_CODE_MASK));
        timeout = ticks_left_to(deadline);
        if (timeout <= 0) return ERR_COM_TIMEOUT;
    }
}

// `since_first`: ticks from the first copy to the answer taken.
// The longest wait for an extra answer: one answer delay past the request's
// own wait (copies went out one wait apart); on a busy line, that much again
// beyond the first quiet guard.
TYP_ATIMETICKS extra_answer_ceiling(TYP_ATIMETICKS timeout) {
    int ceiling = int(timeout) + int(longest_delay);
    return ceiling > INT16_MAX ? TYP_ATIMETICKS(INT16_MAX) : TYP_ATIMETICKS(ceiling);
}

TYP_ATIMETICKS extra_answer_wait(TYP_ATIMETICKS timeout, bool trigger, TYP_ATIMETICKS since_first) {
    if (!delay_seen && !trigger)
        return since_first < EXTRA_ANSWER_GUARD ? EXTRA_ANSWER_GUARD : since_first;
    int wait = 2 * int(longest_delay);
    if (wait > extra_answer_ceiling(timeout)) wait = extra_answer_ceiling(timeout);
    return wait < EXTRA_ANSWER_GUARD ? EXTRA_ANSWER_GUARD : TYP_ATIMETICKS(wait);
}

// An answer was taken after `copies` copies, `delay` ticks after the last
// went out and `since_first` after the first.
// The first trigger answer of a run may be an earlier run's, to a trigger
// it sent just before it ended, and that run may have sent many: the
// card's answers to them and to ours may still come, and none can answer a
// framed request. So trigger answers stay owed, however many, until the
// window closes; they cost no wait, being told apart by their form.
constexpr int OWED_UNCOUNTED = INT16_MAX;

void answer_taken(BYTE com_port, int copies, TYP_ATIMETICKS delay, TYP_ATIMETICKS since_first,
                  bool trigger, TYP_ATIMETICKS timeout, const answer_form* form) {
    const bool first_trigger = start_of_run && trigger && form;
    start_of_run = false;
    owed = 0;
    if (copies == 1) {
        if (timeout <= PROMPT_WAIT) {
            delay_seen = true;
            if (delay > longest_delay) longest_delay = delay;
        }
    } else {
        owed = copies - 1;
        owed_any_form = form == nullptr;
        if (form) owed_form = *form;
        owed -= skip_extra_answers(com_port, owed, extra_answer_wait(timeout, trigger, since_first),
                                   extra_answer_ceiling(timeout));
    }
    if (first_trigger) {
        owed = OWED_UNCOUNTED;
        owed_any_form = false;
        owed_form = *form;
    }
}

}  // namespace

int16_t snd_rcv_answer(BYTE com_port, void* buf, WORD* len, TYP_ATIMETICKS timeout,
                       const answer_form* form) {
    if (!buf || !len || *len > MSG_LEN_MAX) return ERR_COM_BAD_BUFFER;
    bool trigger = memcmp(buf, TRIGGER_SEQ, TRIGGER_LEN) == 0;
    int copies = 0;
    if (sends_again(buf, *len)) copies = unanswered_copies;
    else discard_stale_input(com_port);
    unanswered_copies = 0;
    leave_start(trigger);
    WORD first_sent = SYSTEMTIMER();
    int16_t err = 0;
    for (int attempt = 0; attempt < SND_RCV_ATTEMPTS; ++attempt) {
        if (attempt > 0) trace_retry(attempt, SND_RCV_ATTEMPTS - 1);
        err = send_request(com_port, buf, *len, trigger);
        if (err != 0) {
            trace_event("send failed (%d)", err);
            if (err == ERR_COM_TIMEOUT) trace_send_held();
        } else {
            ++copies;
            const WORD sent = SYSTEMTIMER();
            if (copies == 1) first_sent = sent;
            tMSG answer;
            WORD sz = MSG_LEN_MAX;
            err = receive_answer(com_port, &answer, &sz, timeout, form);
            if (err == 0) {
                *len = sz;
                memcpy(buf, &answer, sz);
                const WORD now = SYSTEMTIMER();
                answer_taken(com_port, copies, TYP_ATIMETICKS(now - sent), TYP_ATIMETICKS(now - first_sent),
                             trigger, timeout, form);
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

int16_t SND_RCV_MSG(BYTE com_port, void* buf, WORD* len, TYP_ATIMETICKS timeout) {
    return snd_rcv_answer(com_port, buf, len, timeout, nullptr);
}

void snd_rcv_reset(void) {
    unanswered_copies = 0;
    owed = START_OWED;
    start_of_run = true;
    owed_any_form = true;
    owed_form = answer_form{0, 0};
    longest_delay = 0;
    delay_seen = false;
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
    int16_t er = snd_rcv_answer(COMPORT, &msg, &len, timeout, &DATA_ANSWER);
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
