// PCTIMER: the tick timer and the two waiting indicators.
//
// All time in the system is a count of ticks of the PC system timer
// (1193182 / 65536 = about 18.2065 a second). On this host the count comes
// from the platform's monotonic tick source; SYSTEMTIMER() reads it whole as
// a 16-bit wrapping value. The hook keeps its install rules: OLDVECTOR is
// null exactly while it is not installed.
//
// Deadline rule: deadline = SYSTEMTIMER() + t (mod 65536); the time left is
// (int16_t)(deadline - SYSTEMTIMER()); the wait has run out at 0 or less.
#pragma once

#include "common/types.h"

// Tick counts used across the system.
constexpr TYP_ATIMETICKS TICKER_PERIOD = 18;
constexpr TYP_ATIMETICKS FLASHER_PERIOD = 45;

// The current tick count.
WORD SYSTEMTIMER(void);

// The time left until `deadline`, as a signed 16-bit number.
int16_t ticks_left_to(WORD deadline);

// Non-null while the hook is installed.
extern const void* OLDVECTOR;

// Installs the hook unless installed already.
void TIMERSINIT(void);

// Removes the hook if installed.
void TIMERSQUIT(void);

extern BYTE TICKERFLAG;    // 1: the ticker shows the wait, 0: the flasher
extern WORD TICKERTMR;     // tick of the next dot, 0 when not armed
extern WORD FLASHERTMR;    // tick of the next shade, 0 when not armed
extern BYTE FLASHERPHASE;  // 0 light shade next, 1 dark shade

// Prints one dot (0xF9) when its 18-tick period has run out.
void TICKER_TMR(void);

// Prints " <shade>\b\b" when its 45-tick period has run out.
void FLASHER_TMR(void);

// The tick at which the active indicator next wants to run (for bounded
// waits): TICKERTMR or FLASHERTMR by TICKERFLAG, or `fallback` when it is
// not armed.
WORD indicator_due(WORD fallback);

// Test seam: the indicator state back to program start.
void pctimer_reset(void);
