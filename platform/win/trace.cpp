// The trace file on Windows: binary mode, so its lines end in a line feed
// alone, as on POSIX. Every line is handed to the system at once, so a run
// that is killed keeps its trace up to the last event.
#include "platform/platform.h"
#include "platform/win/win.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace {

int fd = -1;

void put(const char* p, size_t n) {
    while (n > 0) {
        int w = _write(fd, p, unsigned(n > 0x4000 ? 0x4000 : n));
        if (w <= 0) return;   // a full disk loses the trace, never the run
        p += w;
        n -= size_t(w);
    }
}

}  // namespace

int plat_trace_open(const char* path, char* why, size_t whysz) {
    plat_trace_close();
    fd = _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        if (why && whysz > 0) snprintf(why, whysz, "%s", strerror(errno));
        return -1;
    }
    return 0;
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
}
