// Firmware file names: directory, prefix, the three version parts as
// decimal digits, and the extension of the software type.
#include "files/pcfile.h"

#include "platform/platform.h"
#include "ui/pcui.h"

#include <cstdio>
#include <cstring>

// Packs tens and units into separate hex digits so that %02X prints the decimal value: 23 becomes
// 0x23 and prints as "23". This holds up to 99.
WORD CNVT_VER(WORD in_ver) {
    if (in_ver < 10) return in_ver;
    return WORD(((in_ver / 10) << 4) | (in_ver % 10));
}

int fw_file_name(char* out, size_t size, const char* dir, const char* prefix,
                 const BYTE ver[3], BYTE sw_typ) {
    if (size == 0) return -1;
    out[0] = '\0';
    // SWTYPEXT is indexed by sw_typ below, so a type past SW_SDL must stop here.
    if (sw_typ > SW_SDL) return -1;
    const char sep = plat_dir_sep();
    const size_t len = strlen(dir);
    const bool ends_in_sep = len > 0 && dir[len - 1] == sep;
    const char sep_text[2] = {ends_in_sep ? '\0' : sep, '\0'};
    int n = snprintf(out, size, "%s%s%s%02X%02X%02X.%s", dir, sep_text, prefix,
                     unsigned(CNVT_VER(ver[0])), unsigned(CNVT_VER(ver[1])),
                     unsigned(CNVT_VER(ver[2])), SWTYPEXT[sw_typ]);
    // snprintf returns the length the whole name needs, so n >= size means it was cut; a cut name
    // could match another file.
    if (n < 0 || size_t(n) >= size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

// Both arrays need room for SW_SDL + 1 entries. The list points into names, which must outlive it;
// n moves only on success, so skipped types leave no gaps.
int fw_run_file_names(char (*names)[PLAT_PATH_MAX], const char** list) {
    int n = 0;
    for (BYTE t = 0; t <= SW_SDL; t++) {
        if (FNPREFIX[t][0] == '\0') continue;
        if (fw_file_name(names[n], PLAT_PATH_MAX, DIRPATH, FNPREFIX[t], SWVER[t], t) == 0) {
            list[n] = names[n];
            n++;
        }
    }
    return n;
}
