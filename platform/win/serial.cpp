// The serial port on Windows, through the system's serial driver.
//
// Principles of operation
// - CreateFile with no sharing: a second program cannot open the port while
//   this one has it (Windows refuses it with "access denied"). Wine does not
//   enforce that for its COM ports.
// - The line: SetCommState with 8N1 at the rate, CTS flow control for what
//   is sent (fOutxCtsFlow), RTS raised by the driver while its receive buffer
//   has room (RTS_CONTROL_HANDSHAKE), DTR raised (DTR_CONTROL_ENABLE); with
//   flow control off, CTS is not looked at and RTS is simply raised. XON
//   and XOFF are 0x11 and 0x13 and the flow limits a quarter of the receive
//   queue, whatever was left there (line_dcb). The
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
#include "platform/win/serial_win.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

using namespace win_serial;

namespace {

constexpr int MAX_PORTS = 4;
constexpr char XON = 0x11;
constexpr char XOFF = 0x13;
constexpr ULONG RX_QUEUE_DEFAULT = 4096;   // when the driver does not tell its queue
Port ports[MAX_PORTS];
bool flow_next = true;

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

}  // namespace

// Flow-control characters and limits are set whatever the driver or an
// earlier program left: SetCommState fails when XonChar equals XoffChar,
// and with RTS_CONTROL_HANDSHAKE the driver drops RTS by XoffLim (free
// bytes of its receive queue), so a limit left at 0 or above the queue's
// size stalls or floods the line. A quarter of the queue each way.
void win_serial::line_dcb(DCB& d, long baud, bool flow, ULONG rx_queue) {
    ULONG queue = rx_queue > 0 && rx_queue <= 0xFFFF ? rx_queue : RX_QUEUE_DEFAULT;
    d.XonChar = XON;
    d.XoffChar = XOFF;
    d.XonLim = WORD(queue / 4);
    d.XoffLim = WORD(queue / 4);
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

namespace {

// The line settings refused: a USB CDC device (usbser.sys) stalls the
// control request of a setting it does not take, and the stall comes back
// as error 31 ("A device attached to the system is not functioning").
int refused_line(Port& p, ULONG err, char* why, size_t whysz) {
    fail_open(p, err, true, why, whysz);
    size_t n = strlen(why);
    if (err == ERROR_GEN_FAILURE && n < whysz)
        snprintf(why + n, whysz - n, " The device refused the line settings: check the rate, and unplug the"
                                     " adapter and plug it in again.");
    return -1;
}

}  // namespace

Port* win_serial::port_of(int h) {
    if (h < 0 || h >= MAX_PORTS || ports[h].h == INVALID_HANDLE_VALUE) return nullptr;
    return &ports[h];
}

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
    COMMPROP props{};
    ULONG rx_queue = GetCommProperties(p.h, &props) ? props.dwCurrentRxQueue : 0;
    DCB d = p.saved_dcb;
    line_dcb(d, baud, p.flow, rx_queue);
    if (win_port_injected(WIN_PORT_STATE, &err)) return refused_line(p, err, why, whysz);
    if (!SetCommState(p.h, &d)) return refused_line(p, GetLastError(), why, whysz);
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
    // Throw away what is queued either way, so that the close does not wait
    // for the line to drain; a mask of 0 ends the event wait. The cancelled
    // requests are waited for before their buffers go, half a second at
    // most for them all (a driver may never end one).
    SetCommMask(p->h, 0);
    PurgeComm(p->h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    CancelIoEx(p->h, nullptr);
    ULONG since = GetTickCount();
    if (p->rx_state == RX_READING) settle(*p, p->ov_r, since);
    if (p->rx_state == RX_WAITING) settle(*p, p->ov_e, since);
    if (p->wr_pending) settle(*p, p->ov_w, since);
    SetCommTimeouts(p->h, &p->saved_to);
    SetCommState(p->h, &p->saved_dcb);
    CloseHandle(p->h);
    close_events(*p);
    *p = Port();
}

long plat_port_rate(int h) {
    Port* p = port_of(h);
    return p ? p->rate : -1;
}

const char* plat_port_why(int h) {
    Port* p = port_of(h);
    return p ? p->why : "";
}
