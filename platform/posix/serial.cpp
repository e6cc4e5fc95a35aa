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
//   the port's closing_wait, 30 s by default); with CTS off that is a hang.
//   Queued output is discarded first, but tcflush(TCOFLUSH) reaches nothing
//   on a USB line (neither the usb-serial core nor cdc-acm discard what
//   they took), so a stalled USB line would still hold the close for 30 s.
//   The kernel's wait is interruptible: a one-shot timer cuts it short after
//   CLOSE_WAIT_MS. closing_wait itself is left alone: changing it takes
//   CAP_SYS_ADMIN on cdc-acm, usb-serial and the 8250 ports, and the value
//   stays with the device after the close (putting it back would mean
//   opening the device again, which raises DTR and RTS once more).
// - pl2303 does not read the modem status at open: its lines read 0 until
//   the chip's first status report (pl2303.c sets them only from the
//   interrupt endpoint). CTS read as off is not believed for PL2303_DOUBT
//   ticks after the open, nor held against the line; on is believed at once.
// - ASYNC_LOW_LATENCY (TIOCGSERIAL/TIOCSSERIAL) is one of the flags a user
//   may change without privilege; ftdi_sio then runs its latency timer at
//   1 ms instead of 16 ms. A pseudo-terminal refuses both calls (ENOTTY);
//   a device that refuses is used as it is.
#include "platform/platform.h"
#include "platform/posix/alarm_posix.h"
#include "platform/posix/serial_port.h"
#include "platform/posix/serial_posix.h"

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

using namespace posix_serial;

namespace {

constexpr int MAX_PORTS = 4;
// The longest a close waits for a line to drain: the way out ends within a
// second however stalled the line is.
constexpr long CLOSE_WAIT_MS = 500;
// How long after the open a pl2303's CTS reading of off is not believed:
// the chip reports its status within milliseconds of the open.
constexpr WORD PL2303_DOUBT = 18;  // ticks, about a second
// The test seam's stalled close waits as long as the kernel's default
// closing_wait.
constexpr int STALL_MS = 30000;

// The open ports, and what the next open takes.
struct Serial {
    Port ports[MAX_PORTS];
    bool flow_wanted = true;
};
Serial serial;

// What the test seam pretends.
struct Pretend {
    long rate = 0;
    int lines = -1;
    WORD cts_on_at = 0;  // the tick CTS comes on, 0 never
    bool stall_close = false;
    bool stall_cut = false;
};
Pretend pretend;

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

}  // namespace

namespace posix_serial {

Port* port_of(int h) {
    if (h < 0 || h >= MAX_PORTS || serial.ports[h].fd < 0) return nullptr;
    return &serial.ports[h];
}

bool port_lines(const Port* p, int* lines) {
    if (pretend.lines >= 0) {
        *lines = pretend.lines;
        bool raised = pretend.cts_on_at != 0 && int16_t(WORD(plat_tick_now() - pretend.cts_on_at)) >= 0;
        if (raised) *lines |= TIOCM_CTS;
        return true;
    }
    return ioctl(p->fd, TIOCMGET, lines) == 0;
}

}  // namespace posix_serial

namespace {

int free_slot() {
    for (int i = 0; i < MAX_PORTS; ++i) {
        if (serial.ports[i].fd < 0) return i;
    }
    return -1;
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
        p->has_modem = port_lines(p, &p->saved_modem);
        p->flow = p->has_modem && serial.flow_wanted;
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

// A pl2303's CTS is not known until its first status report.
void doubt_cts(Port* p, const char* path) {
    char driver[64];
    p->cts_doubted = posix_port_driver(path, driver, sizeof driver) && strcmp(driver, "pl2303") == 0;
    p->cts_doubt_until = WORD(plat_tick_now() + PL2303_DOUBT);
}

// The drain wait of a stalled USB line, for the test seam: as long as the
// kernel's, unless a signal ends it.
void stall_as_usb() {
    pretend.stall_cut = poll(nullptr, 0, STALL_MS) < 0 && errno == EINTR;
}

// close(), its wait for the line to drain cut short.
void close_bounded(int fd) {
    posix_alarm_arm(CLOSE_WAIT_MS);
    if (pretend.stall_close) stall_as_usb();
    close(fd);
    posix_alarm_arm(0);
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
    Port* p = &serial.ports[h];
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
    doubt_cts(p, path);
    p->baud = baud;
    p->wire_free_ms = 0;
    p->late_looks = 0;
    p->drained = false;
    p->expect = 0;
    p->vmin = 0;
    p->why[0] = '\0';
    p->head = p->tail = 0;
    return h;
}

void plat_port_close(int h) {
    plat_break_check();
    Port* p = port_of(h);
    if (!p) return;
    // Queued output first, so that neither the settings below nor close()
    // wait on a line that takes nothing where the driver can discard it;
    // where it cannot (USB), the close's wait is bounded.
    tcflush(p->fd, TCIOFLUSH);
    clear_low_latency(p);
    tcsetattr(p->fd, TCSANOW, &p->saved);
    if (p->has_modem) ioctl(p->fd, TIOCMSET, &p->saved_modem);
    ioctl(p->fd, TIOCNXCL);
    flock(p->fd, LOCK_UN);
    close_bounded(p->fd);
    p->fd = -1;
    p->head = p->tail = 0;
}

void plat_port_set_flow(bool on) {
    serial.flow_wanted = on;
}

long plat_port_rate(int h) {
    Port* p = port_of(h);
    if (!p) return -1;
    return pretend.rate > 0 ? pretend.rate : posix_port_rate(p->fd);
}

const char* plat_port_why(int h) {
    Port* p = port_of(h);
    return p ? p->why : "";
}

void posix_port_pretend(long rate, int lines) {
    pretend.rate = rate;
    pretend.lines = lines;
    pretend.cts_on_at = 0;
}

void posix_port_pretend_cts_at(WORD tick) {
    pretend.cts_on_at = tick;
}

void posix_port_stall_close(bool on) {
    pretend.stall_close = on;
    pretend.stall_cut = false;
}

bool posix_port_stall_was_cut(void) {
    return pretend.stall_cut;
}
