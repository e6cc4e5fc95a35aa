// PCUI: the percent counter and the spinner, rewritten in place.
#include "ui/pcui.h"

namespace {

const char spin_char[4] = {'\xB3', '/', '-', '\\'};
BYTE indx = 0;  // not reset between progress lines

}  // namespace

void SPINNER(void) {
    char c = spin_char[indx];
    indx++;
    plat_con_printf(" %c\b\b", c);
    if (indx >= 4) indx = 0;
}

void PUT_PERCENT(int16_t* percent, int16_t n) {
    SPINNER();
    if (n != *percent) {
        // Step back over the old figure, its blank and its percent sign.
        int16_t old = *percent;
        if (old < 10) plat_con_printf("\b\b\b%d %%", n);
        else if (old < 100) plat_con_printf("\b\b\b\b%d %%", n);
        else plat_con_printf("\b\b\b\b\b%d %%", n);
        *percent = n;
    }
    plat_con_flush();
}

int16_t percent_of(DWORD done, DWORD total) {
    if (total == 0) return 100;
    uint64_t pct = uint64_t(done) * 100 / total;
    return pct > 32767 ? int16_t(32767) : int16_t(pct);
}

void progress_reset(void) { indx = 0; }
