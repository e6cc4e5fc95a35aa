// Private to the Windows serial port: the state its files share, and the
// helpers one file has that another calls (each described where defined).
#pragma once

#include "platform/win/win.h"

namespace win_serial {

// The receive side: a read under way, or, after a read that found nothing,
// the wait for the next byte.
enum Rx { RX_IDLE, RX_READING, RX_DRY, RX_WAITING };

struct Port {
    HANDLE h = INVALID_HANDLE_VALUE;
    DCB saved_dcb{};
    COMMTIMEOUTS saved_to{};
    OVERLAPPED ov_r{};
    OVERLAPPED ov_w{};
    OVERLAPPED ov_e{};
    Rx rx_state = RX_IDLE;
    bool wr_pending = false;
    ULONG events = 0;       // what WaitCommEvent saw
    bool flow = true;
    bool has_modem = false;   // a line with modem status (not Wine's pseudo-terminal)
    ULONG expect = 0;         // bytes the next read waits for, 0: what is there
    bool quiet_reads = false; // the read time-outs in force end reads on a quiet line
    long rate = -1;
    bool lost = false;
    int line_errors = 0;
    bool abort_retried = false;  // the request under way was issued again after a 995
    char why[256] = "";
    ULONG rx_pos = 0;
    ULONG rx_len = 0;
    BYTE rx[4096];
    BYTE tx[4096];
};

// The port of handle `h`, null when none is open there.
Port* port_of(int h);

// serial.cpp
void line_dcb(DCB& d, long baud, bool flow, ULONG rx_queue);
// serial_read.cpp
COMMTIMEOUTS read_timeouts(bool quiet);
void pump_read(Port& p);
HANDLE rx_event(Port& p);
// serial_line.cpp
void set_lost(Port& p, ULONG err);
bool survive(Port& p, ULONG err);
void request_ended(Port& p);
int outcome(Port& p, OVERLAPPED& ov, ULONG* n, ULONG* err);
void settle(Port& p, OVERLAPPED& ov, ULONG since);

}  // namespace win_serial
