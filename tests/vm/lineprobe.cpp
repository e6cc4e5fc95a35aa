// lineprobe: what the rig's guest knows of one serial line, for the host to
// judge. Built static with the guest's cardup; runs in the guest only.
//
//   lineprobe DEV                       the line's state
//   lineprobe DEV low-latency on|off    ASYNC_LOW_LATENCY set or cleared first
//
// Prints KEY=VALUE lines: low_latency (0/1, from TIOCGSERIAL), closing_wait
// (TIOCGSERIAL's, in hundredths of a second; 65535 for none), outq (bytes
// queued for the line, TIOCOUTQ), cts (0/1, TIOCMGET); -1 where the device
// does not answer. A failure prints error=WHY and exits 1. The open takes
// no lock and changes no setting, so it may look at a line in use (the
// guest runs as root, whom TIOCEXCL lets in).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
    bool set = argc == 4 && std::strcmp(argv[2], "low-latency") == 0 &&
               (std::strcmp(argv[3], "on") == 0 || std::strcmp(argv[3], "off") == 0);
    if (argc != 2 && !set) {
        std::printf("error=usage: lineprobe DEV [low-latency on|off]\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(argv[1]);
    int rc = set ? set_low_latency(fd, std::strcmp(argv[3], "on") == 0) : 0;
    if (rc == 0) show(fd);
    close(fd);
    return rc;
}
