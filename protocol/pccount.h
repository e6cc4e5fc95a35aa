// PCCOUNT: counts of what happened on the serial line during the run, for
// the result record and the closing diagnostic. The trace's entry points
// count every event, whether or not a trace file is open.
#pragma once

#include "common/types.h"

struct link_counts {
    DWORD retries;          // requests sent again after a failed attempt
    DWORD timeouts;         // attempts that got no answer in time
    DWORD discarded;        // received frames dropped (damaged or unwanted)
    DWORD bytes_sent;       // bytes of every frame and trigger sent
    DWORD bytes_received;   // every byte received: frames kept or dropped, bytes skipped
    DWORD bytes_skipped;    // bytes received outside a frame (noise, broken frames)
};

// The counts since program start (or link_counts_reset).
const link_counts* link_counts_now(void);

// The counts since the last link_counts_mark (since program start when none).
link_counts link_counts_since_mark(void);

// Notes the counts now: the trigger step marks when the card first
// answered, so that waiting for a card that is not ready yet does not read
// as a poor line.
void link_counts_mark(void);

void link_count_sent(WORD n);
void link_count_received(WORD n);
void link_count_discarded(WORD n);   // also counts the bytes as received
void link_count_skipped(WORD n);    // also counts the bytes as received
void link_count_retry(void);
void link_count_timeout(void);

// Test seam: all counts and the mark back to 0.
void link_counts_reset(void);
