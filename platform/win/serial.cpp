// The serial port on Windows, through the system's serial driver.
//
// Principles of operation
// - CreateFile with no sharing: a second program cannot open the port while
//   this one has it (Windows refuses it with "access denied"). Wine does not
//   enforce that for its COM ports.
// - The line: SetCommState with 8N1 at the rate, CTS flow control for what
//   is sent (fOutxCtsFlow), RTS raised by the driver while its receive buffer
//   has room (RTS_CONTROL_HANDSHAKE), DTR raised (DTR_CONTROL_ENABLE). The
//   state and time-outs found at open are put back at close.
// - Reads are overlapped, with only an interval time-out: a read waits as
//   long as it takes for the first byte and ends READ_GAP_MS after the last
//   one (or when the buffer is full). One read is kept outstanding into the
//   receive buffer; plat_port_wait blocks in WaitForMultipleObjects on its
//   event (and the break event), bounded by the tick it is given: no busy
//   waiting. (The documented "MAXDWORD, MAXDWORD, constant" setting, return
//   at once with what is there, is not used: Wine ends such a read at once
//   with nothing, which would turn every wait into a spin.)
// - Writes are overlapped too: a write is handed to the driver whole (its
//   bytes count as taken, as a kernel's output queue takes them) and, while
//   it is still going out, the next write takes nothing. PurgeComm throws
//   away what is still queued.
#include "platform/platform.h"
#include "platform/win/win.h"

#include <cstdio>
#include <cstring>

namespace {

// A read ends when the line has been quiet this long after a byte; short
// against a frame's reply time, long against a byte at 2400 bit/s (4.2 ms).
constexpr ULONG READ_GAP_MS = 5;
// When a read comes back empty at once (not seen but possible, after a purge),
// the next one is issued after this pause rather than at once.
constexpr ULONG EMPTY_READ_PAUSE_MS = 20;

struct Port {
    HANDLE h = INVALID_HANDLE_VALUE;
    DCB saved_dcb{};
    COMMTIMEOUTS saved_to{};
    OVERLAPPED ov_r{};
    OVERLAPPED ov_w{};
    bool rd_pending = false;
    bool wr_pending = false;
    bool failed = false;
    ULONG rx_pos = 0;
    ULONG rx_len = 0;
    BYTE rx[4096];
    BYTE tx[4096];
};

constexpr int MAX_PORTS = 4;
Port ports[MAX_PORTS];

Port* port_of(int h) {
    if (h < 0 || h >= MAX_PORTS || ports[h].h == INVALID_HANDLE_VALUE) return nullptr;
    return &ports[h];
}

// Gives up an open that failed, with the system's reason for `err`.
int fail_open(Port& p, ULONG err, char* why, size_t whysz) {
    win_error_text(err, why, whysz);
    if (p.ov_r.hEvent) CloseHandle(p.ov_r.hEvent);
    if (p.ov_w.hEvent) CloseHandle(p.ov_w.hEvent);
    if (p.h != INVALID_HANDLE_VALUE) CloseHandle(p.h);
    p = Port();
    return -1;
}

void set_line(DCB& d, long baud) {
    d.BaudRate = ULONG(baud);
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    d.fBinary = TRUE;
    d.fParity = FALSE;
    d.fOutxCtsFlow = TRUE;
    d.fOutxDsrFlow = FALSE;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fDsrSensitivity = FALSE;
    d.fTXContinueOnXoff = TRUE;
    d.fOutX = FALSE;
    d.fInX = FALSE;
    d.fErrorChar = FALSE;
    d.fNull = FALSE;
    d.fRtsControl = RTS_CONTROL_HANDSHAKE;
    d.fAbortOnError = FALSE;   // a line error must not stall every later call
}

// The outstanding read, if it is done, fills the receive buffer.
void reap_read(Port& p, bool wait) {
    ULONG n = 0;
    if (GetOverlappedResult(p.h, &p.ov_r, &n, wait ? TRUE : FALSE)) {
        p.rd_pending = false;
        p.rx_pos = 0;
        p.rx_len = n;
        return;
    }
    ULONG e = GetLastError();
    if (e == ERROR_IO_INCOMPLETE) return;
    p.rd_pending = false;
    if (e != ERROR_OPERATION_ABORTED) p.failed = true;   // aborted: PurgeComm or close
}

void reap_write(Port& p, bool wait) {
    ULONG n = 0;
    if (GetOverlappedResult(p.h, &p.ov_w, &n, wait ? TRUE : FALSE)) {
        p.wr_pending = false;
        return;
    }
    ULONG e = GetLastError();
    if (e == ERROR_IO_INCOMPLETE) return;
    p.wr_pending = false;
    if (e != ERROR_OPERATION_ABORTED) p.failed = true;
}

// Issues the read when none is outstanding and the buffer is used up. True
// when it completed at once (with the bytes that were waiting, or none).
bool start_read(Port& p) {
    if (p.rd_pending || p.rx_pos < p.rx_len || p.failed) return false;
    ULONG n = 0;
    if (ReadFile(p.h, p.rx, sizeof p.rx, &n, &p.ov_r)) {
        p.rx_pos = 0;
        p.rx_len = n;
        return true;
    }
    if (GetLastError() == ERROR_IO_PENDING) p.rd_pending = true;
    else p.failed = true;
    return false;
}

bool can_read(Port& p) {
    if (p.rx_pos < p.rx_len) return true;
    if (p.rd_pending) reap_read(p, false);
    else start_read(p);
    return p.rx_pos < p.rx_len;
}

bool can_write(Port& p) {
    if (p.wr_pending) reap_write(p, false);
    return !p.wr_pending;
}

}  // namespace

int plat_port_name(int port, char* out, size_t size) {
    if (port < 1 || port > 4) return -1;
    int n = snprintf(out, size, "\\\\.\\COM%d", port);
    return n > 0 && size_t(n) < size ? 0 : -1;
}

int plat_port_open(const char* path, long baud, char* why, size_t whysz) {
    plat_break_check();
    int slot = 0;
    while (slot < MAX_PORTS && ports[slot].h != INVALID_HANDLE_VALUE) slot++;
    if (slot == MAX_PORTS) {
        Port none;
        return fail_open(none, ERROR_TOO_MANY_OPEN_FILES, why, whysz);
    }
    Port& p = ports[slot];
    p = Port();
    // No sharing: the port is ours alone until it is closed.
    p.h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OVERLAPPED, nullptr);
    if (p.h == INVALID_HANDLE_VALUE) return fail_open(p, GetLastError(), why, whysz);
    p.saved_dcb.DCBlength = sizeof(DCB);
    if (!GetCommState(p.h, &p.saved_dcb)) return fail_open(p, GetLastError(), why, whysz);
    if (!GetCommTimeouts(p.h, &p.saved_to)) return fail_open(p, GetLastError(), why, whysz);
    DCB d = p.saved_dcb;
    set_line(d, baud);
    if (!SetCommState(p.h, &d)) return fail_open(p, GetLastError(), why, whysz);
    COMMTIMEOUTS to{};
    to.ReadIntervalTimeout = READ_GAP_MS;
    to.ReadTotalTimeoutMultiplier = 0;
    to.ReadTotalTimeoutConstant = 0;
    to.WriteTotalTimeoutMultiplier = 0;   // writes wait for CTS as long as it takes;
    to.WriteTotalTimeoutConstant = 0;     // the caller's deadline and PurgeComm end them
    if (!SetCommTimeouts(p.h, &to)) {
        ULONG err = GetLastError();   // before the restore can change it
        SetCommState(p.h, &p.saved_dcb);
        return fail_open(p, err, why, whysz);
    }
    p.ov_r.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    p.ov_w.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!p.ov_r.hEvent || !p.ov_w.hEvent) {
        ULONG err = GetLastError();
        SetCommTimeouts(p.h, &p.saved_to);
        SetCommState(p.h, &p.saved_dcb);
        return fail_open(p, err, why, whysz);
    }
    // A stale byte from before the run is no answer to anything of this run.
    PurgeComm(p.h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return slot;
}

void plat_port_close(int h) {
    Port* p = port_of(h);
    if (!p) return;
    // Throw away what is queued either way, so that the close never waits
    // on the line, and wait for the cancelled requests before their buffers go.
    PurgeComm(p->h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    if (p->rd_pending || p->wr_pending) CancelIo(p->h);
    if (p->rd_pending) reap_read(*p, true);
    if (p->wr_pending) reap_write(*p, true);
    SetCommTimeouts(p->h, &p->saved_to);
    SetCommState(p->h, &p->saved_dcb);
    CloseHandle(p->h);
    CloseHandle(p->ov_r.hEvent);
    CloseHandle(p->ov_w.hEvent);
    *p = Port();
}

int plat_port_write(int h, const BYTE* bytes, uint32_t n) {
    plat_break_check();
    Port* p = port_of(h);
    if (!p || p->failed) return -1;
    if (n == 0 || !can_write(*p)) return p->failed ? -1 : 0;
    ULONG m = n < sizeof p->tx ? ULONG(n) : ULONG(sizeof p->tx);
    memcpy(p->tx, bytes, m);
    ULONG w = 0;
    if (WriteFile(p->h, p->tx, m, &w, &p->ov_w)) return int(m);
    if (GetLastError() == ERROR_IO_PENDING) {
        p->wr_pending = true;
        return int(m);
    }
    p->failed = true;
    return -1;
}

int plat_port_getc(int h) {
    plat_break_check();
    Port* p = port_of(h);
    if (!p || !can_read(*p)) return -1;
    return p->rx[p->rx_pos++];
}

void plat_port_discard_output(int h) {
    plat_break_check();
    Port* p = port_of(h);
    if (!p) return;
    PurgeComm(p->h, PURGE_TXABORT | PURGE_TXCLEAR);
    if (p->wr_pending) reap_write(*p, true);
}

int plat_port_wait(int h, bool want_write, WORD until) {
    Port* p = port_of(h);
    if (!p) return -1;
    for (;;) {
        plat_break_check();
        if (want_write ? can_write(*p) : can_read(*p)) return 1;
        if (p->failed) return -1;
        if (int16_t(WORD(until - plat_tick_now())) <= 0) return 0;
        ULONG ms = win_tick_wait_ms(until);
        // Nothing outstanding to wait for (a read came back empty): pause.
        bool idle = !want_write && !p->rd_pending;
        if (idle && ms > EMPTY_READ_PAUSE_MS) ms = EMPTY_READ_PAUSE_MS;
        HANDLE hs[2];
        ULONG n = 0;
        if (!idle) hs[n++] = want_write ? p->ov_w.hEvent : p->ov_r.hEvent;
        HANDLE brk = win_break_event();
        if (brk) hs[n++] = brk;
        ULONG r = n > 0 ? WaitForMultipleObjects(n, hs, FALSE, ms) : (Sleep(ms), WAIT_TIMEOUT);
        if (r == WAIT_FAILED) return -1;
        if (r == WAIT_TIMEOUT) win_tick_after_idle(until);
    }
}
