// The port names that -p takes on Windows besides 1 to 4: "COM12" (any
// case), which is opened as "\\.\COM12" (the form that also reaches ports
// above 9), and a device path "\\.\NAME" as it stands.
#include "platform/platform.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

bool is_com_name(const char* s) {
    if (toupper((unsigned char)s[0]) != 'C' || toupper((unsigned char)s[1]) != 'O' ||
        toupper((unsigned char)s[2]) != 'M' || s[3] == '\0')
        return false;
    for (const char* q = s + 3; *q; q++)
        if (!isdigit((unsigned char)*q)) return false;
    return true;
}

}  // namespace

int plat_port_arg(const char* arg, char* out, size_t size) {
    int n;
    if (strncmp(arg, "\\\\.\\", 4) == 0 && arg[4] != '\0') n = snprintf(out, size, "%s", arg);
    else if (is_com_name(arg)) n = snprintf(out, size, "\\\\.\\%s", arg);
    else return 0;
    if (n < 0 || size_t(n) >= size) {
        if (size > 0) out[0] = '\0';
        return -1;
    }
    return 1;
}

const char* plat_port_help(void) {
    return " -pCOMn or -p\\\\.\\COMn = a port by its name (COM5 and above, USB adapters)\n"
           " COM1, COM2, COM3 and COM4 are \\\\.\\COM1, \\\\.\\COM2, \\\\.\\COM3 and \\\\.\\COM4\n";
}
