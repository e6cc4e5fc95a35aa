// PCMSG: the frame on the serial line, the sequence bits, the saved response.
#include "protocol/pcmsg.h"

#include "crc/pccrc.h"
#include "errors/pcermsg.h"
#include "hw/pctimer.h"
#include "hw/pcuart.h"
#include "protocol/pctrace.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the wire records are little-endian");

BYTE rSeq = 0;
BYTE uSeq = 1;
WORD uMsgSrcSav = 0;
WORD uMsgDesSav = 0;
tFRAME RspFrameSav = {};
BYTE RspComPortSav = 0;
TYP_ATIMETICKS RspTimeoutSav = 0;

namespace {

constexpr WORD FRAME_EXTRA = 11;   // head and check word around the message
constexpr WORD CRC_OFFSET = 3;     // des: the first byte the check word covers
constexpr WORD CRC_COVER = 6;      // des, src, len around the message
constexpr BYTE INVALID_SYN = 0xCD;
constexpr BYTE INVALID_STX = 0xFD;

BYTE* bytes_of(tFRAME* f) {
    return reinterpret_cast<BYTE*>(f);
}

BYTE toggled(BYTE bit) {
    return bit == 0 ? 1 : 0;
}

bool head_ok(const tMSGHEAD& h) {
    return h.syn1 == FRAME_SYN && h.syn2 == FRAME_SYN && h.stx == FRAME_STX;
}

// The check word for the frame's `len` message bytes, stored behind them.
void put_check_word(tFRAME* f, WORD len) {
    BYTE* p = bytes_of(f);
    WORD crc = WORD(CRCGENN(CRC_START, p + CRC_OFFSET, DWORD(len) + CRC_COVER) ^ 0xFFFF);
    p[FRAME_HEAD + len] = BYTE(crc & 0xFF);
    p[FRAME_HEAD + len + 1] = BYTE(crc >> 8);
}

// Why a received frame is no frame at all, or null when it is a good one.
// Lengths 0 and 1 hold no whole control word and are refused with the
// over-long ones; a frame shorter than its length is refused before its
// CRC is run over bytes that did not arrive.
const char* frame_fault(const tFRAME& f, WORD got) {
    if (!head_ok(f.head)) return "bad start bytes";
    if (got < FRAME_HEAD) return "incomplete";
    WORD len = f.head.len;
    if (len < 2 || len > MSG_LEN_MAX) return "bad length";
    if (got < len + FRAME_EXTRA) return "incomplete";
    const BYTE* p = reinterpret_cast<const BYTE*>(&f);
    if (CRCGENN(CRC_START, p + CRC_OFFSET, DWORD(len) + CRC_COVER + 2) != CRC_RESIDUE) return "bad CRC";
    return nullptr;
}

void invalidate_saved_response() {
    RspFrameSav.head.syn1 = INVALID_SYN;
    RspFrameSav.head.syn2 = INVALID_SYN;
    RspFrameSav.head.stx = INVALID_STX;
}

// The peer repeated its last request: it lost our response, so that goes
// out again (a second time when the first send fails).
void repeat_saved_response() {
    if (!head_ok(RspFrameSav.head)) return;
    WORD n = WORD(RspFrameSav.head.len + FRAME_EXTRA);
    for (int attempt = 0; attempt < 2; ++attempt) {
        trace_frame("tx", bytes_of(&RspFrameSav), n);
        if (UART_SEND(RspComPortSav, bytes_of(&RspFrameSav), n, RspTimeoutSav) == 0) return;
        trace_event("repeat of the saved response not sent in %d ticks", RspTimeoutSav);
        trace_send_held();
    }
}

// Takes a good frame into `buf`, or drops it when it is not wanted.
// Returns true when it was taken.
bool accept(const tFRAME& f, WORD got, void* buf, WORD* sz) {
    const BYTE* raw = reinterpret_cast<const BYTE*>(&f);
    WORD ctl = f.msg.ctl;
    BYTE seq = (ctl & CTL_SEQ_BIT) ? 1 : 0;
    if (ctl & CTL_REQUEST_BIT) {
        if (seq != uSeq) {
            trace_discard("repeated request", raw, got);
            repeat_saved_response();
            return false;
        }
        uSeq = toggled(uSeq);
        uMsgSrcSav = f.head.src;
        uMsgDesSav = f.head.des;
        invalidate_saved_response();
    } else if (!seq) {
        trace_discard("response without sequence bit", raw, got);
        return false;
    } else {
        rSeq = toggled(rSeq);
    }
    trace_frame("rx", raw, got);
    memcpy(buf, &f.msg, f.head.len);
    *sz = f.head.len;
    return true;
}

// One frame from the line into `f`, *got its byte count; as UART_RECV.
int16_t recv_frame(BYTE com_port, tFRAME* f, TYP_ATIMETICKS* timeout, WORD* got) {
    int16_t err = UART_RECV(com_port, bytes_of(f), FRAME_MAX, timeout);
    if (uart_recv_skipped() > 0) trace_skipped(uart_recv_skipped());
    *got = uart_recv_count();
    return err;
}

}  // namespace

int16_t SEND_MSG(BYTE com_port, const void* buf, WORD len, TYP_ATIMETICKS timeout, WORD typ) {
    if (!buf || len > MSG_LEN_MAX) return ERR_COM_BAD_BUFFER;
    tFRAME frame;
    frame.msg.ctl = 0;
    memcpy(&frame.msg, buf, len);
    frame.head.syn1 = FRAME_SYN;
    frame.head.syn2 = FRAME_SYN;
    frame.head.stx = FRAME_STX;
    frame.head.len = len;
    frame.head.des = uMsgSrcSav;
    frame.head.src = uMsgDesSav;
    if (typ == MSG_TYP_REQUEST) {
        frame.msg.ctl = WORD(frame.msg.ctl | CTL_REQUEST_BIT);
        frame.msg.ctl = WORD(rSeq == 1 ? frame.msg.ctl | CTL_SEQ_BIT : frame.msg.ctl & ~CTL_SEQ_BIT);
    } else if (typ == MSG_TYP_RESPONSE) {
        frame.msg.ctl = WORD((frame.msg.ctl & ~CTL_REQUEST_BIT) | CTL_SEQ_BIT);
    } else {
        return ERR_COM_BAD_TYP;
    }
    put_check_word(&frame, len);
    if (typ == MSG_TYP_RESPONSE) {
        RspComPortSav = com_port;
        RspFrameSav = frame;
        RspTimeoutSav = timeout;
    }
    trace_frame("tx", bytes_of(&frame), WORD(len + FRAME_EXTRA));
    return UART_SEND(com_port, bytes_of(&frame), WORD(len + FRAME_EXTRA), timeout);
}

int16_t RECV_MSG(BYTE com_port, void* buf, WORD* sz, TYP_ATIMETICKS timeout) {
    if (!buf || !sz || *sz < MSG_LEN_MAX) return ERR_COM_BAD_BUFFER;
    tFRAME frame;
    for (;;) {
        WORD got = 0;
        int16_t err = recv_frame(com_port, &frame, &timeout, &got);
        if (err == ERR_COM_TIMEOUT || err == ERR_COM_BAD_PORT) return err;
        const char* why = frame_fault(frame, got);
        if (why) trace_discard(why, bytes_of(&frame), got);
        else if (accept(frame, got, buf, sz)) return 0;
    }
}

int skip_extra_answers(BYTE com_port, int extras, TYP_ATIMETICKS guard, TYP_ATIMETICKS ceiling) {
    tFRAME frame;
    int skipped = 0;
    const int most = int(guard) + int(ceiling);
    const WORD end = WORD(SYSTEMTIMER() + (most > INT16_MAX ? INT16_MAX : most));
    while (skipped < extras) {
        TYP_ATIMETICKS left = guard;
        WORD got = 0;
        int16_t err = recv_frame(com_port, &frame, &left, &got);
        if (err != 0) {
            // A guard that passed with bytes on the line (noise, a frame
            // still coming in) did not pass quiet: an answer may be right
            // behind them, so the wait goes on until the line is quiet for
            // a whole guard, or the ceiling.
            bool busy = uart_recv_skipped() > 0 || got > 0;
            if (err != ERR_COM_TIMEOUT || !busy || ticks_left_to(end) <= 0) break;
            continue;
        }
        // Whatever comes now answers a copy: nothing else has been sent.
        const char* why = frame_fault(frame, got);
        trace_discard(why ? why : "extra answer to a repeated request", bytes_of(&frame), got);
        ++skipped;
    }
    return skipped;
}

void RESET_SEQ(void) {
    uSeq = 0;
    rSeq = 0;
}

void pcmsg_reset(void) {
    rSeq = 0;
    uSeq = 1;
    uMsgSrcSav = 0;
    uMsgDesSav = 0;
    RspFrameSav = tFRAME{};
    RspComPortSav = 0;
    RspTimeoutSav = 0;
}
