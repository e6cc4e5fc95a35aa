// The tick source: the PC system timer's count (1193182 / 65536 ticks a
// second) derived from the monotonic clock, and the hand-driven seam tests
// use so that no test waits for a real time-out.
#include "platform/platform_seams.h"
#include "platform/posix/ticks_posix.h"

#include <ctime>

namespace {

constexpr uint64_t PIT_HZ = 1193182;      // input clock of the PC timer
constexpr uint64_t PIT_DIVISOR = 65536;   // counts per tick
constexpr uint64_t NS_PER_S = 1000000000;

uint64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * NS_PER_S + uint64_t(ts.tv_nsec);
}

// The count starts at 0 when the program is loaded.
const uint64_t start_ns = mono_ns();

bool manual = false;
int manual_idle_ms = 1;
WORD manual_count = 0;

// Whole ticks since start. 128-bit products: ns * 1193182 overflows 64 bits
// after about four hours.
uint64_t ticks_since_start(uint64_t ns) {
    return uint64_t((unsigned __int128)ns * PIT_HZ / (PIT_DIVISOR * NS_PER_S));
}

uint64_t ns_of_tick(uint64_t tick) {
    unsigned __int128 num = (unsigned __int128)tick * PIT_DIVISOR * NS_PER_S;
    return uint64_t((num + PIT_HZ - 1) / PIT_HZ);
}

int16_t ticks_left(WORD until, WORD now) {
    return int16_t(WORD(until - now));
}

}  // namespace

WORD plat_tick_now(void) {
    if (manual) return manual_count;
    return WORD(ticks_since_start(mono_ns() - start_ns));
}

void plat_tick_manual(bool on, int idle_ms) {
    if (on && !manual) manual_count = plat_tick_now();
    manual = on;
    manual_idle_ms = idle_ms > 0 ? idle_ms : 0;
}

void plat_tick_set(WORD t) {
    manual_count = t;
}

void plat_tick_advance(WORD n) {
    manual_count = WORD(manual_count + n);
}

uint64_t plat_msec_now(void) {
    return mono_ns() / 1000000;
}

int posix_tick_poll_ms(WORD until) {
    if (manual) return manual_idle_ms;
    uint64_t elapsed = mono_ns() - start_ns;
    uint64_t now_tick = ticks_since_start(elapsed);
    int16_t left = ticks_left(until, WORD(now_tick));
    if (left <= 0) return 0;
    uint64_t due_ns = ns_of_tick(now_tick + uint64_t(left));
    uint64_t ms = (due_ns - elapsed + 999999) / 1000000;
    return ms > 0 ? int(ms) : 1;
}

void posix_tick_after_idle(WORD until) {
    if (manual && ticks_left(until, manual_count) > 0) manual_count = WORD(manual_count + 1);
}
