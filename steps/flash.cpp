// Flash erase, flash programming and the card's reboot: one command each,
// answered with the card's status.
#include "steps/cardupfn.h"

#include "errors/pcermsg.h"
#include "platform/platform.h"
#include "protocol/pcomapi.h"

// Erase and program carry the row's id and take their reply time-out from
// the group's device record, not from the row.
static int16_t flash_command(const primitive* prmtv, const char* text, WORD ind,
                             TYP_ATIMETICKS timeout) {
    plat_con_printf("\n%s", text);
    BYTE info = prmtv->id;
    return step_command(ind, &info, 1, timeout, false);
}

// DevicePtr is set by VERIFY_FILE on row 0; a table that reaches the
// flash without it gets a code instead of a null read.
int16_t ERASE_FLASH_ROM(const primitive* prmtv) {
    if (DevicePtr == nullptr) return ERR_SDL_NO_DEVICE;
    step_phase_set(PHASE_ERASE);
    const int16_t er = flash_command(prmtv, "Erasing Flash ROM... ", IND_ERASE_FLASH_ROM,
                                     DevicePtr->erase_rom_timeout);
    // Any answer, whatever its status: the erase has begun, and the card
    // holds no working code until it is programmed.
    if (er >= 0 || er == ERR_SDL_UNKNOWN_INFO) step_where().flash_erased = true;
    return er;
}

int16_t BURN_FLASH_ROM(const primitive* prmtv) {
    if (DevicePtr == nullptr) return ERR_SDL_NO_DEVICE;
    step_phase_set(PHASE_PROGRAM);
    return flash_command(prmtv, "Programming Flash ROM... ", IND_BURN_FLASH_ROM,
                         DevicePtr->burn_rom_timeout);
}

int16_t REBOOT_NAC(const primitive* prmtv) {
    return step_command(IND_REBOOT, nullptr, 0, prmtv->timeout, false);
}
