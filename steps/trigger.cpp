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
    progress_card(CardId, *total_ram_units * 128, loader_sw_ver, WORD(hardware_rev[0] | hardware_rev[1] << 8));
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

namespace {

// After the first attempt that got no answer, once.
void hint_once(bool* hinted) {
    if (!*hinted)
        plat_diag("no answer from the card yet: check that it is in loader mode, that the cable "
                  "carries RTS and CTS, that -r is the loader's rate; --trace=FILE shows the line");
    *hinted = true;
}

// Whole ticks in `seconds`, rounded up (1193182 / 65536 a second).
DWORD ticks_of_seconds(long seconds) {
    return DWORD((uint64_t(seconds) * 1193182 + 65535) / 65536);
}

// --wait: the time is counted in whole ticks across the 16-bit count's
// wrap (a day is 1.6 million ticks), and each attempt's waits are cut to
// what is left, so that the step ends with the time asked for and not an
// attempt later. WAIT_FOREVER tries until the break key ends the run.
int16_t trigger_for(const primitive* prmtv, long seconds) {
    const DWORD window = ticks_of_seconds(seconds);
    DWORD elapsed = 0;
    WORD last = SYSTEMTIMER();
    bool hinted = false;
    primitive attempt = *prmtv;
    while (seconds == WAIT_FOREVER || elapsed < window) {
        if (seconds != WAIT_FOREVER) {
            const DWORD per_send = (window - elapsed) / SND_RCV_ATTEMPTS;
            if (per_send < DWORD(prmtv->timeout)) attempt.timeout = TYP_ATIMETICKS(per_send > 0 ? per_send : 1);
        }
        const int16_t er = SDL_TRIGGER(&attempt);
        if (er != ERR_COM_TIMEOUT) return er;
        hint_once(&hinted);
        const WORD now = SYSTEMTIMER();
        elapsed += WORD(now - last);
        last = now;
    }
    return ERR_COM_TIMEOUT;
}

}  // namespace

// The step of fn_code 1: SDL_TRIGGER, above, again and again, for the
// table's time or as long as --wait says.
int16_t TRIGGER_SDL(const primitive* prmtv) {
    const long wait_s = host_line().wait_s;
    if (wait_s != WAIT_TABLE) return trigger_for(prmtv, wait_s);
    WORD trigr_sdl_to = (WORD)(SYSTEMTIMER() + TRIGGER_WINDOW);
    bool hinted = false;
    // An attempt begun before the deadline runs to its end; none begins after it.
    while (ticks_left_to(trigr_sdl_to) > 0) {
        int16_t er = SDL_TRIGGER(prmtv);
        if (er != ERR_COM_TIMEOUT) return er;
        hint_once(&hinted);
    }
    return ERR_COM_TIMEOUT;
}
