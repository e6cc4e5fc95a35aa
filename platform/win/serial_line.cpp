// The Windows serial port: line errors survived, requests given up, the
// discards and the line's state.
#include "platform/platform.h"
#include "platform/win/serial_win.h"

using namespace win_serial;

namespace {

// Line errors in a row, with no byte received between them, that still cost
// only a retry; the next one makes the port lost.
constexpr int LINE_ERRORS_MAX = 3;
// How long a cancelled request is given to end.
constexpr ULONG CANCEL_WAIT_MS = 500;

// ClearCommError through the seam. Returns true with the error flags.
bool clear_errors(Port& p, ULONG* errors, COMSTAT* st, ULONG* err) {
    if (win_port_injected(WIN_PORT_CLEAR, err)) return false;
    if (ClearCommError(p.h, errors, st)) return true;
    *err = GetLastError();
    return false;
}

}  // namespace

void win_serial::set_lost(Port& p, ULONG err) {
    p.lost = true;
    win_error_text(err, p.why, sizeof p.why);
}

// A request failed with `err`. A line error (framing, overrun, a request
// that a driver with abort-on-error of its own aborted) is cleared and costs
// a retry; a port that has gone, or errors that keep coming, make the port
// lost. Returns true to issue the request again.
//
// Quirk recorded here: the inbox CDC driver (usbser.sys) now and then ends
// a pending WaitCommEvent or read with "operation aborted" (995) that
// nothing of ours asked for (what this port cancels itself is settled and
// never comes here), with no line error flagged; other serial libraries
// issue the wait again. Such a 995 costs a retry too; the same 995 from a
// pulled adapter fails again at once, or fails ClearCommError, and that
// makes the port lost.
bool win_serial::survive(Port& p, ULONG err) {
    ULONG errors = 0;
    ULONG cerr = 0;
    COMSTAT st;
    bool cleared = clear_errors(p, &errors, &st, &cerr);
    bool aborted = err == ERROR_OPERATION_ABORTED;
    bool after_stray = p.abort_retried;   // this request was issued again after a stray 995
    p.abort_retried = cleared && aborted && errors == 0;
    bool line_error = !win_port_gone(err) || aborted;
    if (cleared && line_error && !after_stray && ++p.line_errors <= LINE_ERRORS_MAX) return true;
    set_lost(p, err);
    return false;
}

void win_serial::request_ended(Port& p) {
    p.abort_retried = false;
}

// The outcome of an overlapped request, without waiting: 1 ended (*n
// bytes), 0 still under way, -1 failed with *err.
int win_serial::outcome(Port& p, OVERLAPPED& ov, ULONG* n, ULONG* err) {
    if (GetOverlappedResult(p.h, &ov, n, FALSE)) return 1;
    *err = GetLastError();
    return *err == ERROR_IO_INCOMPLETE ? 0 : -1;
}

// The end of a request given up (cancelled or purged), waited for at most
// CANCEL_WAIT_MS from `since` (GetTickCount), so that requests given up
// together share the one wait; what it brought is not wanted.
void win_serial::settle(Port& p, OVERLAPPED& ov, ULONG since) {
    ULONG spent = GetTickCount() - since;
    WaitForSingleObject(ov.hEvent, spent < CANCEL_WAIT_MS ? CANCEL_WAIT_MS - spent : 0);
    ULONG n = 0;
    GetOverlappedResult(p.h, &ov, &n, FALSE);
}

void plat_port_discard_output(int h) {
    plat_break_check();
    Port* p = port_of(h);
    if (!p) return;
    PurgeComm(p->h, PURGE_TXABORT | PURGE_TXCLEAR);
    // Wine's PurgeComm leaves a request under way alone: it is cancelled.
    if (p->wr_pending) {
        CancelIoEx(p->h, &p->ov_w);
        settle(*p, p->ov_w, GetTickCount());
        p->wr_pending = false;
    }
}

void plat_port_discard_input(int h) {
    plat_break_check();
    Port* p = port_of(h);
    if (!p) return;
    // A read under way may already hold bytes from before: it is cancelled
    // and what it brought dropped. A wait for the next byte holds none.
    if (p->rx_state == RX_READING) {
        CancelIoEx(p->h, &p->ov_r);
        settle(*p, p->ov_r, GetTickCount());
        p->rx_state = RX_IDLE;
    }
    PurgeComm(p->h, PURGE_RXCLEAR);
    p->rx_pos = 0;
    p->rx_len = 0;
    p->expect = 0;
}

int plat_port_line_state(int h, PlatLineState* st) {
    Port* p = port_of(h);
    if (!p || !st) return -1;
    st->cts = -1;
    st->queued = -1;
    if (!p->has_modem) return 0;   // Wine's pseudo-terminal: as on POSIX, it says nothing
    ULONG modem = 0;
    if (p->flow && GetCommModemStatus(p->h, &modem)) st->cts = (modem & MS_CTS_ON) ? 1 : 0;
    ULONG errors = 0;
    COMSTAT cs;
    if (ClearCommError(p->h, &errors, &cs)) st->queued = long(cs.cbOutQue);
    return 0;
}
