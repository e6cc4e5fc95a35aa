// Private to the POSIX back end: the parts of the serial port that live in
// files of their own (why an open failed, UUCP locks, the rate read back,
// the port list from sysfs), and their test seams.
#pragma once

#include "common/types.h"

#include <cstddef>

// The reason an open of `path` failed with the error number `err`, pointing
// the way: an absent UART said to be absent, "Permission denied" with the
// device's group. `fd` is the descriptor when the open got that far, else
// -1. Writes a terminated text into `why`.
void posix_port_open_why(const char* path, int fd, int err, char* why, size_t whysz);

// Whether a live process other than this one holds `path` through a UUCP
// lock file (LCK..NAME in the lock directory). Returns 1 with the reason in
// `why`, 0 when there is no such lock (none, unreadable, or stale).
int posix_port_uucp_locked(const char* path, char* why, size_t whysz);

// The rate in bit/s the tty on `fd` runs at, as the driver took it; -1
// when the device does not tell.
long posix_port_rate(int fd);

// The driver of the tty at `path` (its sysfs driver, "pl2303", "cdc_acm").
// Returns true with the name in `out`; false when sysfs does not tell.
bool posix_port_driver(const char* path, char* out, size_t size);

// Test seam: the ports report what a real adapter's driver would: `rate`
// bit/s read back instead of the rate the device took (0: the device's),
// `lines` as their modem lines (TIOCM_* bits; -1: the device's, and a
// pseudo-terminal has none). Lines pretended at an open give the port flow
// control as a real line has; they are read anew at every look.
void posix_port_pretend(long rate, int lines);

// Test seam: with lines pretended, CTS comes on at tick `tick` (0: the
// lines stay as pretended), as a card that raises it late.
void posix_port_pretend_cts_at(WORD tick);

// Test seam: the next closes first wait as a stalled USB line's drain does
// (30 s, unless a signal ends it); false: they do not.
void posix_port_stall_close(bool on);

// Whether the last stalled close's wait was cut short by a signal.
bool posix_port_stall_was_cut(void);

// Test seam: the lock directory of posix_port_uucp_locked (nullptr: the
// system's, /var/lock).
void posix_port_lock_dir(const char* dir);

// Test seam: the roots plat_port_list reads instead of /sys and /dev
// (nullptr: the system's). The paths it reports begin with `dev`. The
// reason of a failed open looks up a port's type below `sys` too.
// The strings are kept, not copied: they must outlive their use.
void posix_port_roots(const char* sys, const char* dev);

// The sysfs root in use: "/sys", or the one posix_port_roots set.
const char* posix_sys_root(void);
