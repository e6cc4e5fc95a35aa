// Process exit on Windows.
#include "platform/platform.h"
#include "platform/win/win.h"

#include <cstdlib>

void plat_exit(int err) {
    plat_con_flush();
    win_con_restore();
    // The low 8 bits, as on the original machine: -52 ends as 204.
    exit(err & 0xFF);
}
