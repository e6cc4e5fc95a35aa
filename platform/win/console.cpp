// The console on Windows, unbuffered as on POSIX, so that every byte shows
// before the program blocks on the line. Standard output is switched to
// binary mode, so
// that the C run-time adds no carriage return before a line feed: a pipe or
// a log gets exactly the bytes that Linux gives. On a console window the
// code page is set to 437 for the run, so that the dot, the shades and the
// bar show as the glyphs they are; it is put back at exit.
#include "platform/platform_seams.h"
#include "platform/win/win.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace {

constexpr UINT CP_PC = 437;

bool force_raw = false;
bool failed = false;   // a write lost bytes
bool ready = false;
UINT saved_cp = 0;   // 0 while the code page is the one found

bool is_console(HANDLE h) {
    ULONG mode;
    return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode);
}

void setup() {
    // Every time: the run-time opens standard output in text mode, and what
    // stands behind descriptor 1 may have been changed since the last write.
    _setmode(1, _O_BINARY);
    if (ready) return;
    ready = true;
    if (force_raw || !is_console(GetStdHandle(STD_OUTPUT_HANDLE))) return;
    UINT cp = GetConsoleOutputCP();
    if (cp != CP_PC && SetConsoleOutputCP(CP_PC)) saved_cp = cp;
}

void put_out(const char* p, size_t n) {
    while (n > 0) {
        int chunk = n > 0x4000 ? 0x4000 : int(n);
        int w = _write(1, p, unsigned(chunk));
        if (w <= 0) {   // nowhere to write to: the output is lost, as on a closed pipe
            failed = true;
            return;
        }
        p += w;
        n -= size_t(w);
    }
}

}  // namespace

void win_con_restore(void) {
    if (saved_cp != 0) SetConsoleOutputCP(saved_cp);
    saved_cp = 0;
}

void plat_con_write(const char* bytes, size_t n) {
    plat_break_check();
    setup();
    put_out(bytes, n);
}

void plat_con_vprintf(const char* fmt, va_list ap) {
    char text[1024];
    int n = vsnprintf(text, sizeof text, fmt, ap);
    if (n < 0) return;
    size_t len = size_t(n) < sizeof text ? size_t(n) : sizeof text - 1;
    plat_con_write(text, len);
}

void plat_con_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    plat_con_vprintf(fmt, ap);
    va_end(ap);
}

// Nothing is held back: every write goes straight to the handle.
void plat_con_flush(void) {
    plat_break_check();
}

bool plat_con_failed(void) {
    return failed;
}

void plat_con_force_raw(bool on) {
    force_raw = on;
    if (on) win_con_restore();
}

void plat_con_reset(void) {
    win_con_restore();
    ready = false;
    force_raw = false;
    failed = false;
}
