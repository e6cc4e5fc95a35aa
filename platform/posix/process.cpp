// Process exit: the status keeps the low 8 bits, as the original system did.
#include "platform/platform.h"

#include <cstdlib>

void plat_exit(int err) {
    plat_con_flush();
    std::exit(err & 0xFF);
}
