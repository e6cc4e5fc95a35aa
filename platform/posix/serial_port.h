// Private to the POSIX serial port: the state its files share.
#pragma once

#include "common/types.h"

#include <termios.h>

namespace posix_serial {

constexpr int FIFO_SIZE = 4096;

struct Port {
    int fd = -1;
    termios saved{};
    bool has_modem = false;   // a real line with modem control
    bool flow = false;        // RTS/CTS on: CTS gates what is sent
    int saved_modem = 0;
    bool low_latency_set = false;  // ASYNC_LOW_LATENCY set here, to be cleared at close
    long baud = 0;
    WORD cts_doubt_until = 0; // a CTS reading of off means nothing before this tick (pl2303), 0 none
    bool cts_doubted = false;
    uint64_t wire_free_ms = 0;  // when the bytes written last should have left the wire
    int late_looks = 0;         // looks at the queue since that time passed
    bool drained = false;     // the last read emptied the device; poll says when there is more
    uint32_t expect = 0;      // bytes the caller waits for (plat_port_expect), 0 any
    int vmin = 0;             // VMIN in force on the line, -1 not known
    char why[128];            // the reason of the last failure, "" none
    BYTE fifo[FIFO_SIZE];
    int head = 0;             // next byte to hand out
    int tail = 0;             // end of the bytes read
};

// The port of handle `h`, null when none is open there.
Port* port_of(int h);

// The modem lines of the port (TIOCMGET, or what the test seam pretends).
// False when the device does not tell.
bool port_lines(const Port* p, int* lines);

}  // namespace posix_serial
