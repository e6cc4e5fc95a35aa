// PCTIMER: the tick count and the two waiting indicators.
//
// The host has no timer interrupt to hook: the platform's monotonic tick
// source moves the count by itself. The hook keeps its install rules so
// that start-up and stop read as before; OLDVECTOR names the tick source it
// passes on to while installed.
#include "hw/pctimer.h"

#include "platform/platform.h"

namespace {
const char HOST_TICK_SOURCE = 0;

// The tick `period` ticks from now, for arming a software timer. A sum that
// comes out as 0 reads as not armed; the next pass arms it again silently.
WORD next_expiry(TYP_ATIMETICKS period) {
    return WORD(SYSTEMTIMER() + WORD(period));
}
}  // namespace

const void* OLDVECTOR = nullptr;

BYTE TICKERFLAG = 1;
WORD TICKERTMR = 0;
WORD FLASHERTMR = 0;
BYTE FLASHERPHASE = 0;

WORD SYSTEMTIMER(void) {
    return plat_tick_now();
}

int16_t ticks_left_to(WORD deadline) {
    return int16_t(WORD(deadline - SYSTEMTIMER()));
}

void TIMERSINIT(void) {
    if (OLDVECTOR) return;
    OLDVECTOR = &HOST_TICK_SOURCE;
}

void TIMERSQUIT(void) {
    if (!OLDVECTOR) return;
    OLDVECTOR = nullptr;
}

void TICKER_TMR(void) {
    if (TICKERTMR == 0) {
        TICKERTMR = next_expiry(TICKER_PERIOD);
        return;
    }
    if (ticks_left_to(TICKERTMR) > 0) return;
    plat_con_printf("%c", 0xF9);
    plat_con_flush();
    TICKERTMR = next_expiry(TICKER_PERIOD);
}

void FLASHER_TMR(void) {
    if (FLASHERTMR == 0) {
        FLASHERTMR = next_expiry(FLASHER_PERIOD);
        return;
    }
    if (ticks_left_to(FLASHERTMR) > 0) return;
    plat_con_printf("%c%c%c%c", ' ', FLASHERPHASE == 0 ? 0xB0 : 0xB2, '\b', '\b');
    plat_con_flush();
    FLASHERPHASE = FLASHERPHASE == 0 ? 1 : 0;
    FLASHERTMR = next_expiry(FLASHER_PERIOD);
}

WORD indicator_due(WORD fallback) {
    WORD due = TICKERFLAG ? TICKERTMR : FLASHERTMR;
    return due != 0 ? due : fallback;
}

void pctimer_reset(void) {
    TICKERFLAG = 1;
    TICKERTMR = 0;
    FLASHERTMR = 0;
    FLASHERPHASE = 0;
}
