// The trace file on Windows: binary mode, so its lines end in a line feed
// alone, as on POSIX. Every line is handed to the system at once, so a run
// that is killed keeps its trace up to the last event.
//
// The open is as careful as on POSIX: a symbolic link or junction at the
// path is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT) and refused, only
// a file on a disk is taken (not NUL, CON, a port or a pipe), never one of
// the run's firmware files, and an existing file is emptied only once it
// has passed.
#include "platform/platform.h"
#include "platform/win/win.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

int refuse(HANDLE h, char* why, size_t whysz, const char* reason) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (why && whysz > 0) snprintf(why, whysz, "%s", reason);
    return -1;
}

}  // namespace

int plat_trace_open_except(const char* path, const char* const* keep, int nkeep, char* why, size_t whysz) {
    plat_trace_close();
    if (!path) return refuse(INVALID_HANDLE_VALUE, why, whysz, strerror(EINVAL));
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        char text[128];
        win_error_text(GetLastError(), text, sizeof text);
        return refuse(h, why, whysz, text);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info))
        return refuse(h, why, whysz, "it is not a regular file");
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return refuse(h, why, whysz, "it is a symbolic link");
    for (int i = 0; i < nkeep; i++)
        if (keep[i] && plat_same_file(path, keep[i])) return refuse(h, why, whysz, "it is a firmware file of this run");
    if (!SetEndOfFile(h)) {
        char text[128];
        win_error_text(GetLastError(), text, sizeof text);
        return refuse(h, why, whysz, text);
    }
    fd = _open_osfhandle(intptr_t(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) return refuse(h, why, whysz, strerror(errno));
    snprintf(trace_path, sizeof trace_path, "%s", path);
    lost_errno = 0;
    return 0;
}

int plat_trace_open(const char* path, char* why, size_t whysz) {
    return plat_trace_open_except(path, nullptr, 0, why, whysz);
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
