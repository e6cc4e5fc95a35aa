// How the serial port's failures are told apart and put into words, and the
// failure seam of its calls.
#include "platform/win/win.h"

#include <cstdio>
#include <cstring>

namespace {

// What the serial driver and the USB serial drivers give once the device
// has gone: the handle stays, every call on it fails with one of these.
constexpr ULONG GONE[] = {
    ERROR_ACCESS_DENIED,      // usbser.sys after a surprise removal
    ERROR_OPERATION_ABORTED,  // requests cancelled by the removal
    ERROR_BAD_COMMAND,        // FTDI's driver after a removal
    ERROR_DEVICE_REMOVED,
};

struct Injected {
    int countdown;
    ULONG err;
    long calls;   // since the seam was last set for the operation
    int times;    // failures in a row from the countdown's end
};
Injected injected[WIN_PORT_OPS];

}  // namespace

bool win_port_gone(ULONG err) {
    for (ULONG g : GONE)
        if (err == g) return true;
    return false;
}

void win_open_reason(ULONG err, char* why, size_t whysz) {
    if (!why || whysz == 0) return;
    win_error_text(err, why, whysz);
    // A serial port is opened for exclusive use: "access denied" is another
    // program (a terminal, a modem manager, a second cardup) holding it.
    if (err == ERROR_ACCESS_DENIED) {
        size_t n = strlen(why);
        snprintf(why + n, whysz - n, " Another program holds the port: close it and start again.");
    }
}

void win_port_fail_at(int op, int nth, ULONG err) {
    if (op < 0 || op >= WIN_PORT_OPS) return;
    injected[op] = {nth < 0 ? 0 : nth, err, 0, 1};
}

void win_port_fail_times(int op, int times) {
    if (op >= 0 && op < WIN_PORT_OPS) injected[op].times = times;
}

long win_port_calls(int op) {
    return op >= 0 && op < WIN_PORT_OPS ? injected[op].calls : 0;
}

bool win_port_injected(int op, ULONG* err) {
    Injected& in = injected[op];
    in.calls++;
    if (in.countdown == 0) return false;
    if (--in.countdown != 0) return false;
    *err = in.err;
    if (--in.times > 0) in.countdown = 1;   // the next call fails too
    return true;
}
