// PCOMAPI: one request and its answer, the items, the data blocks.
#include "protocol/pcomapi.h"

#include "errors/pcermsg.h"
#include "hw/pctimer.h"
#include "hw/pcuart.h"
#include "protocol/pctrace.h"
#include "ui/pcui.h"

#include <cstring>

const BYTE TRIGGER_SEQ[TRIGGER_LEN] = {0x57, 0x41, 0x4B, 0x45, 0x2D, 0x4C, 0x4F, 0x41, 0x44, 0x45, 0x52, 0x00};

namespace {

constexpr WORD ITEM_HEAD = 2;   // the indicator word
constexpr WORD ITEM_DATA = 3;   // indicator word and length byte

WORD word_at(const BYTE* p) {
    return WORD(p[0] | p[1] << 8);
}

// One attempt's send: the trigger as it stands, anything else framed.
int16_t send_request(BYTE com_port, const void* buf, WORD len, bool trigger) {
    if (!trigger) return SEND_MSG(com_port, buf, len, SEND_TIMEOUT, MSG_TYP_REQUEST);
    TRACE_FRAME("tx", static_cast<const BYTE*>(buf), len);
    return UART_SEND(com_port, static_cast<const BYTE*>(buf), len, SEND_TIMEOUT);
}

}  // namespace

int16_t SND_RCV_MSG(BYTE com_port, void* buf, WORD* len, TYP_ATIMETICKS timeout) {
    if (!buf || !len || *len > MSG_LEN_MAX) return ERR_COM_BAD_BUFFER;
    bool trigger = memcmp(buf, TRIGGER_SEQ, TRIGGER_LEN) == 0;
    int16_t err = 0;
    for (int attempt = 0; attempt < SND_RCV_ATTEMPTS; ++attempt) {
        if (attempt > 0) trace_retry(attempt, SND_RCV_ATTEMPTS - 1);
        err = send_request(com_port, buf, *len, trigger);
        if (err != 0) {
            TRACE_EVENT("send failed (%d)", err);
        } else {
            tMSG answer;
            WORD sz = MSG_LEN_MAX;
            err = RECV_MSG(com_port, &answer, &sz, timeout);
            if (err == 0) {
                *len = sz;
                memcpy(buf, &answer, sz);
                return 0;
            }
            if (err == ERR_COM_TIMEOUT) trace_timeout(timeout);
            else TRACE_EVENT("receive failed (%d)", err);
        }
        // What a failed attempt left queued must not follow as a stale copy:
        // not behind the retry, nor behind the caller's next call (the
        // trigger step sends its sequence again in a new call).
        UART_DISCARD_OUTPUT(com_port);
    }
    return err;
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
        if ((msg.ctl & CTL_CODE_MASK) != CTL_DATA || MSG2DAT(&er, IND_STATUS, 2, WORD(len - 2), msg.info) <= 0) {
            er = ERR_SDL_UNKNOWN_INFO;
        }
    }
    // Also after an unusable answer: the ticker shows the waits that follow.
    TICKERFLAG = 1;
    return er;
}
