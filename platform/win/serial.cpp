// The serial port on Windows, through the system's serial driver.
//
// Principles of operation
// - CreateFile with no sharing: a second program cannot open the port while
//   this one has it (Windows refuses it with "access denied"). Wine does not
//   enforce that for its COM ports.
// - The line: SetCommState with 8N1 at the rate, CTS flow control for what
//   is sent (fOutxCtsFlow), RTS raised by the driver while its receive buffer
//   has room (RTS_CONTROL_HANDSHAKE), DTR raised (DTR_CONTROL_ENABLE); with
//   flow control off, CTS is not looked at and RTS is simply raised. The
//   rate is read back after it is set. The state and time-outs found at open
//   are put back at close. A line without modem status (Wine's COM port on a
//   pseudo-terminal) tells neither CTS nor its queue, as on POSIX.
// - An answer is taken as soon as its bytes arrive, with waits on events
//   only. The read time-outs are "MAXDWORD, 0, 0": a read ends at once with
//   what the driver holds. When it holds nothing, WaitCommEvent(EV_RXCHAR)
//   waits for the next byte and the read is issued again. (Wine keeps such a
//   read pending instead and ends it on the first bytes, event driven; the
//   same code serves both.) plat_port_wait blocks in WaitForMultipleObjects
//   on the request under way and the break event, bounded by the tick it is
//   given: no pauses, no busy waiting.
// - Every read is dear under Wine (several calls to its server), and a
//   paced line brings the bytes one by one. When the caller says how many
//   bytes of a frame it waits for (plat_port_expect), the next read asks
//   for just those with an interval time-out of QUIET_MS: it ends when they
//   are all in, at once, or when the line has gone quiet after a byte (a
//   frame cut short). The interval timer starts only with the first byte,
//   so the read still waits on events alone.
// - Writes are overlapped too: a write is handed to the driver whole (its
//   bytes count as taken, as a kernel's output queue takes them) and, while
//   it is still going out, or while CTS is off, the next write takes
//   nothing. A write wait ends when the write has ended and the line is not
//   held: CTS on and nothing left in the driver's queue (looked at again
//   after the queue's time on the line, at most HELD_LOOK_MS, as the POSIX
//   back end does).
// - Line errors are survived: fAbortOnError off, ClearCommError at open and
//   after every failed request, which is then issued again. A port that has
//   gone (win_port_gone), or failures that keep coming, make the port lost:
//   every later call fails and plat_port_why tells the system's reason.
// - Every wait for a request that was cancelled (PurgeComm, CancelIoEx) is
//   bounded: the driver may never end it.
#include "platform/platform.h"
#include "platform/win/win.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Line errors in a row, with no byte received between them, that still cost
// only a retry; the next one makes the port lost.
constexpr int LINE_ERRORS_MAX = 3;
// How long a cancelled request is given to end.
constexpr ULONG CANCEL_WAIT_MS = 500;
// The quiet after a byte that ends a read for the bytes expected: several
// byte times at any rate the command line takes (9600 bit/s and up).
constexpr ULONG QUIET_MS = 5;
// A receive side with nothing under way (a driver that ends every read and
// every event wait at once, empty) is looked at again after this long.
constexpr ULONG NOTHING_UNDER_WAY_MS = 10;
// How often a write wait looks at a held line (CTS off, or bytes still in
// the driver after its write ended, as USB drivers end them): no event tells
// it without taking the one event wait a handle has from the receive side.
constexpr ULONG HELD_LOOK_MS = 20;
constexpr long BITS_PER_BYTE = 10;   // start, 8 data, stop

// The receive side: a read under way, or, after a read that found nothing,
// the wait for the next byte.
enum Rx { RX_IDLE, RX_READING, RX_DRY, RX_WAITING };

struct Port {
    HANDLE h = INVALID_HANDLE_VALUE;
    DCB saved_dcb{};
    COMMTIMEOUTS saved_to{};
    OVERLAPPED ov_r{};
    OVERLAPPED ov_w{};
    OVERLAPPED ov_e{};
    Rx rx_state = RX_IDLE;
    bool wr_pending = false;
    ULONG events = 0;       // what WaitCommEvent saw
    bool flow = true;
    bool has_modem = false;   // a line with modem status (not Wine's pseudo-terminal)
    ULONG expect = 0;         // bytes the next read waits for, 0: what is there
    bool quiet_reads = false; // the read time-outs in force end reads on a quiet line
    long rate = -1;
    bool lost = false;
    int line_errors = 0;
    char why[256] = "";
    ULONG rx_pos = 0;
    ULONG rx_len = 0;
    BYTE rx[4096];
    BYTE tx[4096];
};

constexpr int MAX_PORTS = 4;
Port ports[MAX_PORTS];
bool flow_next = true;

Port* port_of(int h) {
    if (h < 0 || h >= MAX_PORTS || ports[h].h == INVALID_HANDLE_VALUE) return nullptr;
    return &ports[h];
}

void close_events(Port& p) {
    for (OVERLAPPED* ov : {&p.ov_r, &p.ov_w, &p.ov_e})
        if (ov->hEvent) CloseHandle(ov->hEvent);
}

// Gives up an open that failed, with the reason for `err`; the line is put
// back as found when `restore`.
int fail_open(Port& p, ULONG err, bool restore, char* why, size_t whysz) {
    win_open_reason(err, why, whysz);
    if (restore) {
        SetCommTimeouts(p.h, &p.saved_to);
        SetCommState(p.h, &p.saved_dcb);
    }
    close_events(p);
    if (p.h != INVALID_HANDLE_VALUE) CloseHandle(p.h);
    p = Port();
    return -1;
}

void set_line(DCB& d, long baud, bool flow) {
    d.BaudRate = ULONG(baud);
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    d.fBinary = TRUE;
    d.fParity = FALSE;
    d.fOutxCtsFlow = flow ? TRUE : FALSE;
    d.fOutxDsrFlow = FALSE;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fDsrSensitivity = FALSE;
    d.fTXContinueOnXoff = TRUE;
    d.fOutX = FALSE;
    d.fInX = FALSE;
    d.fErrorChar = FALSE;
    d.fNull = FALSE;
    d.fRtsControl = flow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    d.fAbortOnError = FALSE;   // a line error must not stall every later call
}

// ClearCommError through the seam. Returns true with the error flags.
bool clear_errors(Port& p, ULONG* errors, COMSTAT* st, ULONG* err) {
    if (win_port_injected(WIN_PORT_CLEAR, err)) return false;
    if (ClearCommError(p.h, errors, st)) return true;
    *err = GetLastError();
    return false;
}

void set_lost(Port& p, ULONG err) {
    p.lost = true;
    win_error_text(err, p.why, sizeof p.why);
}

// A request failed with `err`. A line error (framing, overrun, a request
// that a driver with abort-on-error of its own aborted) is cleared and costs
// a retry; a port that has gone, or errors that keep coming, make the port
// lost. Returns true to issue the request again.
bool survive(Port& p, ULONG err) {
    ULONG errors = 0;
    ULONG cerr = 0;
    COMSTAT st;
    bool cleared = clear_errors(p, &errors, &st, &cerr);
    bool line_error = !win_port_gone(err) || (err == ERROR_OPERATION_ABORTED && errors != 0);
    if (cleared && line_error && ++p.line_errors <= LINE_ERRORS_MAX) return true;
    set_lost(p, err);
    return false;
}

// The outcome of an overlapped request, without waiting: 1 ended (*n
// bytes), 0 still under way, -1 failed with *err.
int outcome(Port& p, OVERLAPPED& ov, ULONG* n, ULONG* err) {
    if (GetOverlappedResult(p.h, &ov, n, FALSE)) return 1;
    *err = GetLastError();
    return *err == ERROR_IO_INCOMPLETE ? 0 : -1;
}

// The end of a request given up (cancelled or purged), waited for at most
// CANCEL_WAIT_MS; what it brought is not wanted.
void settle(Port& p, OVERLAPPED& ov) {
    WaitForSingleObject(ov.hEvent, CANCEL_WAIT_MS);
    ULONG n = 0;
    GetOverlappedResult(p.h, &ov, &n, FALSE);
}

// The time-outs of every read: "MAXDWORD, 0, 0" ends a read at once with
// what the driver holds; with `quiet`, a read ends when all it asked for is
// in or the line has been quiet for QUIET_MS after a byte. Writes have none:
// they wait for CTS as long as it takes, the caller's deadline and PurgeComm
// end them.
COMMTIMEOUTS read_timeouts(bool quiet) {
    COMMTIMEOUTS to{};
    to.ReadIntervalTimeout = quiet ? QUIET_MS : MAXDWORD;
    return to;
}

// Puts the read time-outs for the next read in force. False with *err when
// the driver refuses them.
bool set_reads(Port& p, bool quiet, ULONG* err) {
    if (p.quiet_reads == quiet) return true;
    COMMTIMEOUTS to = read_timeouts(quiet);
    if (!SetCommTimeouts(p.h, &to)) {
        *err = GetLastError();
        return false;
    }
    p.quiet_reads = quiet;
    return true;
}

// ReadFile into the receive buffer, for the bytes expected or all there is:
// 1 ended at once (*n bytes, maybe none), 0 under way, -1 failed with *err.
int issue_read(Port& p, ULONG* n, ULONG* err) {
    if (win_port_injected(WIN_PORT_READ, err)) return -1;
    ULONG want = p.expect > 0 && p.expect < sizeof p.rx ? p.expect : ULONG(sizeof p.rx);
    if (!set_reads(p, p.expect > 0, err)) return -1;
    p.expect = 0;
    if (ReadFile(p.h, p.rx, want, nullptr, &p.ov_r)) return outcome(p, p.ov_r, n, err);
    *err = GetLastError();
    return *err == ERROR_IO_PENDING ? 0 : -1;
}

// WaitCommEvent for the next byte: 1 one has come, 0 under way, -1 failed.
int issue_event_wait(Port& p, ULONG* err) {
    if (WaitCommEvent(p.h, &p.events, &p.ov_e)) return 1;
    *err = GetLastError();
    return *err == ERROR_IO_PENDING ? 0 : -1;
}

// Moves the receive side on without blocking, until bytes are held, a
// request is under way, or the port is lost. Each step either issues a
// request or takes one that ended; a few suffice for any sequence.
void pump_read(Port& p) {
    for (int step = 0; step < 6 && p.rx_pos >= p.rx_len && !p.lost; step++) {
        ULONG n = 0;
        ULONG err = 0;
        int r = 0;
        bool event = p.rx_state == RX_DRY || p.rx_state == RX_WAITING;
        switch (p.rx_state) {
        case RX_IDLE: r = issue_read(p, &n, &err); break;
        case RX_READING: r = outcome(p, p.ov_r, &n, &err); break;
        case RX_DRY: r = issue_event_wait(p, &err); break;
        case RX_WAITING: r = outcome(p, p.ov_e, &n, &err); break;
        }
        if (r == 0) {
            p.rx_state = event ? RX_WAITING : RX_READING;
            return;
        }
        p.rx_state = RX_IDLE;
        if (r < 0) {
            if (!survive(p, err)) return;
        } else if (!event) {
            p.rx_pos = 0;
            p.rx_len = n;
            if (n > 0) p.line_errors = 0;
            else p.rx_state = RX_DRY;
        }
    }
}

// Takes the end of the write under way, if it has ended.
void pump_write(Port& p) {
    if (!p.wr_pending || p.lost) return;
    ULONG n = 0;
    ULONG err = 0;
    int r = outcome(p, p.ov_w, &n, &err);
    if (r == 0) return;
    p.wr_pending = false;
    // A write lost to a line error is as a frame lost on the line: the
    // exchange's retry sends it again.
    if (r < 0) survive(p, err);
}

// With flow control on, whether the device says that CTS is off.
bool cts_off(Port& p) {
    ULONG modem = 0;
    return p.has_modem && p.flow && GetCommModemStatus(p.h, &modem) && !(modem & MS_CTS_ON);
}

// How long a write must wait for a held line to clear: 0 when it is clear,
// else the time its queue takes to go out (or HELD_LOOK_MS while CTS is off),
// at most HELD_LOOK_MS.
ULONG held_ms(Port& p) {
    if (!p.has_modem) return 0;
    if (cts_off(p)) return HELD_LOOK_MS;
    ULONG errors = 0;
    COMSTAT cs;
    if (!ClearCommError(p.h, &errors, &cs) || cs.cbOutQue == 0) return 0;
    long ms = p.rate > 0 ? long(cs.cbOutQue) * BITS_PER_BYTE * 1000 / p.rate + 1 : long(HELD_LOOK_MS);
    return ms < long(HELD_LOOK_MS) ? ULONG(ms) : HELD_LOOK_MS;
}

// Whether a take of what is there would find nothing: no bytes expected,
// no read under way and none held by the driver. No read is then issued
// only to be cancelled by the discard that follows (under Wine a read stays
// under way); the wait issues one.
bool nothing_held(Port& p) {
    if (p.expect > 0 || p.rx_state != RX_IDLE || p.lost) return false;
    ULONG errors = 0;
    COMSTAT cs;
    return ClearCommError(p.h, &errors, &cs) && cs.cbInQue == 0;
}

// The event to wait on for the receive side, null when nothing is under way.
HANDLE rx_event(Port& p) {
    if (p.rx_state == RX_READING) return p.ov_r.hEvent;
    if (p.rx_state == RX_WAITING) return p.ov_e.hEvent;
    return nullptr;
}

}  // namespace

int plat_port_name(int port, char* out, size_t size) {
    if (port < 1 || port > 4) return -1;
    int n = snprintf(out, size, "\\\\.\\COM%d", port);
    return n > 0 && size_t(n) < size ? 0 : -1;
}

void plat_port_set_flow(bool on) {
    flow_next = on;
}

int plat_port_open(const char* path, long baud, char* why, size_t whysz) {
    plat_break_check();
    int slot = 0;
    while (slot < MAX_PORTS && ports[slot].h != INVALID_HANDLE_VALUE) slot++;
    if (slot == MAX_PORTS) {
        Port none;
        return fail_open(none, ERROR_TOO_MANY_OPEN_FILES, false, why, whysz);
    }
    Port& p = ports[slot];
    p = Port();
    ULONG err = 0;
    if (win_port_injected(WIN_PORT_OPEN, &err)) return fail_open(p, err, false, why, whysz);
    // No sharing: the port is ours alone until it is closed.
    p.h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OVERLAPPED, nullptr);
    if (p.h == INVALID_HANDLE_VALUE) return fail_open(p, GetLastError(), false, why, whysz);
    p.saved_dcb.DCBlength = sizeof(DCB);
    if (!GetCommState(p.h, &p.saved_dcb) || !GetCommTimeouts(p.h, &p.saved_to))
        return fail_open(p, GetLastError(), false, why, whysz);
    // An error left flagged by the program before would stall the first read.
    ULONG errors = 0;
    COMSTAT st;
    ClearCommError(p.h, &errors, &st);
    p.flow = flow_next;
    DCB d = p.saved_dcb;
    set_line(d, baud, p.flow);
    if (!SetCommState(p.h, &d)) return fail_open(p, GetLastError(), true, why, whysz);
    ULONG modem = 0;
    p.has_modem = GetCommModemStatus(p.h, &modem) != FALSE;
    DCB back = d;
    if (GetCommState(p.h, &back)) p.rate = long(back.BaudRate);
    COMMTIMEOUTS to = read_timeouts(false);
    if (!SetCommTimeouts(p.h, &to) || !SetCommMask(p.h, EV_RXCHAR))
        return fail_open(p, GetLastError(), true, why, whysz);
    for (OVERLAPPED* ov : {&p.ov_r, &p.ov_w, &p.ov_e}) {
        ov->hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!ov->hEvent) return fail_open(p, GetLastError(), true, why, whysz);
    }
    // A stale byte from before the run is no answer to anything of this run.
    PurgeComm(p.h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return slot;
}

void plat_port_close(int h) {
    Port* p = port_of(h);
    if (!p) return;
    // Throw away what is queued either way, so that the close never waits
    // on the line; a mask of 0 ends the event wait. The cancelled requests
    // are waited for (bounded) before their buffers go.
    SetCommMask(p->h, 0);
    PurgeComm(p->h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    CancelIoEx(p->h, nullptr);
    if (p->rx_state == RX_READING) settle(*p, p->ov_r);
    if (p->rx_state == RX_WAITING) settle(*p, p->ov_e);
    if (p->wr_pending) settle(*p, p->ov_w);
    SetCommTimeouts(p->h, &p->saved_to);
    SetCommState(p->h, &p->saved_dcb);
    CloseHandle(p->h);
    close_events(*p);
    *p = Port();
}

int plat_port_write(int h, const BYTE* bytes, uint32_t n) {
    plat_break_check();
    Port* p = port_of(h);
    if (!p) return -1;
    pump_write(*p);
    if (p->lost) return -1;
    // With CTS off the bytes would only wait in the driver's queue, where
    // a discard may not reach them (some USB drivers): none is taken.
    if (n == 0 || p->wr_pending || cts_off(*p)) return 0;
    ULONG m = n < sizeof p->tx ? ULONG(n) : ULONG(sizeof p->tx);
    memcpy(p->tx, bytes, m);
    ULONG err = 0;
    if (!win_port_injected(WIN_PORT_WRITE, &err)) {
        if (WriteFile(p->h, p->tx, m, nullptr, &p->ov_w)) return int(m);
        err = GetLastError();
        if (err == ERROR_IO_PENDING) {
            p->wr_pending = true;
            return int(m);
        }
    }
    // Nothing taken: the caller waits for the line and writes again.
    return survive(*p, err) ? 0 : -1;
}

int plat_port_getc(int h) {
    plat_break_check();
    Port* p = port_of(h);
    if (!p) return -1;
    if (p->rx_pos >= p->rx_len && nothing_held(*p)) return -1;
    pump_read(*p);
    if (p->rx_pos >= p->rx_len) return -1;
    return p->rx[p->rx_pos++];
}

void plat_port_expect(int h, uint32_t n) {
    Port* p = port_of(h);
    if (p) p->expect = n;
}

void plat_port_discard_output(int h) {
    plat_break_check();
    Port* p = port_of(h);
    if (!p) return;
    PurgeComm(p->h, PURGE_TXABORT | PURGE_TXCLEAR);
    // Wine's PurgeComm leaves a request under way alone: it is cancelled.
    if (p->wr_pending) {
        CancelIoEx(p->h, &p->ov_w);
        settle(*p, p->ov_w);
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
        settle(*p, p->ov_r);
        p->rx_state = RX_IDLE;
    }
    PurgeComm(p->h, PURGE_RXCLEAR);
    p->rx_pos = 0;
    p->rx_len = 0;
    p->expect = 0;
}

int plat_port_wait(int h, bool want_write, WORD until) {
    Port* p = port_of(h);
    if (!p) return -1;
    for (;;) {
        plat_break_check();
        ULONG held = 0;
        if (want_write) {
            pump_write(*p);
            if (!p->wr_pending && !p->lost) held = held_ms(*p);
        } else {
            pump_read(*p);
        }
        if (p->lost) return -1;
        if (want_write ? !p->wr_pending && held == 0 : p->rx_pos < p->rx_len) return 1;
        if (int16_t(WORD(until - plat_tick_now())) <= 0) return 0;
        ULONG ms = win_tick_wait_ms(until);
        HANDLE hs[2];
        ULONG n = 0;
        HANDLE ev = want_write ? (p->wr_pending ? p->ov_w.hEvent : nullptr) : rx_event(*p);
        ULONG cap = want_write ? held : NOTHING_UNDER_WAY_MS;
        if (ev) hs[n++] = ev;
        else if (ms > cap) ms = cap;
        HANDLE brk = win_break_event();
        if (brk) hs[n++] = brk;
        ULONG r = n > 0 ? WaitForMultipleObjects(n, hs, FALSE, ms) : (Sleep(ms), WAIT_TIMEOUT);
        if (r == WAIT_FAILED) {
            set_lost(*p, GetLastError());
            return -1;
        }
        if (r == WAIT_TIMEOUT) win_tick_after_idle(until);
    }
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

long plat_port_rate(int h) {
    Port* p = port_of(h);
    return p ? p->rate : -1;
}

const char* plat_port_why(int h) {
    Port* p = port_of(h);
    return p ? p->why : "";
}
