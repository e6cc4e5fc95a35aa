// Private to the platform back ends: the file error number and the file
// call failure seam, which are the same on every host.
#pragma once

// Sets the error number from the host's `host_errno` (by meaning); returns -1.
int plat_file_fail(int host_errno);

// True when the test seam makes this call of operation `op` fail; the
// error number is then set.
bool plat_file_injected(int op);
