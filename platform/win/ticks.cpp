// The tick source on Windows: the performance counter, which is monotonic
// and does not move with the wall clock. One tick is 65536 / 1193182 s, as
// on the original machine, so the tick counts of the tables keep their
// meaning. Tests drive the count by hand instead (plat_tick_manual).
#include "platform/platform_seams.h"
#include "platform/win/win.h"

namespace {

constexpr uint64_t PIT_HZ = 1193182;
constexpr uint64_t TICK_DIV = 65536;

int64_t counter() {
    LARGE_INTEGER v;
    QueryPerformanceCounter(&v);
    return v.QuadPart;
}

int64_t frequency() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart > 0 ? f.QuadPart : 1;
}

const int64_t freq = frequency();
const int64_t start = counter();

bool manual = false;
int manual_idle_ms = 0;
WORD manual_now = 0;

uint64_t elapsed() {
    int64_t d = counter() - start;
    return d > 0 ? uint64_t(d) : 0;
}

}  // namespace

WORD plat_tick_now(void) {
    if (manual) return manual_now;
    // 128-bit product: no overflow however long the program runs.
    unsigned __int128 t = (unsigned __int128)elapsed() * PIT_HZ / (uint64_t(freq) * TICK_DIV);
    return WORD(t);
}

void plat_tick_manual(bool on, int idle_ms) {
    if (on && !manual) manual_now = plat_tick_now();
    manual = on;
    manual_idle_ms = idle_ms < 0 ? 0 : idle_ms;
}

void plat_tick_set(WORD t) {
    manual_now = t;
}

void plat_tick_advance(WORD n) {
    manual_now = WORD(manual_now + n);
}

uint64_t plat_msec_now(void) {
    unsigned __int128 ms = (unsigned __int128)elapsed() * 1000 / uint64_t(freq);
    return uint64_t(ms);
}

ULONG win_tick_wait_ms(WORD until) {
    if (manual) return ULONG(manual_idle_ms);
    uint64_t e = elapsed();
    uint64_t now_tick = uint64_t((unsigned __int128)e * PIT_HZ / (uint64_t(freq) * TICK_DIV));
    int16_t left = int16_t(WORD(until - WORD(now_tick)));
    if (left <= 0) return 0;
    // Up to the counter value at which tick `until` begins, rounded up.
    unsigned __int128 due = ((unsigned __int128)(now_tick + uint64_t(left)) * TICK_DIV * uint64_t(freq) +
                             PIT_HZ - 1) / PIT_HZ;
    uint64_t ms = uint64_t(((due - e) * 1000 + uint64_t(freq) - 1) / uint64_t(freq));
    return ms > 0 ? ULONG(ms) : 1;
}

void win_tick_after_idle(WORD until) {
    if (manual && int16_t(WORD(until - manual_now)) > 0) manual_now = WORD(manual_now + 1);
}
