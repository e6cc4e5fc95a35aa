// Directories: the host separator and the default firmware directory.
#include "platform/platform.h"

#include <unistd.h>

char plat_dir_sep(void) { return '/'; }

int plat_default_dir(char* out, size_t size) {
    plat_break_check();
    // getcwd fails with ERANGE when the path does not fit.
    if (out == nullptr || size == 0 || getcwd(out, size) == nullptr) return -1;
    return 0;
}
