// The serial port on a POSIX tty: raw 8N1 through termios, RTS/CTS flow
// control done by the kernel, exclusive use, and waits in poll(2) bounded by
// a tick of the tick source.
//
// Quirks recorded here:
// - A pseudo-terminal has no modem lines: TIOCMGET/TIOCMSET/TIOCMBIS fail
//   with ENOTTY or EINVAL. That is no error; such a line gets no CRTSCTS
//   and no DTR/RTS handling.
// - root passes TIOCEXCL, so the advisory flock is what turns away a second
//   opener run as root. Both are given back at close: a pseudo-terminal
//   keeps its exclusive flag after its last close.
// - close() of a real serial port waits for queued output to drain (up to
//   the port's closing_wait, 30 s by default); with CTS off that is a hang,
//   so queued output is discarded first.
// - With CRTSCTS the kernel takes what is written whether CTS is on or
//   not; the bytes wait in its queue (TIOCOUTQ counts them), and poll(2)
//   has no event for CTS or for an empty queue. A wait for writing on a
//   line with modem lines therefore looks at CTS and the queue itself, at
//   the time the queue needs to drain at the line's rate, or every
//   CTS_LOOK_MS while CTS is off (TIOCMIWAIT would block past any
//   deadline).
// - ASYNC_LOW_LATENCY (TIOCGSERIAL/TIOCSSERIAL) is one of the flags a user
//   may change without privilege; ftdi_sio then runs its latency timer at
//   1 ms instead of 16 ms. A pseudo-terminal refuses both calls (ENOTTY);
//   a device that refuses is used as it is.
// - A tty that was hung up (adapter pulled) polls as POLLHUP and reads
//   end-of-file; the slave of a pseudo-terminal whose far side closed
//   reads EIO. The reason kept for plat_port_why is what a read gives, EIO
//   for end-of-file (every write on a hung-up tty fails with it).
#include "platform/platform.h"
#include "platform/posix/serial_posix.h"
#include "platform/posix/ticks_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int MAX_PORTS = 4;
constexpr int FIFO_SIZE = 4096;
constexpr int CTS_LOOK_MS = 20;    // how often a wait looks at CTS while it is off
constexpr int BITS_PER_BYTE = 10;  // start, 8 data, stop

struct Port {
    int fd = -1;
    termios saved{};
    bool has_modem = false;   // a real line with modem control
    bool flow = false;        // RTS/CTS on: CTS gates what is sent
    int saved_modem = 0;
    bool low_latency_set = false;  // ASYNC_LOW_LATENCY set here, to be cleared at close
    long baud = 0;
    bool drained = false;     // the last read emptied the device; poll says when there is more
    char why[128];            // the reason of the last failure, "" none
    BYTE fifo[FIFO_SIZE];
    int head = 0;             // next byte to hand out
    int tail = 0;             // end of the bytes read
};

Port ports[MAX_PORTS];
bool flow_wanted = true;

struct Rate {
    long baud;
    speed_t speed;
};

const Rate RATES[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

bool speed_of(long baud, speed_t* out) {
    for (const Rate& r : RATES) {
        if (r.baud == baud) {
            *out = r.speed;
            return true;
        }
    }
    return false;
}

void set_why(char* why, size_t whysz, int err) {
    if (why && whysz > 0) snprintf(why, whysz, "%s", strerror(err));
}

Port* port_of(int h) {
    if (h < 0 || h >= MAX_PORTS || ports[h].fd < 0) return nullptr;
    return &ports[h];
}

int free_slot() {
    for (int i = 0; i < MAX_PORTS; ++i) {
        if (ports[i].fd < 0) return i;
    }
    return -1;
}

void note_failure(Port* p, int err) {
    snprintf(p->why, sizeof p->why, "%s", strerror(err));
}

void raw_8n1(termios* t, speed_t speed, bool flow) {
    cfmakeraw(t);
    // cfmakeraw leaves input flow control on: with IXOFF a UART driver
    // sends XOFF/XON of its own to the card when our input backs up.
    t->c_iflag &= ~(IXOFF | IXANY | INPCK);
    t->c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t->c_cflag |= CS8 | CLOCAL | CREAD;
    if (flow) t->c_cflag |= CRTSCTS;
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 0;
    cfsetispeed(t, speed);
    cfsetospeed(t, speed);
}

// Takes the open tty for exclusive use and sets the line up. Returns 0, or
// the error number of the step that failed, with everything it had changed
// put back (the descriptor stays open for the caller to close).
int take_line(Port* p, speed_t speed) {
    if (flock(p->fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? EBUSY : errno;
    int err = 0;
    if (tcgetattr(p->fd, &p->saved) != 0) {
        err = errno;
    } else if (ioctl(p->fd, TIOCEXCL) != 0) {
        err = errno;
    } else {
        p->has_modem = ioctl(p->fd, TIOCMGET, &p->saved_modem) == 0;
        p->flow = p->has_modem && flow_wanted;
        termios t = p->saved;
        raw_8n1(&t, speed, p->flow);
        if (tcsetattr(p->fd, TCSANOW, &t) != 0) {
            err = errno;
            ioctl(p->fd, TIOCNXCL);
        }
    }
    if (err != 0) {
        flock(p->fd, LOCK_UN);
        return err;
    }
    tcflush(p->fd, TCIFLUSH);  // a stale byte from before the run is not an answer
    if (p->has_modem) {
        int lines = TIOCM_DTR | TIOCM_RTS;
        ioctl(p->fd, TIOCMBIS, &lines);
    }
    return 0;
}

void set_low_latency(Port* p) {
    serial_struct ss{};
    p->low_latency_set = false;
    if (ioctl(p->fd, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY)) return;
    ss.flags |= ASYNC_LOW_LATENCY;
    p->low_latency_set = ioctl(p->fd, TIOCSSERIAL, &ss) == 0;
}

// Only the flag set at open goes back: the rest is as the driver has it now.
void clear_low_latency(Port* p) {
    serial_struct ss{};
    if (!p->low_latency_set || ioctl(p->fd, TIOCGSERIAL, &ss) != 0) return;
    ss.flags &= ~ASYNC_LOW_LATENCY;
    ioctl(p->fd, TIOCSSERIAL, &ss);
    p->low_latency_set = false;
}

// Milliseconds before the line may take a new frame: 0 when CTS is on (or
// not looked at) and nothing is queued; else the time the queue needs at
// the line's rate, or CTS_LOOK_MS while CTS is off.
int held_ms(const Port* p) {
    if (!p->has_modem) return 0;
    int lines = 0;
    if (p->flow && ioctl(p->fd, TIOCMGET, &lines) == 0 && !(lines & TIOCM_CTS)) return CTS_LOOK_MS;
    int queued = 0;
    if (ioctl(p->fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return 0;
    long ms = p->baud > 0 ? long(queued) * BITS_PER_BYTE * 1000 / p->baud + 1 : CTS_LOOK_MS;
    return ms < CTS_LOOK_MS ? int(ms) : CTS_LOOK_MS;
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

int plat_port_name(int port, char* out, size_t size) {
    if (port < 1 || port > 4 || !out) return -1;
    int n = snprintf(out, size, "/dev/ttyS%d", port - 1);
    return n > 0 && size_t(n) < size ? 0 : -1;
}

int plat_port_open(const char* path, long baud, char* why, size_t whysz) {
    plat_break_check();
    speed_t speed;
    if (!path || !speed_of(baud, &speed)) {
        set_why(why, whysz, EINVAL);
        return -1;
    }
    int h = free_slot();
    if (h < 0) {
        set_why(why, whysz, EMFILE);
        return -1;
    }
    if (posix_port_uucp_locked(path, why, whysz)) return -1;
    Port* p = &ports[h];
    p->fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p->fd < 0) {
        posix_port_open_why(path, -1, errno, why, whysz);
        return -1;
    }
    int err = take_line(p, speed);
    if (err != 0) {
        posix_port_open_why(path, p->fd, err, why, whysz);
        close(p->fd);
        p->fd = -1;
        return -1;
    }
    set_low_latency(p);
    p->baud = baud;
    p->drained = false;
    p->why[0] = '\0';
    p->head = p->tail = 0;
    return h;
}

void plat_port_close(int h) {
    plat_break_check();
    Port* p = port_of(h);
    if (!p) return;
    // Queued output first, so that neither the settings below nor close()
    // wait on a line that takes nothing.
    tcflush(p->fd, TCIOFLUSH);
    clear_low_latency(p);
    tcsetattr(p->fd, TCSANOW, &p->saved);
    if (p->has_modem) ioctl(p->fd, TIOCMSET, &p->saved_modem);
    ioctl(p->fd, TIOCNXCL);
    flock(p->fd, LOCK_UN);
    close(p->fd);
    p->fd = -1;
    p->head = p->tail = 0;
}

int plat_port_write(int h, const BYTE* bytes, uint32_t n) {
    plat_break_check();
    Port* p = port_of(h);
    if (!p) return -1;
    if (n == 0) return 0;
    // CTS off: the line is backed up. What the kernel took now would wait in
    // its queue, or, on a USB adapter, go out when CTS comes on however
    // stale it is by then.
    int lines = 0;
    if (p->flow && ioctl(p->fd, TIOCMGET, &lines) == 0 && !(lines & TIOCM_CTS)) return 0;
    ssize_t w = write(p->fd, bytes, n);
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
        p->head = 0;
        p->tail = int(r);
    }
    return p->fifo[p->head++];
}

// A read here is one system call however few bytes it brings (and poll
// wakes with the first): bytes are taken as they come.
void plat_port_expect(int, uint32_t) {}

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
        int ms = posix_tick_poll_ms(until);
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

void plat_port_set_flow(bool on) {
    flow_wanted = on;
}

int plat_port_line_state(int h, PlatLineState* st) {
    Port* p = port_of(h);
    if (!p || !st) return -1;
    st->cts = -1;
    st->queued = -1;
    if (!p->has_modem) return 0;
    int lines = 0;
    if (p->flow && ioctl(p->fd, TIOCMGET, &lines) == 0) st->cts = (lines & TIOCM_CTS) ? 1 : 0;
    int queued = 0;
    if (ioctl(p->fd, TIOCOUTQ, &queued) == 0) st->queued = queued;
    return 0;
}

long plat_port_rate(int h) {
    Port* p = port_of(h);
    return p ? posix_port_rate(p->fd) : -1;
}

const char* plat_port_why(int h) {
    Port* p = port_of(h);
    return p ? p->why : "";
}
