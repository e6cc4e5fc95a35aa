// PCUART: the send path, and the explanation of a send that timed out.
//
// The CTS wait before every byte: a frame goes out only when nothing is
// queued ahead of it, and a send counts as done when its bytes have left
// the queue; the platform takes no byte while CTS is off (a line backed
// up). CTS off or bytes still queued at the deadline is ERR_COM_TIMEOUT,
// and what is queued is discarded then, so no stale frame follows; where
// the device discards nothing (a USB adapter on Linux), the next send first
// waits, bounded by its own time-out, for the queue to drain. A line that
// does not report its queue (a pseudo-terminal) is written to as it takes
// the bytes.
//
// CTS off at a send that stays off for about a second is said at once, once
// a run: a cable without CTS (three wires; an FTDI part pulls CTS# up, so it
// reads off) would otherwise show only the waiting indicator for minutes
// before the run's time-out explained it.
#include "hw/pcuart.h"

#include "errors/pcermsg.h"
#include "hw/pctimer.h"
#include "hw/pcuart_port.h"
#include "platform/platform.h"
#include "ui/pcui.h"

using namespace pcuart;

namespace {

constexpr WORD CTS_OFF_TELL_TICKS = 18;  // about a second of CTS off before it is said

// What the sends saw of the line since the port was opened.
struct Seen {
    bool cts_on = false;
    bool cts_off = false;
    bool cts_off_told = false;
    bool cts_off_timed = false;       // CTS read off at the last look, since cts_off_since
    WORD cts_off_since = 0;
    PlatLineState held{-1, -1};       // the line at the last send time-out
};
Seen seen;

// Says once that CTS has been off at the sends since `cts_off_since`.
void watch_cts(int cts) {
    if (cts != 0) {
        seen.cts_off_timed = false;
        return;
    }
    WORD now = SYSTEMTIMER();
    if (!seen.cts_off_timed) {
        seen.cts_off_timed = true;
        seen.cts_off_since = now;
    }
    if (seen.cts_off_told || WORD(now - seen.cts_off_since) < CTS_OFF_TELL_TICKS) return;
    seen.cts_off_told = true;
    pc_warning("CTS (clear to send) of %s is off: the card or its cable does not raise it;"
               " check the cable, or use --no-flow to send without it",
               pcuart::line().name);
}

// The limit of a send's idle pass: its deadline, or sooner the tick the CTS
// warning falls due, so that it comes on time whatever the waiting
// indicator's period (the flasher's is 45 ticks).
WORD look_by(WORD deadline) {
    if (!seen.cts_off_timed || seen.cts_off_told) return deadline;
    return earlier(deadline, WORD(seen.cts_off_since + CTS_OFF_TELL_TICKS));
}

PlatLineState line_state(int h) {
    PlatLineState st{-1, -1};
    if (plat_port_line_state(h, &st) != 0) return PlatLineState{-1, -1};
    if (st.cts == 1) seen.cts_on = true;
    if (st.cts == 0) seen.cts_off = true;
    watch_cts(st.cts);
    return st;
}

bool reports_state(const PlatLineState& st) {
    return st.cts >= 0 || st.queued >= 0;
}

// Waits until nothing is queued for the line. Returns 1 clear, 0 the
// deadline came first (the line as it was then in *st), -1 the device
// failed.
int wait_clear(int h, WORD deadline, PlatLineState* st) {
    for (;;) {
        *st = line_state(h);
        if (st->queued <= 0) return 1;
        if (ticks_left_to(deadline) <= 0) return 0;
        if (idle_pass(h, true, look_by(deadline)) < 0) return -1;
    }
}

// A send that ran out of time on a line that reports its state: nothing of
// it stays queued for the card.
int16_t send_timed_out(int h, const PlatLineState& st) {
    seen.held = st;
    if (reports_state(st)) plat_port_discard_output(h);
    return ERR_COM_TIMEOUT;
}

}  // namespace

void pcuart::send_path_reset(void) {
    seen = Seen();
}

int16_t UART_SEND(BYTE port, const BYTE* bytes, WORD count, TYP_ATIMETICKS timeout) {
    int h = handle_of(port);
    if (h < 0) return ERR_COM_BAD_PORT;
    TICKERTMR = 0;
    FLASHERTMR = 0;
    seen.held = PlatLineState{-1, -1};
    WORD deadline = WORD(SYSTEMTIMER() + WORD(timeout));
    if (ticks_left_to(deadline) <= 0) return ERR_COM_TIMEOUT;
    if (count == 0) return 0;
    PlatLineState st;
    int r = wait_clear(h, deadline, &st);
    if (r < 0) return device_lost(h);
    if (r == 0) return send_timed_out(h, st);
    WORD done = 0;
    int16_t left;
    while ((left = ticks_left_to(deadline)) > 0 && done < count) {
        int n = plat_port_write(h, bytes + done, WORD(count - done));
        if (n < 0) return device_lost(h);
        if (n > 0) {
            done = WORD(done + n);
            continue;
        }
        if (idle_pass(h, true, look_by(deadline)) < 0) return device_lost(h);
        line_state(h);
    }
    if (left <= 0) return send_timed_out(h, line_state(h));
    if (!reports_state(st)) return 0;
    r = wait_clear(h, deadline, &st);
    if (r < 0) return device_lost(h);
    if (r == 0) return send_timed_out(h, st);
    return ticks_left_to(deadline) > 0 ? 0 : send_timed_out(h, st);
}

PlatLineState uart_send_held(void) {
    return seen.held;
}

void uart_explain(int16_t err) {
    if (err != ERR_COM_TIMEOUT || !seen.cts_off || seen.cts_on || seen.cts_off_told) return;
    pc_warning("CTS (clear to send) stayed off: the card or its cable does not raise it;"
               " check the cable, or use --no-flow for a cable without RTS/CTS");
}
