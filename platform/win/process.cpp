// Process exit on Windows.
#include "platform/platform.h"
#include "platform/win/win.h"

#include <cstdlib>
#include <fcntl.h>
#include <io.h>

void plat_exit(int err) {
    plat_con_flush();
    win_con_restore();
    // The low 8 bits, as on the original machine: -52 ends as 204.
    exit(err & 0xFF);
}

// The run-time hands out the lowest free descriptor, as POSIX does: a
// program started without standard output would get the trace file as
// descriptor 1, and the console text with it. NUL is opened until it lands
// above 2, so it takes each free slot of the three (nothing is asked of a
// descriptor that may not exist, which the run-time would treat as a fault).
int plat_std_handles(void) {
    for (;;) {
        int null = _open("NUL", _O_RDWR | _O_BINARY);
        if (null < 0) return -1;
        if (null > 2) {
            _close(null);
            return 0;
        }
    }
}
