// The trace file on Windows: binary mode, so its lines end in a line feed
// alone, as on POSIX. Every line is handed to the system at once, so a run
// that is killed keeps its trace up to the last event.
//
// It is opened by the rule of every output file (plat_out_open), which
// empties an existing file only once it has passed.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <io.h>

namespace {

int fd = -1;
char trace_path[PLAT_PATH_MAX];
int lost_errno = 0;  // the first failed write; nothing is written after it

void put(const char* p, size_t n) {
    while (n > 0 && lost_errno == 0) {
        int w = _write(fd, p, unsigned(n > 0x4000 ? 0x4000 : n));
        if (w <= 0) {
            lost_errno = w < 0 ? errno : ENOSPC;  // a full disk loses the trace, never the run
            return;
        }
        p += w;
        n -= size_t(w);
    }
}

}  // namespace

int plat_trace_open(const char* path, const PlatOutAvoid* avoid, char* why, size_t whysz) {
    plat_trace_close();
    const int h = plat_out_open(path, 0, avoid, why, whysz);
    if (h < 0) return -1;
    fd = h;
    snprintf(trace_path, sizeof trace_path, "%s", path);
    lost_errno = 0;
    return 0;
}

int plat_trace_handle(void) {
    return fd;
}

void plat_trace_line(const char* text) {
    if (fd < 0) return;
    put(text, strlen(text));
    put("\n", 1);
}

void plat_trace_close(void) {
    if (fd < 0) return;
    _close(fd);
    fd = -1;
    if (lost_errno != 0) plat_diag("the trace %s is cut short: %s", trace_path, strerror(lost_errno));
    lost_errno = 0;
}
