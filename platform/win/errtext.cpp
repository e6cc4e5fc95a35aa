// The system's reason for a failure, as a text for the warning line.
#include "platform/win/win.h"

#include <cstdio>

void win_error_text(ULONG code, char* why, size_t whysz) {
    if (!why || whysz == 0) return;
    ULONG n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_MAX_WIDTH_MASK,
                             nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), why,
                             ULONG(whysz), nullptr);
    if (n == 0) {
        snprintf(why, whysz, "system error %lu", (unsigned long)code);
        return;
    }
    // The texts end in "\r\n" (a blank with the width mask): the warning
    // line must not carry a line break of its own.
    while (n > 0 && (why[n - 1] == '\r' || why[n - 1] == '\n' || why[n - 1] == ' ')) n--;
    why[n] = '\0';
}
