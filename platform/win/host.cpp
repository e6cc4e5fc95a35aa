// What the result record says of the host on Windows: the wall clock in
// UTC, the computer's name, full paths and the sizes of the firmware files.
#include "platform/platform.h"
#include "platform/win/win.h"

#include <cstdlib>
#include <cstring>
#include <io.h>

void plat_utc_now(PlatUtc* out) {
    SYSTEMTIME t;
    GetSystemTime(&t);
    *out = PlatUtc{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

int plat_host_name(char* out, size_t size) {
    if (size == 0) return -1;
    ULONG n = ULONG(size);
    if (!GetComputerNameA(out, &n)) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int plat_full_path(const char* path, char* out, size_t size) {
    // _fullpath joins a relative path with the current drive and directory
    // (a missing file is no error), and fails when it does not fit.
    return _fullpath(out, path, size) != nullptr ? 0 : -1;
}

int64_t plat_file_size(int h) {
    const __int64 n = _filelengthi64(h);
    return n >= 0 ? int64_t(n) : -1;
}
