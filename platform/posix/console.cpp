// Console: standard output, unbuffered, so that every byte is visible
// before the program blocks on the serial line (the waiting dots show).
#include "platform/platform.h"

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
        ssize_t w = ::write(STDOUT_FILENO, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // nowhere to report a broken console
        p += w;
        n -= size_t(w);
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

void plat_con_force_raw(bool on) { force_raw = on; }
