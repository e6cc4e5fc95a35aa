// The Windows serial port: writes, and the wait for the line.
#include "platform/platform.h"
#include "platform/win/serial_win.h"

#include <cstring>

using namespace win_serial;

namespace {

// A receive side with nothing under way (a driver that ends every read and
// every event wait at once, empty) is looked at again after this long.
constexpr ULONG NOTHING_UNDER_WAY_MS = 10;
// How often a write wait looks at a held line (CTS off, or bytes still in
// the driver after its write ended, as USB drivers end them): no event tells
// it without taking the one event wait a handle has from the receive side.
constexpr ULONG HELD_LOOK_MS = 20;
constexpr long BITS_PER_BYTE = 10;   // start, 8 data, stop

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
    else request_ended(p);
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

}  // namespace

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
        if (WriteFile(p->h, p->tx, m, nullptr, &p->ov_w)) {
            request_ended(*p);
            return int(m);
        }
        err = GetLastError();
        if (err == ERROR_IO_PENDING) {
            p->wr_pending = true;
            return int(m);
        }
    }
    // Nothing taken: the caller waits for the line and writes again.
    return survive(*p, err) ? 0 : -1;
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
