// The firmware file calls of every back end: the break check, the failure
// seam, then the read-ahead over the back end's own calls (filebuf.h).
#include "platform/common/fileerr.h"
#include "platform/common/filebuf.h"
#include "platform/platform_seams.h"

int32_t plat_file_read(int h, void* buf, uint32_t n) {
    plat_break_check();
    if (plat_file_injected(PLAT_FILE_READ)) return -1;
    return filebuf::read(filebuf::host_calls(), h, buf, n);
}

int32_t plat_file_seek(int h, int32_t offset) {
    plat_break_check();
    if (plat_file_injected(PLAT_FILE_SEEK)) return -1;
    return filebuf::seek(filebuf::host_calls(), h, offset);
}

int32_t plat_file_tell(int h) {
    plat_break_check();
    if (plat_file_injected(PLAT_FILE_TELL)) return -1;
    return filebuf::tell(filebuf::host_calls(), h);
}
