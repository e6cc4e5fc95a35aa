// PCCOUNT: the line's counts, plain statics.
#include "protocol/pccount.h"

namespace {

link_counts counts{};
link_counts mark{};

}  // namespace

// The pointer leads to the live counts, which go on changing; copy them to keep a moment.
const link_counts* link_counts_now(void) {
    return &counts;
}

link_counts link_counts_since_mark(void) {
    // Values follow the field order of link_counts; unsigned subtraction stays right when a count
    // wraps once.
    return link_counts{counts.retries - mark.retries, counts.timeouts - mark.timeouts,
                       counts.discarded - mark.discarded, counts.bytes_sent - mark.bytes_sent,
                       counts.bytes_received - mark.bytes_received, counts.bytes_skipped - mark.bytes_skipped};
}

void link_counts_mark(void) {
    mark = counts;
}

void link_count_sent(WORD n) {
    counts.bytes_sent += n;
}

void link_count_received(WORD n) {
    counts.bytes_received += n;
}

void link_count_discarded(WORD n) {
    // One per frame, whatever its size: a dropped 20-byte frame adds 1 here, 20 below.
    counts.discarded++;
    counts.bytes_received += n;
}

void link_count_skipped(WORD n) {
    counts.bytes_skipped += n;
    counts.bytes_received += n;
}

void link_count_retry(void) {
    counts.retries++;
}

void link_count_timeout(void) {
    counts.timeouts++;
}

void link_counts_reset(void) {
    counts = link_counts{};
    // A mark left above zeroed counts would make the differences wrap to huge values.
    mark = link_counts{};
}
