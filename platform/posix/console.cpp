// Console: standard output, unbuffered, so that every byte is visible
// before the program blocks on the serial line (the waiting dots show).
#include "platform/platform_seams.h"
#include "platform/posix/alarm_posix.h"
#include "platform/posix/break_posix.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <unistd.h>

namespace {

enum Mode : BYTE { UNKNOWN, RAW, UTF8 };
Mode mode = UNKNOWN;
bool force_raw = false;
bool failed = false;  // a write lost bytes

// The code page 437 bytes the system prints, and their glyphs.
const char* glyph(unsigned char c) {
    switch (c) {
    case 0xF9: return "\xE2\x88\x99";  // U+2219 bullet operator
    case 0xB0: return "\xE2\x96\x91";  // U+2591 light shade
    case 0xB2: return "\xE2\x96\x93";  // U+2593 dark shade
    case 0xB3: return "\xE2\x94\x82";  // U+2502 light vertical
    default: return nullptr;
    }
}

// Pipes and logs get the exact bytes; only a UTF-8 terminal gets glyphs.
// The locale is asked once and put back, so that nothing else of the
// program sees it.
Mode detect(void) {
    if (!isatty(STDOUT_FILENO)) return RAW;
    const char* old = setlocale(LC_CTYPE, nullptr);
    char saved[64] = "C";
    if (old != nullptr && strlen(old) < sizeof saved) strcpy(saved, old);
    Mode m = RAW;
    if (setlocale(LC_CTYPE, "") != nullptr && strcmp(nl_langinfo(CODESET), "UTF-8") == 0) m = UTF8;
    setlocale(LC_CTYPE, saved);
    return m;
}

// On the way out (the break handler running) a console that takes nothing
// (a full pipe, ctrl-S, a stalled ssh) must not keep the port from being put
// back: the writes of the way out share this budget, each cut short by a
// timer, and what does not fit is dropped.
constexpr long EXIT_WRITE_BUDGET_MS = 1000;
long exit_budget_ms = EXIT_WRITE_BUDGET_MS;

// One write of the way out, given what is left of the budget. Returns the
// count written, or -1 when nothing more may be written.
ssize_t write_bounded(const char* p, size_t n) {
    while (exit_budget_ms > 0) {
        uint64_t start = plat_msec_now();
        posix_alarm_arm(exit_budget_ms);
        ssize_t w = ::write(STDOUT_FILENO, p, n);
        int err = errno;
        posix_alarm_arm(0);
        exit_budget_ms -= long(plat_msec_now() - start);
        if (w > 0) return w;
        if (w == 0 || err != EINTR) break;
    }
    exit_budget_ms = 0;
    return -1;
}

void write_all(const char* p, size_t n) {
    // A console that went away (its pipe's reader closed) would end the
    // process by SIGPIPE half way through the flash, the port left raw; the
    // write fails with EPIPE instead and the run goes on to its end.
    static bool pipe_ignored = false;
    if (!pipe_ignored) {
        signal(SIGPIPE, SIG_IGN);
        pipe_ignored = true;
    }
    while (n > 0) {
        bool leaving = posix_break_running();
        ssize_t w = leaving ? write_bounded(p, n) : ::write(STDOUT_FILENO, p, n);
        // A blocked console is interrupted by the break signal: the break is
        // acted on here (it never returns) before the write is tried again.
        if (w < 0 && errno == EINTR && !leaving) {
            plat_break_check();
            continue;
        }
        if (w <= 0) {  // nowhere to report it here: the caller asks plat_con_failed
            failed = true;
            return;
        }
        p += w;
        n -= size_t(w);
        if (n > 0) plat_break_check();
    }
}

void write_utf8(const char* bytes, size_t n) {
    char buf[512];
    size_t used = 0;
    for (size_t i = 0; i < n; i++) {
        if (used + 3 > sizeof buf) {
            write_all(buf, used);
            used = 0;
        }
        const char* g = glyph((unsigned char)bytes[i]);
        if (g == nullptr) buf[used++] = bytes[i];
        else for (int k = 0; k < 3; k++) buf[used++] = g[k];
    }
    write_all(buf, used);
}

}  // namespace

void plat_con_write(const char* bytes, size_t n) {
    plat_break_check();
    if (mode == UNKNOWN) mode = detect();
    if (force_raw || mode == RAW) write_all(bytes, n);
    else write_utf8(bytes, n);
}

void plat_con_vprintf(const char* fmt, va_list ap) {
    char buf[1024];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return;
    plat_con_write(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

void plat_con_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    plat_con_vprintf(fmt, ap);
    va_end(ap);
}

// Nothing is held back: every write goes straight to the descriptor.
void plat_con_flush(void) { plat_break_check(); }

bool plat_con_failed(void) { return failed; }

void plat_con_force_raw(bool on) { force_raw = on; }

void plat_con_reset(void) {
    mode = UNKNOWN;
    force_raw = false;
    failed = false;
    exit_budget_ms = EXIT_WRITE_BUDGET_MS;
}
