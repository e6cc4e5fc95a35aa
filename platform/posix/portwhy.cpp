// Why a serial port cannot be had, in words that point the way: an absent
// UART, the group a device belongs to, a UUCP lock held by a live process.
//
// Quirks recorded here:
// - An 8250 port without a UART behind it (COM2 on a PC that has only
//   COM1) still has its device node: the open succeeds and every later
//   call fails with EIO. TIOCGSERIAL still answers, with type PORT_UNKNOWN;
//   sysfs says the same in /sys/class/tty/NAME/type ("0").
// - A UUCP lock file (FHS 3.0, /var/lock/LCK..NAME) holds the locker's
//   process number as ten ASCII digits and a line break; old programs
//   wrote it as a 4-byte binary int. A lock whose process is gone is
//   stale and does not count; it is not ours to remove.
// - /var/lock is writable by everyone: what stands at a lock's name may be
//   a link (not followed) or a FIFO (an open without O_NONBLOCK would wait
//   for a writer for ever). Only a regular file is read as a lock.
#include "platform/posix/serial_posix.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char DEFAULT_LOCK_DIR[] = "/var/lock";
const char* lock_dir = DEFAULT_LOCK_DIR;

const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Reads up to `size` - 1 bytes of a small regular file, terminated.
// Returns the count read, or -1.
int read_small(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n < 0) return -1;
    buf[n] = '\0';
    return int(n);
}

// The port has no UART behind it: TIOCGSERIAL on the descriptor, else the
// type sysfs gives for the device's name.
bool uart_absent(const char* path, int fd) {
    serial_struct ss{};
    if (fd >= 0 && ioctl(fd, TIOCGSERIAL, &ss) == 0) return ss.type == PORT_UNKNOWN;
    char real[PATH_MAX];
    const char* name = base_name(realpath(path, real) ? real : path);
    char type_path[PATH_MAX];
    int n = snprintf(type_path, sizeof type_path, "%s/class/tty/%s/type", posix_sys_root(), name);
    if (n < 0 || n >= int(sizeof type_path)) return false;
    char text[16];
    return read_small(type_path, text, sizeof text) > 0 && text[0] == '0' && (text[1] == '\n' || text[1] == '\0');
}

void permission_why(const char* path, char* why, size_t whysz) {
    struct stat st{};
    group gr{};
    group* found = nullptr;
    char buf[1024];
    if (stat(path, &st) == 0 && getgrgid_r(st.st_gid, &gr, buf, sizeof buf, &found) == 0 && found) {
        snprintf(why, whysz, "%s (the device belongs to group %s)", strerror(EACCES), found->gr_name);
        return;
    }
    snprintf(why, whysz, "%s", strerror(EACCES));
}

// The process number in a lock file's text, or 0 when there is none.
long lock_pid(const char* text, int n) {
    if (n == int(sizeof(int32_t))) {
        bool ascii = true;
        for (int i = 0; i < n; ++i) ascii = ascii && (text[i] == ' ' || (text[i] >= '0' && text[i] <= '9'));
        if (!ascii) {
            int32_t v;
            memcpy(&v, text, sizeof v);
            return v > 0 ? long(v) : 0;
        }
    }
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    return end != text && v > 0 && v <= INT_MAX ? v : 0;
}

bool alive(long pid) {
    return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

void posix_port_open_why(const char* path, int fd, int err, char* why, size_t whysz) {
    if (!why || whysz == 0) return;
    if ((err == EIO || err == ENXIO || err == ENODEV) && uart_absent(path, fd)) {
        snprintf(why, whysz, "No UART present: the port is absent");
    } else if (err == EACCES || err == EPERM) {
        permission_why(path, why, whysz);
    } else {
        snprintf(why, whysz, "%s", strerror(err));
    }
}

int posix_port_uucp_locked(const char* path, char* why, size_t whysz) {
    char real[PATH_MAX];
    const char* name = base_name(realpath(path, real) ? real : path);
    char lock[PATH_MAX];
    if (snprintf(lock, sizeof lock, "%s/LCK..%s", lock_dir, name) >= int(sizeof lock)) return 0;
    char text[64];
    int n = read_small(lock, text, sizeof text);
    if (n <= 0) return 0;
    long pid = lock_pid(text, n);
    if (pid == 0 || pid == long(getpid()) || !alive(pid)) return 0;
    if (why && whysz > 0) snprintf(why, whysz, "%s (locked by process %ld: %s)", strerror(EBUSY), pid, lock);
    return 1;
}

void posix_port_lock_dir(const char* dir) {
    lock_dir = dir ? dir : DEFAULT_LOCK_DIR;
}
