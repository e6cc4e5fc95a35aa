// Private to the POSIX back end: what the console needs to know of the
// break key.
#pragma once

// True while the break handler runs (the program is on its way out): the
// console must then not wait for a reader that takes nothing.
bool posix_break_running(void);
