// The file verification step and the card-list decision taken before a
// program is sent.
#include "steps/cardupfn.h"

#include "errors/pcermsg.h"
#include "files/pcfile.h"
#include "platform/platform.h"
#include "ui/pcui.h"

namespace {

// 1 until a file has fixed the procedure group of the run.
BYTE first = 1;

const char* verify_label(BYTE sw_typ) {
    switch (sw_typ) {
    case SW_NAC: return "Verifying Operation Program File";
    case SW_SDL: return "Verifying Initialization Program File";
    default: return "Verifying Program File";
    }
}

}  // namespace

void verify_file_reset(void) {
    first = 1;
}

int16_t VERIFY_FILE(const primitive* prmtv) {
    DWORD bin_cnt = 0;
    BYTE group = 0;
    // A new check: the file is taken as it is now.
    fw_unchecked(prmtv->sw_typ);
    const int h = OPEN_FILE(prmtv->sw_typ, prmtv->file_typ, &bin_cnt, &group);
    if (h <= 0) return int16_t(h);
    // The first file that opens fixes the group and the flash timing of the
    // run; every table opens the SDL file first (row 0).
    if (first == 1) {
        GROUPID = group;
        DevicePtr = group_tables != nullptr ? group_tables[group].device : nullptr;
        first = 0;
    } else if (group != GROUPID) {
        const int16_t er = CLOSE_FILE(h);
        return er != 0 ? er : ERR_FILE_GROUP_MISMATCH;
    }
    step_progress_line(verify_label(prmtv->sw_typ), 0);
    const int16_t er = VERIFY_FILE_CRC(h, bin_cnt);
    if (er == 0) fw_checked(prmtv->sw_typ, h);
    const int16_t er1 = CLOSE_FILE(h);
    return er1 != 0 ? er1 : er;
}

int16_t CONFIRM_DNLOAD(BYTE id) {
    // CARDLIST is the list of the file opened last (OPEN_FILE writes it):
    // each caller opens its own file just before it asks, so the trigger
    // checks the loader's list and the operation code download its own.
    // Zeros only pad the list; a card that reports 0 matches no entry.
    for (BYTE entry : CARDLIST)
        if (entry != 0 && entry == id) return 1;
    if (FORCEDNLOAD == 1) {
        pc_warning("%s", "You may be attempting to download software to the wrong card.");
        step_where().forced = true;
        return 1;
    }
    return 0;
}
