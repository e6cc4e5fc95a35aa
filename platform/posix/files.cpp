// Firmware file access on POSIX: open read-only, read, seek, close. The
// error numbers and the failure seam are common to the back ends
// (platform/common/fileerr.cpp).
#include "platform/platform_seams.h"
#include "platform/common/fileerr.h"
#include "platform/common/filebuf.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A handle of 0 would read as "no file open" to the layers above, so a file
// that the kernel puts on descriptor 0 (standard input closed) is moved up.
int above_zero(int fd) {
    if (fd != 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    int err = errno;
    close(fd);
    if (moved < 0) return plat_file_fail(err);
    return moved;
}

// open() says ENOENT both for a missing file and for a directory missing on
// the way; the messages tell them apart ("path not found" is File I/O
// Error), so the directory part of the name is looked at.
int missing_what(const char* path) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) return ENOENT;  // the current directory is there
    char dir[PLAT_PATH_MAX];
    const size_t len = slash == path ? 1 : size_t(slash - path);
    if (len >= sizeof dir) return ENOENT;
    memcpy(dir, path, len);
    dir[len] = '\0';
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return ENOTDIR;
    return ENOENT;
}

// The host's calls behind the read-ahead (platform/common/filebuf.h).
int32_t host_read(int h, void* buf, uint32_t n) {
    if (n > INT32_MAX) n = INT32_MAX;
    // A regular file may still return less than asked (a signal, a network
    // file system); keep reading until the count is in or the file ends.
    uint32_t done = 0;
    while (done < n) {
        ssize_t r = read(h, static_cast<char*>(buf) + done, n - done);
        if (r > 0) {
            done += uint32_t(r);
            continue;
        }
        if (r == 0) break;
        if (errno == EINTR) {
            plat_break_check();
            continue;
        }
        return plat_file_fail(errno);
    }
    return int32_t(done);
}

int32_t host_seek(int h, int32_t offset) {
    off_t r = lseek(h, off_t(offset), SEEK_SET);
    if (r < 0) return plat_file_fail(errno);
    return int32_t(r);
}

int32_t host_tell(int h) {
    off_t r = lseek(h, 0, SEEK_CUR);
    if (r < 0) return plat_file_fail(errno);
    if (r > INT32_MAX) return plat_file_fail(EOVERFLOW);
    return int32_t(r);
}

}  // namespace

const filebuf::HostCalls& filebuf::host_calls() {
    static constexpr HostCalls calls = {host_read, host_seek, host_tell};
    return calls;
}

int plat_file_open(const char* path) {
    plat_break_check();
    if (plat_file_injected(PLAT_FILE_OPEN)) return -1;
    // Non-blocking so that a FIFO under a firmware file's name cannot stall
    // the open; only regular files are firmware files.
    int fd;
    do {
        fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return plat_file_fail(errno == ENOENT ? missing_what(path) : errno);
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) err = errno;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;
    else if (!S_ISREG(st.st_mode)) err = ENODEV;
    if (err != 0) {
        close(fd);
        return plat_file_fail(err);
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    fd = above_zero(fd);
    if (fd > 0) filebuf::opened(fd);
    return fd;
}

bool plat_same_file(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int plat_file_close(int h) {
    plat_break_check();
    if (plat_file_injected(PLAT_FILE_CLOSE)) return -1;
    filebuf::closing(h);
    // Linux releases the descriptor even when close is interrupted; a retry
    // could close a descriptor opened meanwhile, so EINTR counts as closed.
    if (close(h) != 0 && errno != EINTR) return plat_file_fail(errno);
    return 0;
}

int plat_file_identity(int h, PlatFileId* id) {
    plat_break_check();
    struct stat st;
    if (fstat(h, &st) != 0) return plat_file_fail(errno);
    id->dev = uint64_t(st.st_dev);
    id->ino = uint64_t(st.st_ino);
    id->size = int64_t(st.st_size);
    id->mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id->ctime = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return 0;
}
