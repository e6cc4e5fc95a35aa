// The firmware extensions that an output file of the run may never have:
// the record or trace appended to a firmware file of another version would
// be programmed into the next card that is given that version.
#include "platform/common/outname.h"

#include "platform/platform.h"

#include <cctype>
#include <cstdio>

namespace {

const char* const FIRMWARE_EXTENSIONS[] = {".SDL", ".NAC", ".NIC"};
constexpr size_t EXTENSION_LEN = 4;

bool same_upper(const char* a, const char* upper, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (toupper((unsigned char)a[i]) != upper[i]) return false;
    return true;
}

}  // namespace

bool plat_out_firmware_name(const char* path, size_t n) {
    if (n < EXTENSION_LEN) return false;
    for (const char* ext : FIRMWARE_EXTENSIONS)
        if (same_upper(path + n - EXTENSION_LEN, ext, EXTENSION_LEN)) return true;
    return false;
}

int plat_out_refuse(char* why, size_t whysz, const char* reason) {
    if (why && whysz > 0) snprintf(why, whysz, "%s", reason);
    return -1;
}

bool plat_out_run_file(const char* path, const PlatOutAvoid* avoid) {
    if (avoid == nullptr) return false;
    for (int i = 0; i < avoid->npaths; i++)
        if (avoid->paths[i] && plat_same_file(path, avoid->paths[i])) return true;
    return false;
}
