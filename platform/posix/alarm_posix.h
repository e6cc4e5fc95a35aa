// Private to the POSIX back end: a one-shot timer that cuts short the
// blocking call under way (a write of the way out to a console that takes
// nothing, the close of a line that does not drain).
#pragma once

// Arms the timer to fire in `ms` milliseconds; 0 disarms it. Its signal
// (SIGALRM) has a handler that does nothing and no SA_RESTART, so the call
// blocked when it fires returns (EINTR, or at once for an interruptible wait
// inside the kernel).
void posix_alarm_arm(long ms);
