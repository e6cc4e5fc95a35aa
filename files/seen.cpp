// What the run learnt of its firmware files, kept for the result record and
// the diagnostics (nothing of the download reads it).
#include "files/pcfile.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr BYTE NONE = 3;

fw_seen seen[3];
BYTE last = NONE;

}  // namespace

const fw_seen* fw_seen_of(BYTE sw_typ) {
    return sw_typ < NONE ? &seen[sw_typ] : nullptr;
}

BYTE fw_seen_last(void) {
    return last;
}

void fw_seen_named(BYTE sw_typ, const char* name) {
    if (sw_typ >= NONE) return;
    fw_seen& s = seen[sw_typ];
    char path[PLAT_PATH_MAX];
    // A directory given as a relative path is shown in full; a path that
    // does not fit stays as built.
    if (plat_full_path(name, path, sizeof path) != 0) snprintf(path, sizeof path, "%s", name);
    // Only the check reads the trailer; the later opens of the file (the
    // trigger's, the download's) are of the file checked (fw_opened).
    if (strcmp(path, s.path) != 0) s.trailer_read = false;
    memcpy(s.path, path, sizeof path);
    s.opened = false;
    s.size = -1;
    s.hashed = false;
    s.header_read = false;
    last = sw_typ;
}

void fw_seen_opened(BYTE sw_typ, int h) {
    if (sw_typ >= NONE) return;
    fw_seen& s = seen[sw_typ];
    s.opened = true;
    s.size = plat_file_size(h);
    // The open file itself, so that the digest is of the bytes checked.
    s.hashed = plat_file_sha256(h, s.sha256) == 0;
}

void fw_seen_header(BYTE sw_typ, const tFileHdr* hdr) {
    if (sw_typ >= NONE) return;
    seen[sw_typ].hdr = *hdr;
    seen[sw_typ].header_read = true;
}

void fw_seen_trailer(WORD trailer) {
    if (last >= NONE) return;
    seen[last].trailer = trailer;
    seen[last].trailer_read = true;
}

void fw_seen_reset(void) {
    for (fw_seen& s : seen) s = fw_seen{};
    last = NONE;
}
