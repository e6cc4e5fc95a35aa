// Port naming on POSIX: the device form of -p is a path that begins with
// '/', such as /dev/ttyUSB0 or /dev/pts/7.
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

const char* plat_port_help(void) {
    return " -p/dev/... = a device path instead of a port number (USB adapters,\n"
           "      pseudo-terminals)\n"
           " COM1, COM2, COM3 and COM4 are /dev/ttyS0, /dev/ttyS1, /dev/ttyS2 and /dev/ttyS3\n";
}
