// PCTRACE: the wire trace of --trace=FILE, one line per event with a
// millisecond timestamp. When no trace file is open every call only counts
// its event (PCCOUNT) and returns, so tracing costs nothing when it is off.
#pragma once

#include "common/types.h"

struct PlatOutAvoid;

// Opens the trace file by the rule of the run's output files
// (plat_out_open), never one of the files of `avoid` (null: nothing to
// avoid). Returns 0, or -1 with the reason in `why`.
[[nodiscard]] int trace_open(const char* path, char* why, size_t whysz, const PlatOutAvoid* avoid = nullptr);
void trace_close(void);
bool trace_is_on(void);

// A frame or an unframed byte string sent ("tx") or received ("rx"), in
// hex with its decoded head and items.
void trace_frame(const char* dir, const BYTE* bytes, WORD n);

// A received frame that was dropped, with its reason.
void trace_discard(const char* reason, const BYTE* bytes, WORD n);

// After a send time-out: what the line said at the deadline (CTS on or
// off, the bytes still queued), as uart_send_held has it.
void trace_send_held(void);

// Bytes received outside a frame and skipped.
void trace_skipped(WORD n);

// A request sent again: attempt `attempt` of `of` repeats.
void trace_retry(int attempt, int of);

// An attempt that got no answer within `ticks`.
void trace_timeout(int ticks);

// A free-form event.
void trace_event(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
