// Private to the Windows back end: what its files share.
#pragma once

#include "common/types.h"

// The system's DWORD (uint32_t) and the one of the Windows headers
// (unsigned long) are both 32 bits wide but distinct types: the headers get
// theirs under another name, and this back end writes ULONG wherever a
// Windows call takes or gives one of its DWORDs.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#define DWORD WIN32_DWORD
#include <windows.h>
#undef DWORD

// The event that a break sets, so that a wait on the port wakes at once.
// Null while no break handler is waiting to run (waits then leave it out).
HANDLE win_break_event(void);

// Puts the console's code page back as found (at exit).
void win_con_restore(void);

// The system's text for a Windows error code, without a line break at its
// end (FormatMessage ends its texts with one).
void win_error_text(ULONG code, char* why, size_t whysz);

// How long one wait for tick `until` may block: until the counter reaches
// that tick (at least 1 ms), or the idle period of the hand-driven source.
// Only called while `until` lies ahead.
ULONG win_tick_wait_ms(WORD until);

// Called after a wait that found nothing: the hand-driven source moves on
// by one tick, never past `until`. The real source moves by itself.
void win_tick_after_idle(WORD until);

// ---- Serial port ----------------------------------------------------------------

// Whether a failing Windows call on a serial port means that the port has
// gone (a USB adapter pulled out) rather than a line error.
bool win_port_gone(ULONG err);

// The reason for an open that failed, in a technician's words where the
// system's text points the wrong way ("Access is denied." for a port that
// another program holds).
void win_open_reason(ULONG err, char* why, size_t whysz);

// Test seam: makes the `nth` next call (1: the very next) of a serial port
// operation fail with the Windows error `err` without reaching the system;
// `nth` 0 clears it. READ is ReadFile, WRITE is WriteFile, CLEAR is
// ClearCommError, OPEN is CreateFile, STATE is the SetCommState of an open.
enum WinPortOp { WIN_PORT_OPEN, WIN_PORT_READ, WIN_PORT_WRITE, WIN_PORT_CLEAR, WIN_PORT_STATE, WIN_PORT_OPS };
void win_port_fail_at(int op, int nth, ULONG err);

// Test seam: the failure armed for `op` comes `times` calls in a row (1
// unless told), as a request that fails again when it is issued again.
void win_port_fail_times(int op, int times);

// The calls of `op` that reached the seam since it was last set for `op`.
long win_port_calls(int op);

// True when the seam makes this call of `op` fail; `*err` is then its error.
bool win_port_injected(int op, ULONG* err);

// True when the handles `a` and `b` are open on one file (volume serial
// number and file index).
bool plat_out_same_handle(HANDLE a, HANDLE b);
