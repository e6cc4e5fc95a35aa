// The device form of -p on POSIX: a path that begins with '/', such as
// /dev/ttyUSB0 or /dev/pts/7.
#include "platform/platform.h"

#include <cstdio>

int plat_port_arg(const char* arg, char* out, size_t size) {
    if (arg[0] != '/') return 0;
    int n = snprintf(out, size, "%s", arg);
    if (n < 0 || size_t(n) >= size) {
        if (size > 0) out[0] = '\0';
        return -1;
    }
    return 1;
}
