// The loader's way into the card: its image in data messages, the card's
// CRC check of a program, the work space query, and the start.
#include "steps/cardupfn.h"

#include "errors/pcermsg.h"
#include "files/pcfile.h"
#include "platform/platform.h"
#include "protocol/pcomapi.h"
#include "ui/pcui.h"

// The file goes out in messages of at most MSG_INFO_MAX bytes, each answered before the next is
// read. A failed read or exchange breaks out of the loop, so the single CLOSE_FILE below serves
// success and failure alike.
int16_t DNLOAD_BIN_FILE(const primitive* prmtv) {
    DWORD bin_cnt = 0;
    BYTE group = 0;
    int h = OPEN_FILE(prmtv->sw_typ, prmtv->file_typ, &bin_cnt, &group);
    if (h <= 0) return (int16_t)h;

    int16_t percent = 0;
    DWORD run_bcnt = 0;
    int16_t er = 0;
    tMSG msg;
    step_progress_line("Downloading Initialization Program", percent);
    for (;;) {
        int16_t n = rd_bin_file(h, msg.info, MSG_INFO_MAX);
        if (n == 0) break;
        if (n < 0) {
            er = ERR_IO_READ;
            break;
        }
        er = SND_RCV_DAT(msg, n, prmtv->timeout);
        if (er != 0) break;
        run_bcnt += (DWORD)n;
        PUT_PERCENT(&percent, percent_of(run_bcnt, bin_cnt));
    }
    int16_t er_close = CLOSE_FILE(h);
    // The transfer's error comes first, and the close result shows when the transfer went well.
    return er != 0 ? er : er_close;
}

int16_t CALC_PGM_CRC(const primitive* prmtv) {
    if (prmtv->sw_typ == SW_SDL) plat_con_printf("\n%s", "Initiating Software Download... ");
    if (prmtv->sw_typ == SW_NAC) plat_con_printf("\n%s", "Checking Downloaded Program CRC... ");
    BYTE info = prmtv->id;
    return step_command(IND_CALC_PGM_CRC, &info, 1, prmtv->timeout, false);
}

int16_t QRY_WS_RAM_BUF_SZ(const primitive* prmtv) {
    tMSG msg;
    WORD info_len = 0;
    int16_t er = step_request(&msg, &info_len, CTL_QUERY, IND_WS_RAM_BUF_SZ, nullptr, 0,
                              prmtv->timeout);
    if (er != 0) return er;
    // Zeroed because a short value fills just the low bytes.
    BYTE value[4] = {0, 0, 0, 0};
    if (MSG2DAT(value, IND_WS_RAM_BUF_SZ, sizeof value, info_len, msg.info) <= 0)
        return ERR_SDL_UNKNOWN_INFO;
    // The card counts its work space in units of 128 bytes.
    WsRamBufSz = step_le_value(value, 4) * 128;
    // 8 units give 1024 bytes. A work space smaller than one message is refused here, which also
    // keeps the subtraction of WS_RESERVE in stream_file from wrapping below zero.
    return WsRamBufSz < sizeof(tMSG) ? ERR_SDL_WORK_SPACE : 0;
}

int16_t EXEC_LOADED_PGM(const primitive* prmtv) {
    // With true, a status item that comes as a bare flag counts as done; the CRC check passes
    // false and refuses it.
    return step_command(IND_EXEC_LOADED_PGM, nullptr, 0, prmtv->timeout, true);
}
