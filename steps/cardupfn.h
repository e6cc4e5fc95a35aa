// CARDUPFN: the procedure steps, and the records of the procedure tables.
//
// A step takes a pointer to its row (read only) and returns 0 or an error
// code (PCERMSG). The driver owns the tables (CARDUP); it hands their group
// table to the steps with cardupfn_init so that VERIFY_FILE can set
// DevicePtr without reaching up into the driver.
//
// Row 0 of every table must be VERIFY_FILE of the SDL program file, the
// same row in all four (driver/tables.cpp checks it when it is built): its
// header fixes GROUPID, which picks the table of row 1 on, and DevicePtr,
// which the flash steps read.
#pragma once

#include "common/types.h"
#include "protocol/pcmsg.h"

// One row of a procedure table.
struct primitive {
    BYTE fn_code;             // index into sdl_fn; 11 ends the table
    BYTE sw_typ;              // 0 NAC, 1 NIC, 2 SDL; 0 on rows that open no file
    BYTE file_typ;            // 1 image, 2 records; 0 on rows that open no file
    BYTE id;                  // carried by the CRC, erase and program requests
    TYP_ATIMETICKS timeout;   // reply time-out in ticks
};

// The flash timing of a group.
struct device {
    TYP_ATIMETICKS erase_rom_timeout;
    TYP_ATIMETICKS burn_rom_timeout;
};

// One entry of GROUPFN.
typedef struct group_func {
    // The elaborated forms keep the member names of the records.
    const struct primitive* primitive;
    const struct device* device;
} group_func;

typedef int16_t (*step_fn)(const struct primitive* prmtv);

// The values of fn_code: the index of each step in sdl_fn.
enum step_code : BYTE {
    fn_verify_file = 0,
    fn_trigger_sdl = 1,
    fn_dnload_bin_file = 2,
    fn_calc_pgm_crc = 3,
    fn_qry_ws_ram_buf_sz = 4,
    fn_exec_loaded_pgm = 5,
    fn_erase_flash_rom = 6,     // called by the operation-code downloads, never by a row
    fn_burn_flash_rom = 7,      // likewise
    fn_dnload_h2b_file = 8,
    fn_dnload_nab_file = 9,
    fn_reboot_nac = 10,
    fn_end_of_table = 11,       // ends the table: no step
};
constexpr int SDL_FN_COUNT = 12;

// Module statics shared by the steps.
extern const struct device* DevicePtr;   // device record of the current group; null
                                         // until VERIFY_FILE's first file opens
extern BYTE CardId;               // identifier the card reported
extern DWORD WsRamBufSz;          // card work space in bytes

// The card's answer to the trigger, kept for the result record.
struct card_answer {
    bool got;                 // a complete answer came (the fields below hold it)
    BYTE card_id;
    DWORD ram_units;          // total RAM in 128-byte units
    BYTE loader_sw_ver[3];    // major, minor, revision
    BYTE hardware_rev[2];     // as on the wire, low byte first
};
extern card_answer card_answer_seen;

// Where the run is, for the result record and the progress events: the
// phase of the step running (or run last), in a technician's words.
enum run_phase : BYTE {
    PHASE_ARGS,       // the command line
    PHASE_FILES,      // checking the firmware files
    PHASE_TRIGGER,    // waking the card's resident loader
    PHASE_LOADER,     // sending the loader (SDL program) and its CRC check
    PHASE_START,      // the work-space query and starting the loaded program
    PHASE_ERASE,      // erasing the flash
    PHASE_PROGRAM,    // sending and programming the operation code
    PHASE_CRC,        // the card's CRC check of the operation code
    PHASE_REBOOT,     // rebooting the card
    PHASE_COUNT,
};
// "args", "files", ... for a phase; "" for another value.
const char* phase_name(run_phase phase);

struct run_where {
    run_phase phase;     // of the step running, or run last
    int16_t percent;     // the operation code's last figure shown (0 to 100), -1 before
    bool flash_erased;   // the card answered the erase: it holds no working code now
    bool forced;         // -ignoreCardID served a card that no list names
};
// The run's, kept behind this call; cardupfn_init puts it back to program
// start (phase "args", no figure).
run_where& step_where(void);

// The phase of table row `row`, called by the driver before each row runs;
// the erase and the programming set theirs. A change is a progress event.
void step_phase_row(const primitive* row);
void step_phase_set(run_phase phase);

// The operation code's progress line shows `percent`: kept for the record
// (at most 100) and, when it changed, a progress event.
void opcode_percent_shown(int16_t percent);

// This module's pointer to the driver's GROUPFN, as cardupfn_init handed it
// over (null before); GROUPFN itself is the original's table (CARDUP).
extern const group_func* group_tables;

// Puts VERIFY_FILE back to program start: the next file that opens fixes
// the group (called by cardupfn_init).
void verify_file_reset(void);

// Hands the steps the group table (GROUPFN) and resets their state to
// program start (first verification pending, DevicePtr null).
void cardupfn_init(const group_func* groupfn);

// 1 when `id` is a non-zero entry of CARDLIST, or (with a warning line)
// when FORCEDNLOAD is set; 0 otherwise. The zeros that pad the list match
// no card.
[[nodiscard]] int16_t CONFIRM_DNLOAD(BYTE id);

[[nodiscard]] int16_t VERIFY_FILE(const primitive* prmtv);      // 0
[[nodiscard]] int16_t TRIGGER_SDL(const primitive* prmtv);      // 1: the step; repeats SDL_TRIGGER until time runs out
[[nodiscard]] int16_t SDL_TRIGGER(const primitive* prmtv);      //   not a step: one attempt, called by TRIGGER_SDL
[[nodiscard]] int16_t DNLOAD_BIN_FILE(const primitive* prmtv);  // 2
[[nodiscard]] int16_t CALC_PGM_CRC(const primitive* prmtv);     // 3
[[nodiscard]] int16_t QRY_WS_RAM_BUF_SZ(const primitive* prmtv);  // 4
[[nodiscard]] int16_t EXEC_LOADED_PGM(const primitive* prmtv);    // 5
// Erase and program: ERR_SDL_NO_DEVICE, with nothing sent, while DevicePtr is null.
[[nodiscard]] int16_t ERASE_FLASH_ROM(const primitive* prmtv);  // 6
[[nodiscard]] int16_t BURN_FLASH_ROM(const primitive* prmtv);   // 7
[[nodiscard]] int16_t DNLOAD_H2B_FILE(const primitive* prmtv);  // 8
[[nodiscard]] int16_t DNLOAD_NAB_FILE(const primitive* prmtv);  // 9
[[nodiscard]] int16_t REBOOT_NAC(const primitive* prmtv);       // 10

// ---- Helpers shared by the steps of this module ------------------------------

// One framed request of one item (`value_len` bytes at `value`, none when
// 0) under control code `ctl`, through snd_rcv_answer on COMPORT with the
// request's answer form (step_answer_form). The answer is left in *msg with
// its information length in *info_len. Returns 0, the exchange error, or
// ERR_SDL_UNKNOWN_INFO when the answer's control code is not `ctl`.
[[nodiscard]] int16_t step_request(tMSG* msg, WORD* info_len, WORD ctl, WORD ind, const BYTE* value, BYTE value_len,
                                   TYP_ATIMETICKS timeout);

// The answer form of the framed request `ind` under `ctl` (the steps'
// table), or null for a request not in it.
struct answer_form;
const answer_form* step_answer_form(WORD ctl, WORD ind);

// A CTL_CMD request answered with a status item of 1 or 2 bytes. Returns
// the card's status (0 done), an exchange error, or ERR_SDL_UNKNOWN_INFO
// when the status is missing or unusable; a status in flag form counts as 0
// only when `flag_is_done`.
[[nodiscard]] int16_t step_command(WORD ind, const BYTE* value, BYTE value_len, TYP_ATIMETICKS timeout,
                                   bool flag_is_done);

// The little-endian value of the first `n` (at most 4) bytes at `p`.
DWORD step_le_value(const BYTE* p, int n);

// Opens a progress line: "\n<label>: <percent> %".
void step_progress_line(const char* label, int16_t percent);
