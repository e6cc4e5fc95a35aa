// PCUI: the percent counter and the spinner, rewritten in place.
#include "ui/pcui.h"

#include <cstdio>

namespace {

const char spin_char[4] = {'\xB3', '/', '-', '\\'};
BYTE indx = 0;  // not reset between progress lines

// The spinner's next step, " c\b\b", into `out` (5 bytes with the NUL).
int spin_text(char* out, size_t size) {
    char c = spin_char[indx];
    indx++;
    if (indx >= 4) indx = 0;
    return snprintf(out, size, " %c\b\b", c);
}

}  // namespace

void SPINNER(void) {
    char text[8];
    plat_con_write(text, size_t(spin_text(text, sizeof text)));
}

void PUT_PERCENT(int16_t* percent, int16_t n) {
    // The spinner and the new figure go out in one write: this runs between
    // the card's answer and the next request.
    char text[40];
    int used = spin_text(text, sizeof text);
    if (n != *percent) {
        // Step back over the old figure, its blank and its percent sign.
        int16_t old = *percent;
        const char* back = old < 10 ? "\b\b\b" : old < 100 ? "\b\b\b\b" : "\b\b\b\b\b";
        used += snprintf(text + used, sizeof text - size_t(used), "%s%d %%", back, n);
        *percent = n;
    }
    plat_con_write(text, size_t(used));
    plat_con_flush();
}

int16_t percent_of(DWORD done, DWORD total) {
    if (total == 0) return 100;
    uint64_t pct = uint64_t(done) * 100 / total;
    return pct > 32767 ? int16_t(32767) : int16_t(pct);
}

void progress_reset(void) { indx = 0; }
