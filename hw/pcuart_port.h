// Private to PCUART: the open port, shared by its files (each helper
// described where defined). The state lives in one struct, reached through
// line(); each file keeps the rest of its own state to itself.
#pragma once

#include "common/types.h"
#include "platform/platform.h"

namespace pcuart {

struct Line {
    int h = -1;                     // platform handle of the open port, -1 when none
    BYTE no = 0;                    // its number
    char name[PLAT_PATH_MAX] = "";  // its device, for the warnings
    bool lost_told = false;         // the loss of the device has been said
};

Line& line();
int handle_of(BYTE port);
WORD earlier(WORD a, WORD b);
int idle_pass(int h, bool want_write, WORD limit);
int16_t device_lost(int h);
void send_path_reset(void);

}  // namespace pcuart
