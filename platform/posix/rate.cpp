// The rate a tty runs at, read back as its driver took it.
//
// Quirk recorded here: the kernel's termios2 (TCGETS2) holds the rate in
// bit/s, also one the driver rounded or one without a B-constant; the C
// library's termios has only the B-constants. Its header and the kernel's
// define the same names, so this file includes the kernel's alone.
#include "platform/posix/serial_posix.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

extern "C" int ioctl(int fd, unsigned long request, ...);

long posix_port_rate(int fd) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    return t.c_ospeed > 0 ? long(t.c_ospeed) : -1;
}
