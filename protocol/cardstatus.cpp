// The card's status values as codes: the code space is signed 16-bit, and
// a status of 0x8000 and above would read as one of the program's own
// negative codes (0xFFFF as -1, "File I/O Error", the break's status 255).
#include "protocol/pcomapi.h"

#include "errors/pcermsg.h"

namespace {

DWORD status_high = 0;  // the last status of 0x8000 and above, for the end of the run

}  // namespace

int16_t card_status_code(DWORD status) {
    if (status < 0x8000) return int16_t(status);
    status_high = status;
    return ERR_NAC_STATUS_HIGH;
}

DWORD card_status_high(void) {
    return status_high;
}

void card_status_reset(void) {
    status_high = 0;
}
