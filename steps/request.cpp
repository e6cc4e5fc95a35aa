// The request and progress helpers that several steps share.
#include "steps/cardupfn.h"

#include "errors/pcermsg.h"
#include "platform/platform.h"
#include "protocol/pcomapi.h"
#include "ui/pcui.h"

int16_t step_request(tMSG* msg, WORD* info_len, WORD ctl, WORD ind,
                     const BYTE* value, BYTE value_len, TYP_ATIMETICKS timeout) {
    msg->ctl = ctl;
    WORD len = (WORD)(DAT2MSG(msg->info, ind, value_len, value) + 2);
    int16_t er = SND_RCV_MSG(COMPORT, msg, &len, timeout);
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
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void step_progress_line(const char* label, int16_t percent) {
    plat_con_printf("\n%s: %d %%", label, percent);
}

