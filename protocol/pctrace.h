// PCTRACE: the wire trace of --trace=FILE, one line per event with a
// millisecond timestamp. When no trace file is open every call returns at
// once, so tracing costs nothing when it is off.
#pragma once

#include "common/types.h"

// Opens the trace file. Returns 0, or -1 with the reason in `why`.
int TRACE_OPEN(const char* path, char* why, size_t whysz);
void TRACE_CLOSE(void);
bool TRACE_ON(void);

// A frame or an unframed byte string sent ("tx") or received ("rx"), in
// hex with its decoded head and items.
void TRACE_FRAME(const char* dir, const BYTE* bytes, WORD n);

// A received frame that was dropped, with its reason.
void TRACE_DISCARD(const char* reason, const BYTE* bytes, WORD n);

// A free-form event: a retry, a time-out.
void TRACE_EVENT(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
