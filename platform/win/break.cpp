// The break key on Windows: ctrl-C and ctrl-break arrive as console control
// events, which the system delivers on a thread of its own. The handler only
// sets the flag and the wake-up event; the installed break handler then runs
// on the main line at the next call into this layer, as on POSIX.
#include "platform/platform_seams.h"
#include "platform/win/win.h"

namespace {

volatile LONG pending = 0;
int (*handler)(void) = nullptr;
bool handler_ran = false;
HANDLE wake = nullptr;   // manual-reset; set together with `pending`

void raise_from_any_thread() {
    InterlockedExchange(&pending, 1);
    if (wake) SetEvent(wake);
}

BOOL WINAPI on_console_event(ULONG type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        raise_from_any_thread();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The system ends the process as soon as this returns: give the main
        // line the time to run the abort path and exit by itself (the system
        // allows a few seconds for a closing console).
        raise_from_any_thread();
        Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

void plat_break_install(int (*h)(void)) {
    handler = h;
    handler_ran = false;
    if (!wake) wake = CreateEventA(nullptr, TRUE, pending ? TRUE : FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void plat_break_check(void) {
    if (!pending || !handler || handler_ran) return;
    // Marked first: the handler itself calls into this layer.
    handler_ran = true;
    InterlockedExchange(&pending, 0);
    if (wake) ResetEvent(wake);
    handler();
}

bool plat_break_pending(void) {
    return pending != 0;
}

void plat_break_raise(void) {
    raise_from_any_thread();
}

HANDLE win_break_event(void) {
    return handler && !handler_ran ? wake : nullptr;
}
