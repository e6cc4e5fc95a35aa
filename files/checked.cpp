// The file sent is the file checked: the identity of each firmware file at
// its check, held against every later open of it in the run. A copy swapped
// in after the check (damaged, or another valid file) would otherwise be
// erased onto the card and programmed with "Successful".
#include "files/pcfile.h"

#include "errors/pcermsg.h"
#include "platform/platform.h"
#include "ui/pcui.h"

#include <cstdio>
#include <cstring>

namespace {

// The original run-time library's catch-all number: "File I/O Error".
constexpr int DOS_EOTHER = 3;
constexpr int TYPES = SW_SDL + 1;

struct Checked {
    bool known;
    char name[PLAT_PATH_MAX];
    PlatFileId id;
};
Checked checked[TYPES];
char opened[TYPES][PLAT_PATH_MAX];  // the name of each type's last open

bool same(const PlatFileId& a, const PlatFileId& b) {
    // The change time catches a rewrite in place whose modification time
    // was put back (touch -r, utime), which the other fields miss.
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime == b.mtime && a.ctime == b.ctime;
}

}  // namespace

void fw_checked(BYTE sw_typ, int h) {
    if (sw_typ >= TYPES) return;
    Checked& c = checked[sw_typ];
    snprintf(c.name, sizeof c.name, "%s", opened[sw_typ]);
    // An identity that cannot be read is kept as unknown; the next open of
    // the name then cannot show that it is the same file and is refused.
    c.known = true;
    if (plat_file_identity(h, &c.id) != 0) memset(&c.id, 0xFF, sizeof c.id);
}

void fw_unchecked(BYTE sw_typ) {
    if (sw_typ < TYPES) checked[sw_typ].known = false;
}

int16_t fw_opened(BYTE sw_typ, const char* name, int h) {
    if (sw_typ >= TYPES) return 0;
    snprintf(opened[sw_typ], sizeof opened[sw_typ], "%s", name);
    const Checked& c = checked[sw_typ];
    if (!c.known || strcmp(c.name, name) != 0) return 0;
    PlatFileId now;
    if (plat_file_identity(h, &now) == 0 && same(now, c.id)) return 0;
    plat_errno_set(DOS_EOTHER);
    return ERR_IO_CHANGED;
}
