// PCUI: the command line. The options keep the letters, counts and order
// rules of the original tool; "--" options of this host are taken out first.
#include "ui/pcui.h"

#include "errors/pcermsg.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// The 80 characters a directory name may hold, and on this host '/'.
const char DIR_CHARS[] =
    "!#$%&`()-@{}~_'0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.:\\/";

bool fits(const char* s, size_t size) { return strlen(s) < size; }

bool is_t1_prefix(const char* p) {
    return strcasecmp(p, "T1") == 0 || strcasecmp(p, "ST") == 0;
}

int16_t opt_port(const char* rest) {
    // A device named in the host's form (a USB adapter, a pseudo-terminal,
    // COM12 on Windows) stands for port 1.
    const int dev = plat_port_arg(rest, port_path, sizeof port_path);
    if (dev < 0) return ERR_CMD_COM_PORT;
    if (dev == 1) {
        COMPORT = 1;
        ARGMSK |= ARG_COM_PORT;
        return 0;
    }
    int com_port = 0;
    if (sscanf(rest, "%2d", &com_port) != 1 || com_port < 1 || com_port > 4) return ERR_CMD_COM_PORT;
    COMPORT = (BYTE)com_port;
    port_path[0] = '\0';  // the last -p counts
    ARGMSK |= ARG_COM_PORT;
    return 0;
}

int16_t opt_rate(const char* rest, unsigned long* baud_rate) {
    if (sscanf(rest, "%6lu", baud_rate) != 1) return ERR_CMD_BAUD_RATE;
    BAUDDIV = VERIFY_BAUD_RATE(*baud_rate);
    if (BAUDDIV == -1) return ERR_CMD_BAUD_RATE;
    ARGMSK |= ARG_BAUD_RATE;
    return 0;
}

// The bit of ARGMSK for an operation-code or an SDL option.
WORD sw_bit(BYTE sw_typ, WORD opcode_bit, WORD sdl_bit) {
    return sw_typ == SW_SDL ? sdl_bit : opcode_bit;
}

// `rest` holds at least the two letters of the software type when it is
// known, so the value behind them is inside the argument.
int16_t opt_version(const char* rest) {
    BYTE sw_typ = GET_SW_TYP(rest);
    if (sw_typ == 3) return ERR_CMD_VERSION;
    int major_ver = -1, minor_ver = -1, rev = -1;
    if (sscanf(rest + 2, "%3d.%3d.%3d", &major_ver, &minor_ver, &rev) != 3) return ERR_CMD_VERSION;
    const int v[3] = {major_ver, minor_ver, rev};
    for (int k = 0; k < 3; k++)
        if (v[k] < 0 || v[k] > 99) return ERR_CMD_VERSION;
    for (int k = 0; k < 3; k++) SWVER[sw_typ][k] = (BYTE)v[k];
    ARGMSK |= sw_bit(sw_typ, ARG_OPCODE_VERSION, ARG_SDL_VERSION);
    return 0;
}

int16_t opt_prefix(const char* rest) {
    BYTE sw_typ = GET_SW_TYP(rest);
    if (sw_typ == 3) return ERR_CMD_PREFIX;
    if (sscanf(rest + 2, "%2s", FNPREFIX[sw_typ]) != 1) return ERR_CMD_PREFIX;
    ARGMSK |= sw_bit(sw_typ, ARG_OPCODE_PREFIX, ARG_SDL_PREFIX);
    if (is_t1_prefix(FNPREFIX[sw_typ])) CARDTYPE = 0;
    return 0;
}

int16_t opt_directory(const char* rest) {
    if (VERIFY_DOS_NAME(rest) != 0 || !fits(rest, sizeof DIRPATH)) return ERR_CMD_DIRECTORY;
    strcpy(DIRPATH, rest);
    ARGMSK |= ARG_DIRECTORY;
    return 0;
}

int16_t opt_ignore(const char* rest) {
    if (strcmp(rest, "gnoreCardID") != 0) return ERR_CMD_INVALID;
    FORCEDNLOAD = 1;
    ARGMSK |= ARG_IGNORE_CARD_ID;
    return 0;
}

int16_t one_option(const char* arg, unsigned long* baud_rate) {
    if (arg[0] != '-') return ERR_CMD_INVALID;
    const char* rest = arg + 2;
    switch (arg[1]) {
    case 'p': case 'P': return opt_port(rest);
    case 'r': case 'R': return opt_rate(rest, baud_rate);
    case 'v': case 'V': return opt_version(rest);
    case 'n': case 'N': return opt_prefix(rest);
    case 'd': case 'D': return opt_directory(rest);
    case 'c': case 'C': return ERR_CMD_CARD_TYPE;
    case 'i': return opt_ignore(rest);
    default: return ERR_CMD_INVALID;
    }
}

}  // namespace

int16_t CMD_LINE(int argc, char** argv) {
    if (argc < 5) return ERR_CMD_TOO_FEW;
    CARDTYPE = 255;
    unsigned long baud_rate = 0;
    for (int i = 1; i < argc; i++) {
        int16_t code = one_option(argv[i], &baud_rate);
        if (code != 0) return code;
    }
    if ((ARGMSK & ARG_REQUIRED) != ARG_REQUIRED) return ERR_CMD_MISSING;
    // A T1-type card does not run at 57600, whichever option came first.
    if (baud_rate == 57600 && CARDTYPE == 0) return ERR_CMD_BAUD_RATE;
    if (ARGMSK & ARG_DIRECTORY) return 0;
    if (plat_default_dir(DIRPATH, sizeof DIRPATH) != 0) return ERR_CMD_DIRECTORY;
    return 0;
}

int16_t VERIFY_BAUD_RATE(unsigned long baud_rate) {
    static const unsigned long RATES[] = {2400, 9600, 19200, 38400, 57600};
    for (unsigned long r : RATES)
        if (baud_rate == r) return (int16_t)(115200 / r);
    return -1;
}

int16_t VERIFY_DOS_NAME(const char* path) {
    for (const char* p = path; *p != '\0'; p++)
        if (strchr(DIR_CHARS, *p) == nullptr) return -1;
    return 0;
}

BYTE GET_SW_TYP(const char* sw_typ_str) {
    for (BYTE i = 0; i < 3; i++)
        if (strncasecmp(SWTYPEXT[i], sw_typ_str, 2) == 0) return i;
    return 3;
}

BYTE GET_CARD_TYP(const char* card_typ_str) {
    for (BYTE i = 0; i < 6; i++)
        if (strcasecmp(CARDTYPPREFIX[i], card_typ_str) == 0) return i;
    return 6;
}
