// Private to the POSIX serial port: the state its files share.
#pragma once

#include "common/types.h"

#include <termios.h>

constexpr int FIFO_SIZE = 4096;

struct Port {
    int fd = -1;
    termios saved{};
    bool has_modem = false;   // a real line with modem control
    bool flow = false;        // RTS/CTS on: CTS gates what is sent
    int saved_modem = 0;
    bool low_latency_set = false;  // ASYNC_LOW_LATENCY set here, to be cleared at close
    long baud = 0;
    bool drained = false;     // the last read emptied the device; poll says when there is more
    char why[128];            // the reason of the last failure, "" none
    BYTE fifo[FIFO_SIZE];
    int head = 0;             // next byte to hand out
    int tail = 0;             // end of the bytes read
};

// The port of handle `h`, null when none is open there.
Port* port_of(int h);
