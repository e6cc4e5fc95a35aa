// The exit status of a run: the low 8 bits of its code, as the original
// system kept them, but never 0 for a failure (a script would pass a
// half-programmed card).
#include "errors/pcermsg.h"

int exit_status(int err) {
    int low = err & 0xFF;
    if (err != 0 && low == 0) return EXIT_LOW_BYTE_ZERO;
    return low;
}
