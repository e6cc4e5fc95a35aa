/*
 * Bounded insertion sort, one entry a call; the caller passes each returned count back as `kept`.
 */
#include "platform/common/portkeep.h"

#include <cstring>

int port_keep(PlatPortInfo* out, int max, int kept, const PlatPortInfo& p,
              int (*cmp)(const void*, const void*)) {
    if (out == nullptr || max <= 0) return 0;
    // Without this test `at` could reach `max` and the store land past the table; a tie keeps the
    // earlier entry.
    if (kept >= max && cmp(&p, &out[max - 1]) >= 0) return max;
    int at = 0;
    while (at < kept && cmp(&out[at], &p) <= 0) ++at;
    // Full with max 4 and at 1: moved is 2, and the old out[3] is overwritten.
    int moved = (kept < max ? kept : max - 1) - at;
    if (moved > 0) memmove(&out[at + 1], &out[at], size_t(moved) * sizeof *out);
    out[at] = p;
    return kept < max ? kept + 1 : max;
}
