// Lines for people on standard error.
#include "platform/platform.h"
#include "platform/common/diagline.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// A standard error that does not drain (a full pipe, a stopped terminal)
// must not hold up the run: the line waits this long, then is dropped.
constexpr int DIAG_WAIT_MS = 200;

}  // namespace

void plat_diag_put(const char* line, size_t n) {
    // The line is shorter than PIPE_BUF: once poll says there is room, a
    // pipe takes all of it in one write without blocking.
    pollfd pf{STDERR_FILENO, POLLOUT, 0};
    if (poll(&pf, 1, DIAG_WAIT_MS) <= 0 || !(pf.revents & POLLOUT)) return;
    while (write(STDERR_FILENO, line, n) < 0 && errno == EINTR) {
    }
}
