// PCUART: the serial port driver on the platform's serial port.
//
// The register work of the original (divisor latch, line control, the CTS
// test before each byte, RTS dropped while a byte is taken) is done by the
// host's tty: termios for the line format, CRTSCTS for the handshake. What
// stays here is the driver's logic: the time-outs, the frame start hunt,
// the length from the head, the body limit, the time left handed back, and
// the waiting indicator on every idle pass. An idle pass blocks in the
// platform's wait until the line is ready, the deadline comes, or the
// indicator is due, whichever is first: no busy waiting.
//
// The receive side tells the platform how many bytes it waits for (up to
// the head's len field, then the rest of the body: any frame has them), so
// that where reads are dear a paced answer costs two of them, not one a
// byte.
//
// The warnings of the port are printed here for every host: the rate the
// device did not take, the device lost, and (through uart_explain, just
// before the run's error line) CTS that never came on.
#include "hw/pcuart.h"

#include "errors/pcermsg.h"
#include "hw/pctimer.h"
#include "hw/pcuart_port.h"
#include "platform/platform.h"
#include "ui/pcui.h"

#include <cstdio>

namespace {

constexpr long UART_CLOCK = 115200;  // the rate of divisor 1
constexpr BYTE PORT_MAX = 4;
constexpr WORD LEN_OFFSET = 7;           // len field of the frame head
constexpr BYTE SYN = 0x32;
constexpr BYTE STX = 0x02;
constexpr WORD DISCARD_READ_MAX = 4096;  // bytes read out by one discard

// What the last UART_RECV took, for the traces.
struct Received {
    WORD count = 0;    // bytes it stored
    WORD skipped = 0;  // bytes its start hunt dropped
};
Received received;

pcuart::Line open_line;

void open_warning(const char* name, const char* why) {
    pc_warning("Cannot open %s: %s", name, why);
}

// Drivers report the rate they really set: a CP2102N, CP2104 or the ECI
// port of a CP2105 runs 57600 as 57553. Rates within 2 % are the same rate
// to a UART at the far end, and to the kernel (tty_baudrate.c).
bool same_rate(long got, long want) {
    long off = got > want ? got - want : want - got;
    return off <= want / 50;
}

void rate_check(int h, long baud) {
    long got = plat_port_rate(h);
    if (got > 0 && !same_rate(got, baud))
        pc_warning("%s runs at %ld bit/s, not %ld bit/s", open_line.name, got, baud);
}

}  // namespace

namespace pcuart {

Line& line() {
    return open_line;
}

// The handle for `port`, or -1 when that port is not the open one.
int handle_of(BYTE port) {
    if (port < 1 || port > PORT_MAX || port != open_line.no) return -1;
    return open_line.h;
}

// The earlier of two ticks, both ahead of now or one of them passed.
WORD earlier(WORD a, WORD b) {
    return ticks_left_to(a) <= ticks_left_to(b) ? a : b;
}

// One idle pass: the active waiting indicator, then a wait for the line,
// bounded by `limit` and by the indicator's next due tick. Returns the
// platform wait's result: 1 ready, 0 a tick reached, -1 the device failed.
int idle_pass(int h, bool want_write, WORD limit) {
    if (TICKERFLAG) TICKER_TMR();
    else FLASHER_TMR();
    // Not armed after the pass means its expiry came out as 0: it can be
    // armed again from the next tick on.
    WORD due = indicator_due(WORD(SYSTEMTIMER() + 1));
    return plat_port_wait(h, want_write, earlier(limit, due));
}

// The device failed (pulled out, hung up): said once, the sends and
// receives then fail with ERR_COM_BAD_PORT.
int16_t device_lost(int h) {
    if (!open_line.lost_told) pc_warning("Lost %s: %s", open_line.name, plat_port_why(h));
    open_line.lost_told = true;
    return ERR_COM_BAD_PORT;
}

}  // namespace pcuart

using namespace pcuart;

BYTE UART_OPEN(BYTE port, BYTE lcr, WORD divisor) {
    (void)lcr;  // 3 (8N1) is the only line control in use; the line is set 8N1
    if (open_line.h >= 0) return 0;
    open_line.lost_told = false;
    send_path_reset();
    char name[PLAT_PATH_MAX];
    if (port_path[0] != '\0') {
        snprintf(name, sizeof name, "%s", port_path);
    } else if (plat_port_name(port, name, sizeof name) != 0) {
        snprintf(name, sizeof name, "COM%u", unsigned(port));
        open_warning(name, "No such port");
        return 0;
    }
    char why[256];
    long baud = divisor > 0 ? UART_CLOCK / divisor : 0;
    plat_port_set_flow(no_flow == 0);
    int h = plat_port_open(name, baud, why, sizeof why);
    if (h < 0) {
        open_warning(name, why);
        return 0;
    }
    open_line.h = h;
    open_line.no = port;
    snprintf(open_line.name, sizeof open_line.name, "%s", name);
    rate_check(h, baud);
    return 0;
}

void UART_CLOSE(BYTE port) {
    int h = handle_of(port);
    if (h < 0) return;
    plat_port_close(h);
    open_line.h = -1;
    open_line.no = 0;
}

namespace {

// Tells the platform the bytes of the frame still due after the `pos`
// stored: those up to its len field while `remaining` is not known (0),
// else `remaining`; never more than the buffer's room.
void expect_rest(int h, WORD pos, WORD size, uint32_t remaining) {
    uint32_t need = remaining ? remaining : uint32_t(LEN_OFFSET + 2 - pos);
    uint32_t room = uint32_t(size - pos);
    plat_port_expect(h, need < room ? need : room);
}

// The start hunt: 32 32 02, any other byte starts it over. Returns 1 with
// the three bytes stored, 0 when time or room ran out, -1 on a device
// failure. *left is the time left at the last test.
int hunt_start(int h, BYTE* buf, WORD size, WORD deadline, WORD* pos, int16_t* left) {
    int state = 0;
    while ((*left = ticks_left_to(deadline)) > 0 && *pos < size && state < 3) {
        expect_rest(h, *pos, size, 0);
        int c = plat_port_getc(h);
        if (c < 0) {
            if (idle_pass(h, false, deadline) < 0) return -1;
            continue;
        }
        BYTE want = state == 2 ? STX : SYN;
        if (BYTE(c) == want) {
            buf[(*pos)++] = BYTE(c);
            ++state;
        } else {
            received.skipped = WORD(received.skipped + *pos + 1);
            *pos = 0;
            state = 0;
        }
    }
    return state == 3 ? 1 : 0;
}

// The rest of the frame: the head up to its len field, then len + 2 bytes,
// until `limit` passes or the buffer is full. Returns 0, or -1 on a device
// failure.
int take_body(int h, BYTE* buf, WORD size, WORD limit, WORD* pos) {
    uint32_t remaining = 0;  // not yet known; 32 bits, len + 2 may not fit 16
    while (ticks_left_to(limit) > 0 && *pos < size) {
        expect_rest(h, *pos, size, remaining);
        int c = plat_port_getc(h);
        if (c < 0) {
            if (idle_pass(h, false, limit) < 0) return -1;
            continue;
        }
        buf[(*pos)++] = BYTE(c);
        if (remaining == 0) {
            if (*pos == LEN_OFFSET + 2) remaining = uint32_t(buf[LEN_OFFSET] | buf[LEN_OFFSET + 1] << 8) + 2;
        } else if (--remaining == 0) {
            break;
        }
    }
    return 0;
}

}  // namespace

int16_t UART_RECV(BYTE port, BYTE* buf, WORD size, TYP_ATIMETICKS* timeout) {
    int h = handle_of(port);
    if (h < 0 || !timeout) return ERR_COM_BAD_PORT;
    TICKERTMR = 0;
    FLASHERTMR = 0;
    WORD deadline = WORD(SYSTEMTIMER() + WORD(*timeout));
    WORD pos = 0;
    int16_t left = 0;
    received.count = 0;
    received.skipped = 0;
    int got = hunt_start(h, buf, size, deadline, &pos, &left);
    received.count = pos;
    *timeout = left;
    if (got < 0) return device_lost(h);
    if (left <= 0) return ERR_COM_TIMEOUT;
    if (got > 0) {
        WORD limit = earlier(WORD(SYSTEMTIMER() + UART_BODY_TICKS), deadline);
        int r = take_body(h, buf, size, limit, &pos);
        received.count = pos;
        if (r < 0) return device_lost(h);
    }
    left = ticks_left_to(deadline);
    *timeout = left;
    return left > 0 ? 0 : ERR_COM_TIMEOUT;
}

void uart_discard_output(BYTE port) {
    int h = handle_of(port);
    if (h >= 0) plat_port_discard_output(h);
}

WORD uart_discard_input(BYTE port, BYTE* keep, WORD size) {
    int h = handle_of(port);
    if (h < 0) return 0;
    // Read out first, so that the trace can show what was thrown away; a
    // line that keeps sending is cut off at the bound and flushed.
    plat_port_expect(h, 0);
    WORD n = 0;
    for (int c; n < DISCARD_READ_MAX && (c = plat_port_getc(h)) >= 0; ++n) {
        if (keep && n < size) keep[n] = BYTE(c);
    }
    plat_port_discard_input(h);
    return n;
}

WORD uart_recv_count(void) {
    return received.count;
}

WORD uart_recv_skipped(void) {
    return received.skipped;
}
