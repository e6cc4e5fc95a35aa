// Lines for people on standard error, on Windows.
#include "platform/platform.h"
#include "platform/common/diagline.h"
#include "platform/win/win.h"

#include <cstdio>
#include <cstring>

void plat_diag_put(const char* line, size_t n) {
    // Straight to the handle: no run-time buffering and no carriage return
    // added, the same bytes as on POSIX.
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    ULONG put = 0;
    WriteFile(err, line, ULONG(n), &put, nullptr);
}
