// The operation code's way into the card's flash: the file streamed in data
// messages that fit the card's work space, one erase before the first
// programming, one programming each time the work space is full and one at
// the end. The record form and the block form are the same transfer; they
// differ only in how a block is read and in the end-of-file record that
// closes a full work space of records.
#include "steps/cardupfn.h"

#include "errors/pcermsg.h"
#include "files/pcfile.h"
#include "platform/platform.h"
#include "protocol/pcomapi.h"
#include "ui/pcui.h"

namespace {

struct transfer_form {
    // The next block into `buf` (MSG_INFO_MAX bytes): the count, 0 at the
    // end of the file, or an error code.
    int16_t (*read_block)(int h, BYTE* buf);
    bool eof_record_when_full;
};

int16_t read_records(int h, BYTE* buf) {
    return RD_INTELHEX_BIN_FILE(h, buf, MSG_INFO_MAX);
}

int16_t read_plain(int h, BYTE* buf) {
    int16_t n = rd_bin_file(h, buf, MSG_INFO_MAX);
    return n < 0 ? ERR_IO_READ : n;
}

constexpr transfer_form RECORD_FORM = {read_records, true};
constexpr transfer_form BLOCK_FORM = {read_plain, false};

const char* const LABEL = "Downloading Operation Program";
// Room kept in the work space for the end-of-file record.
constexpr DWORD WS_RESERVE = 4;

int16_t send_eof_record(const primitive* prmtv) {
    tMSG eof_msg;
    const BYTE eof[4] = {0x00, 0x00, 0x00, 0x01};
    for (int i = 0; i < 4; ++i) eof_msg.info[i] = eof[i];
    return SND_RCV_DAT(eof_msg, 4, prmtv->timeout);
}

// Has the collected part programmed, with the one erase ahead of the first
// programming.
int16_t program_collected(const primitive* prmtv, BYTE* erase_flash) {
    if (*erase_flash == 0) {
        int16_t er = ERASE_FLASH_ROM(prmtv);
        if (er != 0) return er;
        *erase_flash = 1;
    }
    return BURN_FLASH_ROM(prmtv);
}

// The file is open and the card accepted; returns 0 or the first failure.
int16_t stream_file(const primitive* prmtv, const transfer_form& form, int h, DWORD bin_cnt) {
    BYTE erase_flash = 0;
    int16_t percent = 0;
    int16_t tmp = 0;
    DWORD ram_bcnt = 0;
    DWORD run_bcnt = 0;
    const DWORD ws_ram_buf_sz = WsRamBufSz - WS_RESERVE;
    tMSG msg;
    int16_t er = 0;

    step_progress_line(LABEL, percent);
    opcode_percent_shown(percent);
    int16_t n = form.read_block(h, msg.info);
    while (n > 0) {
        ram_bcnt += (DWORD)n;
        if (ram_bcnt > ws_ram_buf_sz) {
            if (form.eof_record_when_full && (er = send_eof_record(prmtv)) != 0) return er;
            if ((er = program_collected(prmtv, &erase_flash)) != 0) return er;
            ram_bcnt = (DWORD)n;
            step_progress_line(LABEL, percent);
        }
        if ((er = SND_RCV_DAT(msg, n, prmtv->timeout)) != 0) return er;
        run_bcnt += (DWORD)n;
        tmp = percent_of(run_bcnt, bin_cnt);
        if (run_bcnt < bin_cnt) PUT_PERCENT(&percent, tmp);
        opcode_percent_shown(percent);
        n = form.read_block(h, msg.info);
    }
    if (n < 0) return n;
    PUT_PERCENT(&percent, tmp);
    opcode_percent_shown(percent);

    // Decided by whether an erase went out, so that a file longer than its
    // header says never gets a second erase over what is programmed.
    if (erase_flash == 0) return program_collected(prmtv, &erase_flash);
    if (ram_bcnt > 0) return BURN_FLASH_ROM(prmtv);
    return 0;
}

int16_t download_opcode(const primitive* prmtv, const transfer_form& form) {
    DWORD bin_cnt = 0;
    BYTE group = 0;
    int h = OPEN_FILE(prmtv->sw_typ, prmtv->file_typ, &bin_cnt, &group);
    if (h <= 0) return (int16_t)h;
    if (CONFIRM_DNLOAD(CardId) == 0) {
        int16_t er_close = CLOSE_FILE(h);
        return er_close != 0 ? er_close : ERR_SDL_WRONG_CARD;
    }
    int16_t er = stream_file(prmtv, form, h, bin_cnt);
    int16_t er_close = CLOSE_FILE(h);
    // After a failed request or read the close's own result is not reported.
    return er != 0 ? er : er_close;
}

}  // namespace

int16_t DNLOAD_H2B_FILE(const primitive* prmtv) {
    return download_opcode(prmtv, RECORD_FORM);
}

int16_t DNLOAD_NAB_FILE(const primitive* prmtv) {
    return download_opcode(prmtv, BLOCK_FORM);
}
