// Private to the POSIX back end: how the waits of the serial port meet the
// tick source (real or hand-driven).
#pragma once

#include "common/types.h"

// How long, in milliseconds, a wait for tick `until` may block in one poll:
// until the real clock reaches that tick (at least 1), or the idle period of
// the hand-driven source. Only called while `until` lies ahead.
int posix_tick_poll_ms(WORD until);

// Called after a poll that found nothing: the hand-driven source moves on by
// one tick, never past `until`. The real source moves by itself.
void posix_tick_after_idle(WORD until);
