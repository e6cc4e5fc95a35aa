// Process exit: the status keeps the low 8 bits, as the original system did.
#include "platform/platform.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

void plat_exit(int err) {
    plat_con_flush();
    std::exit(err & 0xFF);
}

// A program started with `>&-` (or by a daemon that closed everything) gets
// the lowest free descriptor for its next open: the port or the trace would
// become standard output. The null device is opened until it lands above 2,
// so it takes each free slot of the three.
int plat_std_handles(void) {
    for (;;) {
        int null = open("/dev/null", O_RDWR);
        if (null < 0) return -1;
        if (null > 2) {
            close(null);
            return 0;
        }
    }
}
