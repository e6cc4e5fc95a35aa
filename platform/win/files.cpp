// Firmware file access on Windows: the C run-time's _open in binary mode
// (no newline or end-of-file translation), _read, _lseek, _close, and its
// errno mapped by meaning onto the original run-time library's numbers, the
// same mapping as on POSIX, so that a file error prints the same line.
#include "platform/platform.h"
#include "platform/win/win.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

// Also declared by platform.h once files/ has landed its part of it.
int plat_errno_from_host(int host_errno);

namespace {

constexpr int DOS_ENOENT = 2;
constexpr int DOS_EOTHER = 3;   // path not found; also every other failure
constexpr int DOS_EMFILE = 4;
constexpr int DOS_EACCES = 5;
constexpr int DOS_EBADF = 6;
constexpr int DOS_EINVAL = 19;

int last_errno = 0;

int fail(int host_errno) {
    last_errno = plat_errno_from_host(host_errno);
    return -1;
}

bool is_directory(const char* path) {
    struct _stat64 st;
    return _stat64(path, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR;
}

// A handle of 0 would read as "no file open" above; with standard input
// closed the run-time may hand out 0, so the file is moved up.
int above_zero(int fd) {
    if (fd != 0) return fd;
    int moved = _dup(fd);
    int err = errno;
    _close(fd);
    if (moved < 0) return fail(err);
    return moved;
}

}  // namespace

int plat_errno_from_host(int host_errno) {
    switch (host_errno) {
    case 0: return 0;
    case ENOENT: return DOS_ENOENT;
    case EMFILE:
    case ENFILE: return DOS_EMFILE;
    case EACCES:
    case EPERM: return DOS_EACCES;
    case EBADF: return DOS_EBADF;
    case EINVAL: return DOS_EINVAL;
    default: return DOS_EOTHER;
    }
}

int plat_file_open(const char* path) {
    plat_break_check();
    int fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        int err = errno;
        // Windows refuses to open a directory with "permission denied"; POSIX
        // opens it and the check below refuses it: the same message on both.
        if (err == EACCES && is_directory(path)) err = EISDIR;
        return fail(err);
    }
    // Only regular files are firmware files (not NUL, CON or a port).
    struct _stat64 st;
    int err = 0;
    if (_fstat64(fd, &st) != 0) err = errno;
    else if ((st.st_mode & _S_IFMT) == _S_IFDIR) err = EISDIR;
    else if ((st.st_mode & _S_IFMT) != _S_IFREG) err = ENODEV;
    if (err != 0) {
        _close(fd);
        return fail(err);
    }
    return above_zero(fd);
}

int32_t plat_file_read(int h, void* buf, uint32_t n) {
    plat_break_check();
    if (n > INT32_MAX) n = INT32_MAX;
    // _read takes at most INT_MAX and may return less than asked: keep
    // reading until the count is in or the file ends.
    uint32_t done = 0;
    while (done < n) {
        int r = _read(h, static_cast<char*>(buf) + done, n - done);
        if (r > 0) { done += uint32_t(r); continue; }
        if (r == 0) break;
        return fail(errno);
    }
    return int32_t(done);
}

int32_t plat_file_seek(int h, int32_t offset) {
    plat_break_check();
    long r = _lseek(h, offset, SEEK_SET);
    if (r < 0) return fail(errno);
    return int32_t(r);
}

int32_t plat_file_tell(int h) {
    plat_break_check();
    // The 64-bit form, so that a position beyond 2 GiB is told as such.
    __int64 r = _lseeki64(h, 0, SEEK_CUR);
    if (r < 0) return fail(errno);
    if (r > INT32_MAX) return fail(EOVERFLOW);
    return int32_t(r);
}

int plat_file_close(int h) {
    plat_break_check();
    if (_close(h) != 0) return fail(errno);
    return 0;
}

int plat_errno(void) {
    return last_errno;
}

void plat_errno_set(int dos_errno) {
    last_errno = dos_errno;
}
