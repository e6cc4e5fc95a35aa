// The serial port on a POSIX tty: writes, reads and the waits for the line.
//
// Quirks recorded here:
// - With CRTSCTS the kernel takes what is written whether CTS is on or
//   not; the bytes wait in its queue (TIOCOUTQ counts them), and poll(2)
//   has no event for CTS or for an empty queue. A wait for writing on a
//   line with modem lines therefore looks at CTS and the queue itself, at
//   the time the queue needs to drain at the line's rate, or every
//   CTS_LOOK_MS while CTS is off (TIOCMIWAIT would block past any
//   deadline).
// - cdc-acm reports its queue in whole write buffers (20 packets, 10240
//   bytes at high speed, for a frame of 20 bytes), so the queue's own count
//   would hold every frame for the full CTS_LOOK_MS. The wait takes the
//   shorter of that count's time and the wire time still due for the bytes
//   written, and once that has passed it looks again after 1, 2, 4 ... ms
//   (the last buffer is given back when the device has taken it).
// - In raw mode with VTIME 0, poll(2) reports a tty readable only once
//   VMIN bytes are in (n_tty's input_available_p), while a read with
//   O_NONBLOCK still returns whatever is there, fewer included. A wait for
//   the rest of a frame (plat_port_expect) sets VMIN to those bytes, so
//   that a paced answer wakes the program twice rather than once a byte.
//   64 at most: since Linux 5.11 a read goes through a 64-byte kernel
//   buffer, and with VMIN above that it hands back only the first 64 bytes
//   of what is there (the rest would wait for the next poll). Setting the
//   termios costs a call and, on ftdi_sio, a USB control request (it sends
//   the flow control again on every set), so VMIN is set only when it
//   changes: the head and the body of a status answer are both 9 bytes.
//   The last tick before a wait's end is waited with VMIN 0, so that bytes
//   of a frame cut short are still taken as they come before the caller's
//   deadline, as they were before.
// - A tty that was hung up (adapter pulled) polls as POLLHUP and reads
//   end-of-file; the slave of a pseudo-terminal whose far side closed
//   reads EIO. The reason kept for plat_port_why is what a read gives, EIO
//   for end-of-file (every write on a hung-up tty fails with it).
#include "platform/platform.h"
#include "platform/posix/serial_port.h"
#include "platform/posix/ticks_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using namespace posix_serial;

namespace {

void note_failure(Port* p, int err) {
    snprintf(p->why, sizeof p->why, "%s", strerror(err));
}

constexpr int CTS_LOOK_MS = 20;    // how often a wait looks at CTS while it is off
constexpr int BITS_PER_BYTE = 10;  // start, 8 data, stop

// CTS as the device tells it: 1 on, 0 off, -1 not looked at (flow control
// off), not told, or not yet known (a pl2303 just opened).
int cts_of(Port* p) {
    int lines = 0;
    if (!p->flow || !port_lines(p, &lines)) return -1;
    if (lines & TIOCM_CTS) {
        p->cts_doubted = false;
        return 1;
    }
    if (p->cts_doubted && int16_t(WORD(p->cts_doubt_until - plat_tick_now())) > 0) return -1;
    p->cts_doubted = false;
    return 0;
}

// The milliseconds `bytes` take on the wire at the line's rate, rounded up.
long wire_ms(long bytes, long baud) {
    return baud > 0 ? (bytes * BITS_PER_BYTE * 1000 + baud - 1) / baud : CTS_LOOK_MS;
}

// Milliseconds before the line may take a new frame: 0 when CTS is on (or
// not looked at) and nothing is queued; else the time the queue needs at
// the line's rate, or CTS_LOOK_MS while CTS is off.
int held_ms(Port* p) {
    if (!p->has_modem) return 0;
    if (cts_of(p) == 0) return CTS_LOOK_MS;
    int queued = 0;
    if (ioctl(p->fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return 0;
    long ms = wire_ms(queued, p->baud) + 1;
    uint64_t now = plat_msec_now();
    long due = p->wire_free_ms > now ? long(p->wire_free_ms - now) + 1 : 1L << (p->late_looks < 4 ? p->late_looks++ : 4);
    if (due < ms) ms = due;
    return ms < CTS_LOOK_MS ? int(ms) : CTS_LOOK_MS;
}

// Counts `n` bytes taken by the driver towards the wire time still due.
void note_written(Port* p, long n) {
    uint64_t now = plat_msec_now();
    uint64_t from = p->wire_free_ms > now ? p->wire_free_ms : now;
    p->wire_free_ms = from + uint64_t(wire_ms(n, p->baud));
    p->late_looks = 0;
}

constexpr uint32_t VMIN_MAX = 64;  // see the quirk above

// The bytes a read wait lets come before it wakes (VMIN): those expected,
// while more than the last tick before `until` is left; else 0, any byte.
int wanted_min(const Port* p, WORD until) {
    if (p->expect <= 1 || int16_t(WORD(until - plat_tick_now())) <= 1) return 0;
    return int(p->expect < VMIN_MAX ? p->expect : VMIN_MAX);
}

// Puts VMIN `n` in force unless it is already. A line that refuses it
// keeps waking with every byte, which costs only calls.
void set_min(Port* p, int n) {
    if (p->vmin == n) return;
    termios t{};
    p->vmin = -1;
    if (tcgetattr(p->fd, &t) != 0) return;
    t.c_cc[VMIN] = cc_t(n);
    if (tcsetattr(p->fd, TCSANOW, &t) == 0) p->vmin = n;
}

// The reason of a line that polled as hung up or failed.
void note_hangup(Port* p, short revents) {
    if (revents & POLLNVAL) {
        note_failure(p, EBADF);
        return;
    }
    BYTE scratch[64];
    ssize_t r = read(p->fd, scratch, sizeof scratch);
    note_failure(p, r < 0 && errno != EAGAIN && errno != EINTR ? errno : EIO);
}

}  // namespace

int plat_port_write(int h, const BYTE* bytes, uint32_t n) {
    plat_break_check();
    Port* p = port_of(h);
    if (!p) return -1;
    if (n == 0) return 0;
    // CTS off: the line is backed up. What the kernel took now would wait in
    // its queue, or, on a USB adapter, go out when CTS comes on however
    // stale it is by then.
    if (cts_of(p) == 0) return 0;
    ssize_t w = write(p->fd, bytes, n);
    if (w > 0) note_written(p, long(w));
    if (w >= 0) return int(w);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    note_failure(p, errno);
    return -1;
}

int plat_port_getc(int h) {
    plat_break_check();
    Port* p = port_of(h);
    if (!p) return -1;
    if (p->head == p->tail) {
        // After a short read the device is empty: a read now would only
        // come back with nothing (three calls a byte on a paced line).
        if (p->drained) return -1;
        ssize_t r = read(p->fd, p->fifo, sizeof p->fifo);
        p->drained = r < ssize_t(sizeof p->fifo);
        if (r <= 0) return -1;
        p->expect = 0;  // only the next read that brings bytes follows it
        p->head = 0;
        p->tail = int(r);
    }
    return p->fifo[p->head++];
}

void plat_port_expect(int h, uint32_t n) {
    Port* p = port_of(h);
    if (p) p->expect = n;
}

void plat_port_discard_output(int h) {
    plat_break_check();
    Port* p = port_of(h);
    if (p) tcflush(p->fd, TCOFLUSH);
}

void plat_port_discard_input(int h) {
    plat_break_check();
    Port* p = port_of(h);
    if (!p) return;
    tcflush(p->fd, TCIFLUSH);
    p->head = p->tail = 0;
}

int plat_port_wait(int h, bool want_write, WORD until) {
    Port* p = port_of(h);
    if (!p) return -1;
    for (;;) {
        plat_break_check();
        if (!want_write && p->head != p->tail) return 1;
        if (int16_t(WORD(until - plat_tick_now())) <= 0) return 0;
        // A held line is looked at again after `held` ms; the poll, with no
        // event asked for, still reports a hang-up at once.
        int held = want_write ? held_ms(p) : 0;
        pollfd pf{p->fd, short(held > 0 ? 0 : want_write ? POLLOUT : POLLIN), 0};
        int least = want_write ? 0 : wanted_min(p, until);
        if (!want_write) set_min(p, least);
        // Waiting for `least` bytes ends a tick early: the last one takes
        // any byte.
        int ms = posix_tick_poll_ms(least > 0 ? WORD(until - 1) : until);
        int r = poll(&pf, 1, held > 0 && held < ms ? held : ms);
        if (r > 0) {
            // A hung-up tty (adapter unplugged, far side of a pty closed)
            // also reports itself readable; without this test the wait
            // would spin until its deadline.
            if (pf.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                note_hangup(p, pf.revents);
                return -1;
            }
            if (!want_write) p->drained = false;
            return 1;
        }
        if (r == 0) {
            posix_tick_after_idle(until);
            continue;
        }
        if (errno != EINTR) {
            note_failure(p, errno);
            return -1;
        }
    }
}

int plat_port_line_state(int h, PlatLineState* st) {
    Port* p = port_of(h);
    if (!p || !st) return -1;
    st->cts = -1;
    st->queued = -1;
    if (!p->has_modem) return 0;
    st->cts = cts_of(p);
    int queued = 0;
    if (ioctl(p->fd, TIOCOUTQ, &queued) == 0) st->queued = queued;
    return 0;
}
