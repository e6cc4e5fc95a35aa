// Firmware file access on POSIX: open read-only, read, seek, close, and the
// host's error numbers mapped onto those of the original run-time library.
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Numbers of the original run-time library, which the messages are keyed on.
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

struct Injected {
    int countdown;
    int host_errno;
};
Injected injected[PLAT_FILE_OPS];

// True when the test seam says this call fails (its error is then set).
bool injected_failure(int op) {
    Injected& in = injected[op];
    if (in.countdown == 0 || --in.countdown != 0) return false;
    fail(in.host_errno);
    return true;
}

// A handle of 0 would read as "no file open" to the layers above, so a file
// that the kernel puts on descriptor 0 (standard input closed) is moved up.
int above_zero(int fd) {
    if (fd != 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    int err = errno;
    close(fd);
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
    default: return DOS_EOTHER;   // ENOTDIR (a directory missing on the way) included
    }
}

void plat_file_fail_at(int op, int nth, int host_errno) {
    if (op < 0 || op >= PLAT_FILE_OPS) return;
    injected[op] = {nth < 0 ? 0 : nth, host_errno};
}

int plat_file_open(const char* path) {
    plat_break_check();
    if (injected_failure(PLAT_FILE_OPEN)) return -1;
    // Non-blocking so that a FIFO under a firmware file's name cannot stall
    // the open; only regular files are firmware files.
    int fd;
    do {
        fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(errno);
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) err = errno;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;
    else if (!S_ISREG(st.st_mode)) err = ENODEV;
    if (err != 0) {
        close(fd);
        return fail(err);
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return above_zero(fd);
}

int32_t plat_file_read(int h, void* buf, uint32_t n) {
    plat_break_check();
    if (injected_failure(PLAT_FILE_READ)) return -1;
    if (n > INT32_MAX) n = INT32_MAX;
    // A regular file may still return less than asked (a signal, a network
    // file system); keep reading until the count is in or the file ends.
    uint32_t done = 0;
    while (done < n) {
        ssize_t r = read(h, static_cast<char*>(buf) + done, n - done);
        if (r > 0) { done += uint32_t(r); continue; }
        if (r == 0) break;
        if (errno == EINTR) { plat_break_check(); continue; }
        return fail(errno);
    }
    return int32_t(done);
}

int32_t plat_file_seek(int h, int32_t offset) {
    plat_break_check();
    if (injected_failure(PLAT_FILE_SEEK)) return -1;
    off_t r = lseek(h, off_t(offset), SEEK_SET);
    if (r < 0) return fail(errno);
    return int32_t(r);
}

int32_t plat_file_tell(int h) {
    plat_break_check();
    if (injected_failure(PLAT_FILE_TELL)) return -1;
    off_t r = lseek(h, 0, SEEK_CUR);
    if (r < 0) return fail(errno);
    if (r > INT32_MAX) return fail(EOVERFLOW);
    return int32_t(r);
}

int plat_file_close(int h) {
    plat_break_check();
    if (injected_failure(PLAT_FILE_CLOSE)) return -1;
    // Linux releases the descriptor even when close is interrupted; a retry
    // could close a descriptor opened meanwhile, so EINTR counts as closed.
    if (close(h) != 0 && errno != EINTR) return fail(errno);
    return 0;
}

int plat_errno(void) {
    return last_errno;
}

void plat_errno_set(int dos_errno) {
    last_errno = dos_errno;
}
