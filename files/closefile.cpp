// The one open firmware file and its release.
#include "files/pcfile.h"

#include "errors/pcermsg.h"
#include "platform/platform.h"

int CURFILEHANDLE = 0;

int16_t CLOSE_FILE(int handle) {
    if (plat_file_close(handle) != 0) return ERR_IO_CLOSE;
    CURFILEHANDLE = 0;
    return 0;
}
