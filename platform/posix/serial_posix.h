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
