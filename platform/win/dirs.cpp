// The current drive and directory on Windows, in the original's own form:
// drive letter, colon, backslash and the directory of that drive ("C:\" at
// the root), file names built with a backslash.
#include "platform/platform.h"
#include "platform/win/win.h"

#include <cstdio>
#include <cstring>
#include <direct.h>

char plat_dir_sep(void) {
    return '\\';
}

int plat_default_dir(char* out, size_t size) {
    plat_break_check();
    int drive = _getdrive();   // 1 for A; 0 when the directory is no drive's (a UNC path)
    if (drive < 1 || drive > 26) return -1;
    char cwd[PLAT_PATH_MAX];
    if (!_getdcwd(drive, cwd, sizeof cwd)) return -1;
    // _getdcwd gives "C:\dir"; the directory proper begins behind "C:\".
    const char* dir = cwd;
    if (dir[0] != '\0' && dir[1] == ':') dir += 2;
    while (*dir == '\\' || *dir == '/') dir++;
    int n = snprintf(out, size, "%c:\\%s", char('A' + drive - 1), dir);
    if (n < 0 || size_t(n) >= size) {
        if (size > 0) out[0] = '\0';
        return -1;
    }
    return 0;
}
