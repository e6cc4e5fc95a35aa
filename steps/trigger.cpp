// Waking the card's resident loader: the trigger sequence, the card's
// identifier and RAM size, and a fresh start of the sequence bits.
#include "steps/cardupfn.h"

#include <cstring>

#include "errors/pcermsg.h"
#include "files/pcfile.h"
#include "hw/pctimer.h"
#include "platform/platform.h"
#include "protocol/pccount.h"
#include "protocol/pcomapi.h"
#include "ui/pcui.h"

// About 300 s of attempts.
constexpr WORD TRIGGER_WINDOW = 5454;

// The trigger's answer carries the trigger flag item.
constexpr answer_form TRIGGER_ANSWER = {CTL_CMD, IND_TRIGGER_SDL};

// The answer must carry the flag item and the four values, in this order
// of testing.
static bool answer_complete(const tMSG& msg, WORD info_len, DWORD* total_ram_units) {
    if ((msg.ctl & CTL_CODE_MASK) != CTL_CMD) return false;
    if (MSG2DAT(nullptr, IND_TRIGGER_SDL, 0, info_len, msg.info) != 0) return false;
    if (MSG2DAT(&CardId, IND_CARD_ID, 1, info_len, msg.info) <= 0) return false;
    BYTE ram[4] = {0, 0, 0, 0};
    if (MSG2DAT(ram, IND_TOTAL_RAM_BUF_SZ, sizeof ram, info_len, msg.info) <= 0) return false;
    *total_ram_units = step_le_value(ram, 4);
    BYTE loader_sw_ver[3];
    if (MSG2DAT(loader_sw_ver, IND_LOADER_SW_VER, sizeof loader_sw_ver, info_len, msg.info) <= 0)
        return false;
    BYTE hardware_rev[2];
    if (MSG2DAT(hardware_rev, IND_HW_REV, sizeof hardware_rev, info_len, msg.info) <= 0)
        return false;
    card_answer_seen.got = true;
    card_answer_seen.card_id = CardId;
    card_answer_seen.ram_units = *total_ram_units;
    memcpy(card_answer_seen.loader_sw_ver, loader_sw_ver, sizeof loader_sw_ver);
    memcpy(card_answer_seen.hardware_rev, hardware_rev, sizeof hardware_rev);
    return true;
}

// One attempt of the trigger (TRIGGER_SDL, below, is the step that repeats it).
int16_t SDL_TRIGGER(const primitive* prmtv) {
    plat_con_printf("\n%s", "Establishing Communication... ");

    // The loader file is opened again for its size, and so that its header
    // refills CARDLIST (the operation code file, verified last, left its
    // own list there): CONFIRM_DNLOAD below checks the card against it.
    DWORD bin_cnt = 0;
    BYTE group = 0;
    int h = OPEN_FILE(prmtv->sw_typ, prmtv->file_typ, &bin_cnt, &group);
    if (h <= 0) return (int16_t)h;
    int16_t er = CLOSE_FILE(h);
    if (er != 0) return er;

    tMSG msg;
    BYTE* raw = reinterpret_cast<BYTE*>(&msg);
    memcpy(raw, TRIGGER_SEQ, TRIGGER_LEN);
    raw[TRIGGER_LEN] = TRIGGER_END;
    WORD len = TRIGGER_LEN + 1;
    er = snd_rcv_answer(COMPORT, &msg, &len, prmtv->timeout, &TRIGGER_ANSWER);
    if (er != 0) return er;

    // A short size item fills only the low bytes: start from 0 each attempt.
    DWORD TotalRamBufSz = 0;
    if (len < 2 || !answer_complete(msg, (WORD)(len - 2), &TotalRamBufSz))
        return ERR_SDL_UNKNOWN_INFO;
    link_counts_mark();
    if (CONFIRM_DNLOAD(CardId) == 0) return ERR_SDL_WRONG_CARD;
    TotalRamBufSz *= 128;
    if (bin_cnt > TotalRamBufSz) return ERR_SDL_WORK_SPACE;
    RESET_SEQ();
    return 0;
}

// The step of fn_code 1: SDL_TRIGGER, above, again and again.
int16_t TRIGGER_SDL(const primitive* prmtv) {
    WORD trigr_sdl_to = (WORD)(SYSTEMTIMER() + TRIGGER_WINDOW);
    bool hinted = false;
    // An attempt begun before the deadline runs to its end; none begins after it.
    while (ticks_left_to(trigr_sdl_to) > 0) {
        int16_t er = SDL_TRIGGER(prmtv);
        if (er != ERR_COM_TIMEOUT) return er;
        if (!hinted)
            plat_diag("no answer from the card yet: check that it is in loader mode, that the cable "
                      "carries RTS and CTS, that -r is the loader's rate; --trace=FILE shows the line");
        hinted = true;
    }
    return ERR_COM_TIMEOUT;
}
