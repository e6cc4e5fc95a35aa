// Lines for people on standard error, and the result file of --result.
#include "platform/platform.h"
#include "platform/common/diagline.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A standard error that does not drain (a full pipe, a stopped terminal)
// must not hold up the run: the line waits this long, then is dropped.
constexpr int DIAG_WAIT_MS = 200;

// A write that a full disk (or a file size limit) cut short leaves part of
// a record with no line end, and the next run's record would be glued onto
// it: the part is taken back, unless another run has appended behind it.
void take_back(int fd, ssize_t written) {
    const off_t end = lseek(fd, 0, SEEK_CUR);
    struct stat st;
    if (written > 0 && end >= written && fstat(fd, &st) == 0 && st.st_size == end)
        while (ftruncate(fd, end - written) != 0 && errno == EINTR) {
        }
}

}  // namespace

void plat_diag_put(const char* line, size_t n) {
    // The line is shorter than PIPE_BUF: once poll says there is room, a
    // pipe takes all of it in one write without blocking.
    pollfd pf{STDERR_FILENO, POLLOUT, 0};
    if (poll(&pf, 1, DIAG_WAIT_MS) <= 0 || !(pf.revents & POLLOUT)) return;
    while (write(STDERR_FILENO, line, n) < 0 && errno == EINTR) {
    }
}

int plat_result_append(const char* path, const char* bytes, size_t n, char* why, size_t whysz) {
    plat_break_check();
    // O_APPEND: the kernel moves to the end and writes in one step, so the
    // records of runs sharing the file never overwrite or split each other.
    // O_NONBLOCK: a FIFO without a reader fails at once instead of hanging.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
        snprintf(why, whysz, "%s", strerror(errno));
        return -1;
    }
    // A file size limit (ulimit -f) would end the process instead of failing
    // the write.
    signal(SIGXFSZ, SIG_IGN);
    ssize_t w;
    while ((w = write(fd, bytes, n)) < 0 && errno == EINTR) {
    }
    const int err = errno;
    if (w >= 0 && size_t(w) < n) take_back(fd, w);
    close(fd);
    if (w == ssize_t(n)) return 0;
    snprintf(why, whysz, "%s", w < 0 ? strerror(err) : "the write fell short (disk full?)");
    return -1;
}
