// The error number of the last failing file call, mapped by meaning onto the
// numbers of the original run-time library, and the seam that makes a file
// call fail. The C run-times of POSIX and Windows name their error numbers
// alike, so one mapping serves both back ends.
#include "platform/platform_seams.h"
#include "platform/common/fileerr.h"

#include <cerrno>

namespace {

// Numbers of the original run-time library, which the messages are keyed on.
constexpr int DOS_ENOENT = 2;
constexpr int DOS_EOTHER = 3;   // path not found; also every other failure
constexpr int DOS_EMFILE = 4;
constexpr int DOS_EACCES = 5;
constexpr int DOS_EBADF = 6;
constexpr int DOS_EINVAL = 19;

int last_errno = 0;

struct Injected {
    int countdown;
    int host_errno;
};
Injected injected[PLAT_FILE_OPS];

}  // namespace

int plat_file_fail(int host_errno) {
    last_errno = plat_errno_from_host(host_errno);
    return -1;
}

bool plat_file_injected(int op) {
    Injected& in = injected[op];
    if (in.countdown == 0 || --in.countdown != 0) return false;
    plat_file_fail(in.host_errno);
    return true;
}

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

int plat_errno(void) {
    return last_errno;
}

void plat_errno_set(int dos_errno) {
    last_errno = dos_errno;
}
