// The trace file of --trace=FILE: written line by line with one write(2)
// each, unbuffered, so the lines up to a crash or a break are all there.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {
int trace_fd = -1;
}

int plat_trace_open(const char* path, char* why, size_t whysz) {
    plat_trace_close();
    trace_fd = path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    if (trace_fd >= 0) return 0;
    if (why && whysz > 0) snprintf(why, whysz, "%s", strerror(path ? errno : EINVAL));
    return -1;
}

void plat_trace_line(const char* text) {
    if (trace_fd < 0 || !text) return;
    char nl = '\n';
    iovec parts[2] = {{const_cast<char*>(text), strlen(text)}, {&nl, 1}};
    while (writev(trace_fd, parts, 2) < 0 && errno == EINTR) {
    }
}

void plat_trace_close(void) {
    if (trace_fd >= 0) close(trace_fd);
    trace_fd = -1;
}
