// The trace file of --trace=FILE: written line by line with one write(2)
// each, unbuffered, so the lines up to a crash or a break are all there.
//
// The path comes from the operator and may be in a directory others write
// to, so the open is careful: no final symbolic link is followed (a link
// planted there would have the trace overwrite its target), a FIFO cannot
// stall the start (non-blocking open), only a regular file is taken, and
// never one of the run's firmware files. An existing file is emptied only
// once it has passed.
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

int trace_fd = -1;
char trace_path[PLAT_PATH_MAX];
int lost_errno = 0;  // the first failed write; nothing is written after it

int refuse(int fd, char* why, size_t whysz, const char* reason) {
    if (fd >= 0) close(fd);
    if (why && whysz > 0) snprintf(why, whysz, "%s", reason);
    return -1;
}

// Why the open of `path` failed, in the operator's words where the system's
// would mislead ("Too many levels of symbolic links", "No such device or
// address" for a FIFO nobody reads).
const char* open_failure(const char* path, int err) {
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (err == ENXIO || (lstat(path, &st) == 0 && !S_ISREG(st.st_mode))) return "it is not a regular file";
    return strerror(err);
}

bool is_one_of(const struct stat& st, const char* const* keep, int nkeep) {
    for (int i = 0; i < nkeep; i++) {
        struct stat k;
        if (keep[i] && stat(keep[i], &k) == 0 && k.st_dev == st.st_dev && k.st_ino == st.st_ino) return true;
    }
    return false;
}

}  // namespace

int plat_trace_open_except(const char* path, const char* const* keep, int nkeep, char* why, size_t whysz) {
    plat_trace_close();
    if (!path) return refuse(-1, why, whysz, strerror(EINVAL));
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return refuse(-1, why, whysz, open_failure(path, errno));
    struct stat st;
    if (fstat(fd, &st) != 0) return refuse(fd, why, whysz, strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse(fd, why, whysz, "it is not a regular file");
    if (is_one_of(st, keep, nkeep)) return refuse(fd, why, whysz, "it is a firmware file of this run");
    if (ftruncate(fd, 0) != 0) return refuse(fd, why, whysz, strerror(errno));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // A file size limit (ulimit -f) would end the process at the limit, the
    // port left raw; the write fails instead and the trace stops there.
    signal(SIGXFSZ, SIG_IGN);
    trace_fd = fd;
    snprintf(trace_path, sizeof trace_path, "%s", path);
    lost_errno = 0;
    return 0;
}

int plat_trace_open(const char* path, char* why, size_t whysz) {
    return plat_trace_open_except(path, nullptr, 0, why, whysz);
}

void plat_trace_line(const char* text) {
    if (trace_fd < 0 || !text || lost_errno != 0) return;
    char nl = '\n';
    iovec parts[2] = {{const_cast<char*>(text), strlen(text)}, {&nl, 1}};
    size_t left = parts[0].iov_len + 1;
    iovec* at = parts;
    int count = 2;
    while (left > 0) {
        ssize_t w = writev(trace_fd, at, count);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            lost_errno = w < 0 ? errno : EIO;
            return;
        }
        // A short write (the disk filling up): the rest follows, or fails.
        left -= size_t(w);
        while (count > 0 && size_t(w) >= at->iov_len) {
            w -= ssize_t(at->iov_len);
            at++;
            count--;
        }
        if (count > 0) {
            at->iov_base = static_cast<char*>(at->iov_base) + w;
            at->iov_len -= size_t(w);
        }
    }
}

void plat_trace_close(void) {
    if (trace_fd < 0) return;
    close(trace_fd);
    trace_fd = -1;
    if (lost_errno != 0) plat_diag("the trace %s is cut short: %s", trace_path, strerror(lost_errno));
    lost_errno = 0;
}
