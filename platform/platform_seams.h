// The platform layer's test seams: the calls that only tests (and the fuzz
// harness) make. Beside platform/platform.h, so that the system's own code
// cannot reach them: only the back ends that implement them and the tests
// include this header.
//
// Index of the calls, by group
//   Break key
//     plat_break_pending       whether a break is pending and not yet handled
//     plat_break_raise         presses the break key, as the operator would
//   Console
//     plat_con_force_raw       the raw code page 437 bytes, as to a pipe, whatever the console
//     plat_con_reset           the console as at program start
//   Files
//     plat_file_fail_at        the n-th next call of a file operation fails (PlatFileOp)
//     plat_errno_from_host     the mapping behind plat_errno, host error to the original number
//   Tick source
//     plat_tick_manual         the hand-driven tick source on or off
//     plat_tick_set            sets the hand-driven count
//     plat_tick_advance        moves it on
//
// The back ends have seams of their own for their serial ports:
// posix/serial_posix.h (the system paths of --list-ports and the lock files)
// and win/win.h (the port's Windows calls failed and counted).
#pragma once

#include "platform/platform.h"

// ---- Break key --------------------------------------------------------------

// True while a break is pending and not yet handled.
bool plat_break_pending(void);

// Raises a break as the operator would; the next call into the layer runs
// the break handler.
void plat_break_raise(void);

// ---- Console ------------------------------------------------------------------

// When `on`, the console always writes the raw bytes, as to a pipe.
void plat_con_force_raw(bool on);

// The console as at program start: what stands behind standard output is
// looked at afresh at the next write, and the raw bytes are no longer
// forced.
void plat_con_reset(void);

// ---- Files --------------------------------------------------------------------

// Makes the `nth` next call (1: the very next) of a file operation fail with
// the host error `host_errno` without reaching the system; `nth` 0 clears
// it. A close made to fail leaves the file open.
enum PlatFileOp { PLAT_FILE_OPEN, PLAT_FILE_READ, PLAT_FILE_SEEK, PLAT_FILE_TELL, PLAT_FILE_CLOSE, PLAT_FILE_OPS };
void plat_file_fail_at(int op, int nth, int host_errno);

// The mapping behind plat_errno: a host error number to the original
// run-time library's number (0 stays 0).
int plat_errno_from_host(int host_errno);

// ---- Tick source ----------------------------------------------------------------

// A hand-driven tick source. While manual, the count moves only by
// plat_tick_set / plat_tick_advance and by the port's waits: a wait that
// finds nothing ready polls for at most `idle_ms` real milliseconds and then
// advances the count by one tick, so that no test waits for a real time-out.
void plat_tick_manual(bool on, int idle_ms);
void plat_tick_set(WORD t);
void plat_tick_advance(WORD n);
