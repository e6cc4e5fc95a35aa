// PCOMAPI: the request/response exchange that the procedure steps use.
//
// A request is built in a tMSG (ctl and info), sent framed by SND_RCV_MSG up
// to three times, and the answer is copied over it. The information of
// requests and answers is a list of items: indicator word (bits 13-0; bit 15
// marks a flag item, which has no length byte), length byte, data.
// The trigger sequence goes out without a frame.
#pragma once

#include "common/types.h"
#include "protocol/pcmsg.h"

// Control codes.
constexpr WORD CTL_QUERY = 0;
constexpr WORD CTL_CMD = 3;
constexpr WORD CTL_DATA = 14;

// Indicators.
constexpr WORD IND_STATUS = 70;
constexpr WORD IND_HW_REV = 132;
constexpr WORD IND_REBOOT = 176;
constexpr WORD IND_LOADER_SW_VER = 503;
constexpr WORD IND_TOTAL_RAM_BUF_SZ = 504;
constexpr WORD IND_CARD_ID = 505;
constexpr WORD IND_WS_RAM_BUF_SZ = 506;
constexpr WORD IND_TRIGGER_SDL = 507;
constexpr WORD IND_CALC_PGM_CRC = 508;
constexpr WORD IND_BURN_FLASH_ROM = 509;
constexpr WORD IND_ERASE_FLASH_ROM = 510;
constexpr WORD IND_EXEC_LOADED_PGM = 511;

constexpr WORD IND_FLAG_BIT = 0x8000;
constexpr WORD IND_MASK = 0x3FFF;

// "WAKE-LOADER" and a zero byte; on the wire it is followed by 0x0D.
constexpr int TRIGGER_LEN = 12;
extern const BYTE TRIGGER_SEQ[TRIGGER_LEN];
constexpr BYTE TRIGGER_END = 0x0D;

constexpr TYP_ATIMETICKS SEND_TIMEOUT = 363;
constexpr int SND_RCV_ATTEMPTS = 3;

// The form of an answer: its control code (bits 12-0) and an item it
// carries, in data or flag form.
struct answer_form {
    WORD ctl;
    WORD ind;
};

// The answer to a data block.
constexpr answer_form DATA_ANSWER = {CTL_DATA, IND_STATUS};

// Sends the request (unframed when it begins with TRIGGER_SEQ) and receives
// the answer into `buf`, *len in and out. Up to three attempts, each with
// the 363-tick send time-out and `timeout` for the answer; output a failed
// attempt left queued is discarded. Input waiting when a new request goes
// out is discarded (not when the last call's unanswered request is sent
// again); after an answer to a request that went out n times, the up to
// n - 1 answers to its other copies are received and dropped, each waited
// for twice the longest answer delay seen in the run on a prompt request
// (at least 16 ticks, at most `timeout` and that delay again; before any
// is seen, 16 ticks for the trigger and for a framed request the time its
// first copy took to be answered). While such answers may still come (and
// at the start of a run, for two answers an earlier run may have left), an
// answer that is not of `form` but could be the earlier request's is
// dropped and the attempt's wait goes on; with `form` null every answer is
// taken. Returns 0, ERR_COM_BAD_BUFFER, or the error of the last attempt.
[[nodiscard]] int16_t snd_rcv_answer(BYTE com_port, void* buf, WORD* len, TYP_ATIMETICKS timeout,
                                     const answer_form* form);

// snd_rcv_answer with no form: every answer is taken.
[[nodiscard]] int16_t SND_RCV_MSG(BYTE com_port, void* buf, WORD* len, TYP_ATIMETICKS timeout);

// Test seam: no unanswered request from an earlier call, no answer delay
// seen, and the start of a run's window for answers an earlier run left.
void snd_rcv_reset(void);

// The code of a card's status value: 0 to 0x7FFF as it came; 0x8000 and
// above (which as a signed 16-bit code would read as one of the program's
// own) ERR_NAC_STATUS_HIGH, the value kept for card_status_high.
int16_t card_status_code(DWORD status);

// The last status of 0x8000 and above that card_status_code took, or 0.
DWORD card_status_high(void);

// Test seam: no status kept.
void card_status_reset(void);

// Writes an item at `buf`. Returns the bytes written: 2, 3 or 3 + info_len.
WORD DAT2MSG(BYTE* buf, WORD ind, BYTE info_len, const void* info);

// Finds item `ind` in the `len` information bytes at `info` and copies its
// data to `buf` (at most `bufsz` bytes). Returns -1 absent or unusable (an
// item running past the end counts as absent), 0 a flag item, n > 0 the
// count copied.
[[nodiscard]] int16_t MSG2DAT(void* buf, WORD ind, BYTE bufsz, WORD len, const BYTE* info);

// Sends the `n` raw bytes of `msg.info` under CTL_DATA (the flasher shows
// the wait). Returns 0, the card's status, ERR_SDL_UNKNOWN_INFO, a link
// error, or ERR_COM_BAD_BUFFER for `n` outside 0 to 512.
[[nodiscard]] int16_t SND_RCV_DAT(tMSG msg, int16_t n, TYP_ATIMETICKS timeout);
