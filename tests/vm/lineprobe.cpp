// lineprobe: what the rig's guest knows of one serial line, for the host to
// judge. Built static with the guest's cardup; runs in the guest only.
//
//   lineprobe DEV                       the line's state
//   lineprobe DEV low-latency on|off    ASYNC_LOW_LATENCY set or cleared first
//   lineprobe DEV round-trip N SIZE     the line's own delay, against an echo
//
// Prints KEY=VALUE lines: low_latency (0/1, from TIOCGSERIAL), closing_wait
// (TIOCGSERIAL's, in hundredths of a second; 65535 for none), outq (bytes
// queued for the line, TIOCOUTQ), cts (0/1, TIOCMGET); -1 where the device
// does not answer. A failure prints error=WHY and exits 1. The open takes
// no lock and changes no setting, so it may look at a line in use (the
// guest runs as root, whom TIOCEXCL lets in).
//
// round-trip: with an echo in place of the card, N times SIZE bytes out
// and the same bytes back, the line raw for the while and put back after:
// rtt_us=MEDIAN in microseconds (the way's own delay, which no wait of
// cardup's adds to). A byte not back within 2 s is an error.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

int fail(const char* what) {
    std::printf("error=%s: %s\n", what, std::strerror(errno));
    return 1;
}

int set_low_latency(int fd, bool on) {
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return fail("TIOCGSERIAL");
    ss.flags = on ? ss.flags | ASYNC_LOW_LATENCY : ss.flags & ~ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &ss) != 0) return fail("TIOCSSERIAL");
    return 0;
}

void show(int fd) {
    serial_struct ss{};
    bool serial = ioctl(fd, TIOCGSERIAL, &ss) == 0;
    int low = serial ? (ss.flags & ASYNC_LOW_LATENCY ? 1 : 0) : -1;
    int closing_wait = serial ? int(ss.closing_wait) : -1;
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0) queued = -1;
    int lines = 0;
    int cts = ioctl(fd, TIOCMGET, &lines) == 0 ? (lines & TIOCM_CTS ? 1 : 0) : -1;
    std::printf("low_latency=%d\nclosing_wait=%d\noutq=%d\ncts=%d\n", low, closing_wait, queued, cts);
}

long now_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return long(t.tv_sec) * 1000000L + t.tv_nsec / 1000;
}

constexpr int MAX_ROUND = 512;

// `size` bytes out and the same back; the time in microseconds, or -1.
long one_round(int fd, int size) {
    unsigned char out[MAX_ROUND];
    for (int i = 0; i < size; ++i) out[i] = static_cast<unsigned char>('a' + i % 26);
    long t0 = now_us();
    if (write(fd, out, size_t(size)) != size) return -1;
    int got = 0;
    while (got < size) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return -1;
        unsigned char back[MAX_ROUND];
        ssize_t n = read(fd, back, size_t(size - got));
        if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
        for (ssize_t i = 0; i < n; ++i, ++got)
            if (back[i] != out[got]) return -1;
    }
    return now_us() - t0;
}

int round_trip(int fd, int count, int size) {
    termios saved{};
    if (tcgetattr(fd, &saved) != 0) return fail("tcgetattr");
    termios raw = saved;
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cflag &= ~CRTSCTS;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) return fail("tcsetattr");
    tcflush(fd, TCIOFLUSH);
    std::vector<long> times;
    for (int i = 0; i < count; ++i) {
        long t = one_round(fd, size);
        if (t < 0) {
            tcsetattr(fd, TCSANOW, &saved);
            std::printf("error=round %d: no echo of %d bytes within 2 s\n", i, size);
            return 1;
        }
        times.push_back(t);
    }
    tcsetattr(fd, TCSANOW, &saved);
    std::sort(times.begin(), times.end());
    std::printf("rtt_us=%ld\n", times[times.size() / 2]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool set = argc == 4 && std::strcmp(argv[2], "low-latency") == 0 &&
               (std::strcmp(argv[3], "on") == 0 || std::strcmp(argv[3], "off") == 0);
    bool trip = argc == 5 && std::strcmp(argv[2], "round-trip") == 0;
    int rounds = trip ? std::atoi(argv[3]) : 0;
    int size = trip ? std::atoi(argv[4]) : 0;
    if (argc != 2 && !set && (rounds <= 0 || size <= 0 || size > MAX_ROUND)) {
        std::printf("error=usage: lineprobe DEV [low-latency on|off | round-trip N SIZE]\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(argv[1]);
    int rc = 0;
    if (rounds > 0) {
        rc = round_trip(fd, rounds, size);
    } else {
        rc = set ? set_low_latency(fd, std::strcmp(argv[3], "on") == 0) : 0;
        if (rc == 0) show(fd);
    }
    close(fd);
    return rc;
}
