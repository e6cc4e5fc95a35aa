// The request and progress helpers that several steps share.
#include "steps/cardupfn.h"

#include "errors/pcermsg.h"
#include "platform/platform.h"
#include "protocol/pcomapi.h"
#include "ui/pcui.h"

namespace {

// The answer each framed request of the steps can have: while the card may
// still answer an earlier request, an answer of another form is not taken
// for this one. Erase, programming, CRC, start and reboot are all answered
// with a status; the query with the value it asks for.
struct request_answer {
    WORD ctl;
    WORD ind;
    answer_form answer;
};
constexpr request_answer ANSWER_FORMS[] = {
    {CTL_QUERY, IND_WS_RAM_BUF_SZ, {CTL_QUERY, IND_WS_RAM_BUF_SZ}},
    {CTL_CMD, IND_CALC_PGM_CRC, {CTL_CMD, IND_STATUS}},
    {CTL_CMD, IND_EXEC_LOADED_PGM, {CTL_CMD, IND_STATUS}},
    {CTL_CMD, IND_ERASE_FLASH_ROM, {CTL_CMD, IND_STATUS}},
    {CTL_CMD, IND_BURN_FLASH_ROM, {CTL_CMD, IND_STATUS}},
    {CTL_CMD, IND_REBOOT, {CTL_CMD, IND_STATUS}},
};

// Each request once, answered under its own control code (the steps test
// the code of what they take).
constexpr bool answer_forms_ok() {
    for (const request_answer& a : ANSWER_FORMS) {
        if (a.answer.ctl != a.ctl) return false;
        int seen = 0;
        for (const request_answer& b : ANSWER_FORMS) seen += b.ctl == a.ctl && b.ind == a.ind;
        if (seen != 1) return false;
    }
    return true;
}
static_assert(answer_forms_ok(), "one answer form per request, under the request's code");

}  // namespace

const answer_form* step_answer_form(WORD ctl, WORD ind) {
    for (const request_answer& a : ANSWER_FORMS)
        if (a.ctl == ctl && a.ind == ind) return &a.answer;
    return nullptr;
}

int16_t step_request(tMSG* msg, WORD* info_len, WORD ctl, WORD ind,
                     const BYTE* value, BYTE value_len, TYP_ATIMETICKS timeout) {
    msg->ctl = ctl;
    WORD len = (WORD)(DAT2MSG(msg->info, ind, value_len, value) + 2);
    int16_t er = snd_rcv_answer(COMPORT, msg, &len, timeout, step_answer_form(ctl, ind));
    if (er != 0) return er;
    if (len < 2 || (msg->ctl & CTL_CODE_MASK) != ctl) return ERR_SDL_UNKNOWN_INFO;
    *info_len = (WORD)(len - 2);
    return 0;
}

int16_t step_command(WORD ind, const BYTE* value, BYTE value_len,
                     TYP_ATIMETICKS timeout, bool flag_is_done) {
    tMSG msg;
    WORD info_len = 0;
    int16_t er = step_request(&msg, &info_len, CTL_CMD, ind, value, value_len, timeout);
    if (er != 0) return er;
    BYTE status[2] = {0, 0};
    int16_t got = MSG2DAT(status, IND_STATUS, sizeof status, info_len, msg.info);
    if (got > 0) return card_status_code(step_le_value(status, 2));
    if (got == 0 && flag_is_done) return 0;
    return ERR_SDL_UNKNOWN_INFO;
}

DWORD step_le_value(const BYTE* p, int n) {
    DWORD v = 0;
    // Starts at the highest byte: 80 02 00 00 gives 0x0280, or 640.
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void step_progress_line(const char* label, int16_t percent) {
    plat_con_printf("\n%s: %d %%", label, percent);
}

