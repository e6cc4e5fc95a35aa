// The Windows serial port: reads, and the wait for the next byte.
#include "platform/platform.h"
#include "platform/win/serial_win.h"

using namespace win_serial;

namespace {

// The quiet after a byte that ends a read for the bytes expected: several
// byte times at any rate the command line takes (9600 bit/s and up).
constexpr ULONG QUIET_MS = 5;

}  // namespace

// The time-outs of every read: "MAXDWORD, 0, 0" ends a read at once with
// what the driver holds; with `quiet`, a read ends when all it asked for is
// in or the line has been quiet for QUIET_MS after a byte. Writes have none:
// they wait for CTS as long as it takes, the caller's deadline and PurgeComm
// end them.
COMMTIMEOUTS win_serial::read_timeouts(bool quiet) {
    COMMTIMEOUTS to{};
    to.ReadIntervalTimeout = quiet ? QUIET_MS : MAXDWORD;
    return to;
}

namespace {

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

}  // namespace

// Moves the receive side on without blocking, until bytes are held, a
// request is under way, or the port is lost. Each step either issues a
// request or takes one that ended; a few suffice for any sequence.
void win_serial::pump_read(Port& p) {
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
            continue;
        }
        request_ended(p);
        if (!event) {
            p.rx_pos = 0;
            p.rx_len = n;
            if (n > 0) p.line_errors = 0;
            else p.rx_state = RX_DRY;
        }
    }
}

namespace {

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

}  // namespace

// The event to wait on for the receive side, null when nothing is under way.
HANDLE win_serial::rx_event(Port& p) {
    if (p.rx_state == RX_READING) return p.ov_r.hEvent;
    if (p.rx_state == RX_WAITING) return p.ov_e.hEvent;
    return nullptr;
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
