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
#include "platform/platform.h"
#include "platform/posix/ticks_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int MAX_PORTS = 4;
constexpr int FIFO_SIZE = 4096;

struct Port {
    int fd = -1;
    termios saved{};
    bool has_modem = false;   // a real line with modem control
    int saved_modem = 0;
    BYTE fifo[FIFO_SIZE];
    int head = 0;             // next byte to hand out
    int tail = 0;             // end of the bytes read
};

Port ports[MAX_PORTS];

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
        termios t = p->saved;
        raw_8n1(&t, speed, p->has_modem);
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
    Port* p = &ports[h];
    p->fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p->fd < 0) {
        set_why(why, whysz, errno);
        return -1;
    }
    int err = take_line(p, speed);
    if (err != 0) {
        close(p->fd);
        p->fd = -1;
        set_why(why, whysz, err);
        return -1;
    }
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
    ssize_t w = write(p->fd, bytes, n);
    if (w >= 0) return int(w);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
}

int plat_port_getc(int h) {
    plat_break_check();
    Port* p = port_of(h);
    if (!p) return -1;
    if (p->head == p->tail) {
        ssize_t r = read(p->fd, p->fifo, sizeof p->fifo);
        if (r <= 0) return -1;
        p->head = 0;
        p->tail = int(r);
    }
    return p->fifo[p->head++];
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
        pollfd pf{p->fd, short(want_write ? POLLOUT : POLLIN), 0};
        int r = poll(&pf, 1, posix_tick_poll_ms(until));
        if (r > 0) {
            // A hung-up tty (adapter unplugged, far side of a pty closed)
            // also reports itself readable; without this test the wait
            // would spin until its deadline.
            if (pf.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
            return 1;
        }
        if (r == 0) {
            posix_tick_after_idle(until);
            continue;
        }
        if (errno != EINTR) return -1;
    }
}
