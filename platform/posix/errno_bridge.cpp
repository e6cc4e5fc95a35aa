// Bridge until the file back end (files.cpp) is on main: the error number
// of the last failing file call, 0 while none failed. Weak, so that the
// file back end's definitions take over; removed once it has landed.
#include "platform/platform.h"

namespace {
int bridge_errno = 0;
}

__attribute__((weak)) int plat_errno(void) { return bridge_errno; }
__attribute__((weak)) void plat_errno_set(int dos_errno) { bridge_errno = dos_errno; }
