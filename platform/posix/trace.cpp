// The trace file of --trace=FILE: written line by line with one write(2)
// each, unbuffered, so the lines up to a crash or a break are all there.
// It is opened by the rule of every output file (plat_out_open), which
// empties an existing file only once it has passed.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

namespace {

int trace_fd = -1;
char trace_path[PLAT_PATH_MAX];
int lost_errno = 0;  // the first failed write; nothing is written after it

}  // namespace

int plat_trace_open(const char* path, const PlatOutAvoid* avoid, char* why, size_t whysz) {
    plat_trace_close();
    const int fd = plat_out_open(path, 0, avoid, why, whysz);
    if (fd < 0) return -1;
    trace_fd = fd;
    snprintf(trace_path, sizeof trace_path, "%s", path);
    lost_errno = 0;
    return 0;
}

int plat_trace_handle(void) {
    return trace_fd;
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
