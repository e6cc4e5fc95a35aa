// Lines for people on standard error, and the result file of --result, on
// Windows.
#include "platform/platform.h"
#include "platform/common/diagline.h"
#include "platform/win/win.h"

#include <cstdio>
#include <cstring>

void plat_diag_put(const char* line, size_t n) {
    // Straight to the handle: no run-time buffering and no carriage return
    // added, the same bytes as on POSIX.
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    ULONG put = 0;
    WriteFile(err, line, ULONG(n), &put, nullptr);
}

int plat_result_append(const char* path, const char* bytes, size_t n, char* why, size_t whysz) {
    plat_break_check();
    // Opened for appending only (FILE_APPEND_DATA without FILE_WRITE_DATA):
    // the system then places every write at the end in one step, so runs
    // sharing the file never overwrite each other. The run-time's _O_APPEND
    // seeks and writes in two steps, which two processes can interleave.
    HANDLE f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        win_error_text(GetLastError(), why, whysz);
        return -1;
    }
    ULONG put = 0;
    const BOOL ok = WriteFile(f, bytes, ULONG(n), &put, nullptr);
    const ULONG err = GetLastError();
    CloseHandle(f);
    if (ok && put == n) return 0;
    if (!ok) win_error_text(err, why, whysz);
    else snprintf(why, whysz, "%s", "the write fell short (disk full?)");
    return -1;
}
