// plat_diag: "cardup: <text>\n", built here for every host; the back end
// writes it.
#include "platform/platform.h"
#include "platform/common/diagline.h"

#include <cstdio>
#include <cstring>

void plat_diag(const char* fmt, ...) {
    plat_break_check();
    static const char HEAD[] = "cardup: ";
    char line[PLAT_DIAG_MAX];
    memcpy(line, HEAD, sizeof HEAD);
    const size_t head = sizeof HEAD - 1;
    va_list ap;
    va_start(ap, fmt);
    const int w = vsnprintf(line + head, sizeof line - head - 1, fmt, ap);
    va_end(ap);
    if (w < 0) return;
    size_t n = strlen(line);
    line[n++] = '\n';
    plat_diag_put(line, n);
}
