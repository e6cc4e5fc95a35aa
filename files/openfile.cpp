// Opening a firmware file: the name from the run settings, then the header
// tested field by field against the run settings and the asking step.
#include "files/pcfile.h"

#include "errors/pcermsg.h"
#include "platform/platform.h"
#include "ui/pcui.h"

#include <cstring>

namespace {

// The original run-time library's "path not found", which prints as
// "File I/O Error": a name too long for the host is no missing file.
constexpr int DOS_EOTHER = 3;

constexpr BYTE CARD_TYPE_NONE = 6;

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Two prefix characters compared without regard to case; a prefix of one
// character ends at its terminator on both sides.
bool same_prefix(const char hdr[2], const char* want) {
    for (int i = 0; i < 2; i++) {
        if (lower(hdr[i]) != lower(want[i])) return false;
        if (want[i] == '\0') break;
    }
    return true;
}

// A header of the current version names its group and card list.
int16_t check_current(const tFileHdr& hdr, BYTE sw_typ, BYTE* group) {
    if (!same_prefix(hdr.file_prefix, FNPREFIX[sw_typ])) return ERR_FILE_PREFIX;
    *group = hdr.group_id;
    if (*group == 0 || *group > 4) return ERR_FILE_GROUP_ID;
    // CARDLIST: the cards of the file opened last. CONFIRM_DNLOAD
    // (steps/verify.cpp) reads it right after the trigger and the operation
    // code download have opened their own file.
    memcpy(CARDLIST, hdr.card_list, sizeof CARDLIST);
    if (!card_list_valid(CARDLIST)) return ERR_FILE_CARD_LIST;
    return 0;
}

// A header of version 0 carries only a card type; group and the one
// accepted card follow from it.
int16_t check_version0(const tFileHdr& hdr, BYTE sw_typ, BYTE* group) {
    // CARDTYPE, which CMD_LINE set from the prefixes, now holds this
    // prefix's card type; nothing reads it after this check.
    CARDTYPE = GET_CARD_TYP(FNPREFIX[sw_typ]);
    if (CARDTYPE == CARD_TYPE_NONE || CARDTYPE != hdr.card_typ) return ERR_FILE_WRONG_CARD;
    // Only CARDLIST[0] is written: entries 1 to 14 carry over from the file
    // opened before (a current header's list, or the zeros of program
    // start), and CONFIRM_DNLOAD accepts those cards too.
    if (!card_type_group(CARDTYPE, group, &CARDLIST[0])) return ERR_FILE_WRONG_CARD;
    return 0;
}

int16_t check_header(const tFileHdr& hdr, BYTE sw_typ, BYTE file_typ, BYTE* group) {
    static const BYTE marker[3] = {0x01, 0x02, 0x03};
    if (memcmp(hdr.marker, marker, sizeof marker) != 0) return ERR_FILE_INVALID_TYPE;
    int16_t er = hdr.hdr_version != 0 ? check_current(hdr, sw_typ, group)
                                      : check_version0(hdr, sw_typ, group);
    if (er != 0) return er;
    const WORD opcode_args = ARG_OPCODE_VERSION | ARG_OPCODE_PREFIX;
    if ((*group == 1 || *group == 2) && (ARGMSK & opcode_args) != opcode_args)
        return ERR_FILE_NEED_NA_ARGS;
    if (memcmp(hdr.sw_ver, SWVER[sw_typ], 3) != 0) return ERR_FILE_WRONG_VERSION;
    if (hdr.sw_typ != sw_typ) return ERR_FILE_WRONG_SW_TYPE;
    if (hdr.file_typ != file_typ) return ERR_FILE_WRONG_FILE_TYPE;
    return 0;
}

int closed_with(int h, int16_t code) {
    int16_t er = CLOSE_FILE(h);
    return er != 0 ? er : code;
}

}  // namespace

bool card_type_group(BYTE card_typ, BYTE* group, BYTE* card) {
    static const struct { BYTE card_typ, group, card; } table[] = {
        {0, 1, 4},   // T1
        {1, 1, 3},   // QM
        {3, 2, 6},   // NM
    };
    for (const auto& row : table) {
        if (row.card_typ != card_typ) continue;
        *group = row.group;
        *card = row.card;
        return true;
    }
    return false;
}

bool card_list_valid(const BYTE list[15]) {
    int last = 14;
    while (last >= 0 && list[last] == 0) last--;
    if (last < 0) return false;
    for (int i = 0; i < last; i++)
        if (list[i] == 0) return false;
    return true;
}

int OPEN_FILE(BYTE sw_typ, BYTE file_typ, DWORD* BinCnt, BYTE* group) {
    *BinCnt = 0;
    char name[PLAT_PATH_MAX];
    if (sw_typ > SW_SDL ||
        fw_file_name(name, sizeof name, DIRPATH, FNPREFIX[sw_typ], SWVER[sw_typ], sw_typ) != 0) {
        plat_errno_set(DOS_EOTHER);
        return ERR_IO_OPEN;
    }
    fw_seen_named(sw_typ, name);
    int h = plat_file_open(name);
    if (h <= 0) return ERR_IO_OPEN;
    CURFILEHANDLE = h;
    fw_seen_opened(sw_typ, h);
    if (int16_t changed = fw_opened(sw_typ, name, h)) return closed_with(h, changed);

    tFileHdr hdr;
    if (plat_file_read(h, &hdr, sizeof hdr) != int32_t(sizeof hdr)) return closed_with(h, ERR_IO_READ);
    fw_seen_header(sw_typ, &hdr);
    int16_t er = check_header(hdr, sw_typ, file_typ, group);
    if (er != 0) return closed_with(h, er);
    // A count of 0xFFFFFFFE or 0xFFFFFFFF wraps to 0 or 1 here; no single
    // byte and no empty piece has the CRC residue, so the file check that
    // follows refuses such a file with its CRC error.
    *BinCnt = hdr.byte_cnt + 2;
    return h;
}
