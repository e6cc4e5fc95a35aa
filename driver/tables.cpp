// CARDUP: the procedure tables. The procedure is data; what a group does,
// in which order and with which reply time-outs, is read from here. The
// checks at the end hold the tables to what the driver's loop relies on.
#include "driver/cardup.h"

#include "files/pcfile.h"
#include "ui/pcui.h"

namespace {

// Rows that open no file carry 0 as software and file type.
constexpr BYTE no_file = 0;

// The id of the CRC, erase and program requests: 0 for the SDL program,
// 1 for the operation code (0 too on rows that send none).
constexpr BYTE id_sdl = 0;
constexpr BYTE id_opcode = 1;

// Reply time-outs in ticks of about 54.9 ms (18.2065 a second).
constexpr TYP_ATIMETICKS no_reply = 0;           // the row exchanges nothing
constexpr TYP_ATIMETICKS trigger_wait = 90;      // 4.9 s per trigger attempt
constexpr TYP_ATIMETICKS trigger_wait_g2 = 9;    // 0.5 s: group 2's cards answer at once
constexpr TYP_ATIMETICKS data_wait = 363;        // 19.9 s per data message
constexpr TYP_ATIMETICKS command_wait = 181;     // 9.9 s
constexpr TYP_ATIMETICKS crc_wait = 1090;        // 59.9 s
constexpr TYP_ATIMETICKS erase_wait = 1090;      // 59.9 s
constexpr TYP_ATIMETICKS burn_wait = 4363;       // 239.6 s

}  // namespace

// Group 1: full download, operation code in hex-record form.
constexpr primitive G1Prmtv[11] = {
    // fn_code               sw_typ   file_typ          id         timeout
    {fn_verify_file,         SW_SDL,  FILE_TYP_IMAGE,   id_sdl,    no_reply},
    {fn_verify_file,         SW_NAC,  FILE_TYP_RECORDS, id_sdl,    no_reply},
    {fn_trigger_sdl,         SW_SDL,  FILE_TYP_IMAGE,   id_sdl,    trigger_wait},
    {fn_dnload_bin_file,     SW_SDL,  FILE_TYP_IMAGE,   id_sdl,    data_wait},
    {fn_calc_pgm_crc,        SW_SDL,  no_file,          id_sdl,    crc_wait},
    {fn_qry_ws_ram_buf_sz,   no_file, no_file,          id_sdl,    command_wait},
    {fn_exec_loaded_pgm,     no_file, no_file,          id_sdl,    command_wait},
    {fn_dnload_h2b_file,     SW_NAC,  FILE_TYP_RECORDS, id_opcode, data_wait},
    {fn_calc_pgm_crc,        SW_NAC,  no_file,          id_opcode, crc_wait},
    {fn_reboot_nac,          no_file, no_file,          id_sdl,    command_wait},
    {fn_end_of_table,        no_file, no_file,          id_sdl,    no_reply},
};

// Group 2: full download, operation code in block form; a shorter wait
// for each trigger attempt.
constexpr primitive G2Prmtv[11] = {
    // fn_code               sw_typ   file_typ          id         timeout
    {fn_verify_file,         SW_SDL,  FILE_TYP_IMAGE,   id_sdl,    no_reply},
    {fn_verify_file,         SW_NAC,  FILE_TYP_IMAGE,   id_sdl,    no_reply},
    {fn_trigger_sdl,         SW_SDL,  FILE_TYP_IMAGE,   id_sdl,    trigger_wait_g2},
    {fn_dnload_bin_file,     SW_SDL,  FILE_TYP_IMAGE,   id_sdl,    data_wait},
    {fn_calc_pgm_crc,        SW_SDL,  no_file,          id_sdl,    crc_wait},
    {fn_qry_ws_ram_buf_sz,   no_file, no_file,          id_sdl,    command_wait},
    {fn_exec_loaded_pgm,     no_file, no_file,          id_sdl,    command_wait},
    {fn_dnload_nab_file,     SW_NAC,  FILE_TYP_IMAGE,   id_opcode, data_wait},
    {fn_calc_pgm_crc,        SW_NAC,  no_file,          id_opcode, crc_wait},
    {fn_reboot_nac,          no_file, no_file,          id_sdl,    command_wait},
    {fn_end_of_table,        no_file, no_file,          id_sdl,    no_reply},
};

// Group 3: the SDL program alone, CRC-checked and started.
constexpr primitive G3Prmtv[6] = {
    // fn_code               sw_typ   file_typ          id         timeout
    {fn_verify_file,         SW_SDL,  FILE_TYP_IMAGE,   id_sdl,    no_reply},
    {fn_trigger_sdl,         SW_SDL,  FILE_TYP_IMAGE,   id_sdl,    trigger_wait},
    {fn_dnload_bin_file,     SW_SDL,  FILE_TYP_IMAGE,   id_sdl,    data_wait},
    {fn_calc_pgm_crc,        SW_SDL,  no_file,          id_sdl,    crc_wait},
    {fn_exec_loaded_pgm,     no_file, no_file,          id_sdl,    command_wait},
    {fn_end_of_table,        no_file, no_file,          id_sdl,    no_reply},
};

// Group 4: the SDL program alone, started without the CRC check.
constexpr primitive G4Prmtv[5] = {
    // fn_code               sw_typ   file_typ          id         timeout
    {fn_verify_file,         SW_SDL,  FILE_TYP_IMAGE,   id_sdl,    no_reply},
    {fn_trigger_sdl,         SW_SDL,  FILE_TYP_IMAGE,   id_sdl,    trigger_wait},
    {fn_dnload_bin_file,     SW_SDL,  FILE_TYP_IMAGE,   id_sdl,    data_wait},
    {fn_exec_loaded_pgm,     no_file, no_file,          id_sdl,    command_wait},
    {fn_end_of_table,        no_file, no_file,          id_sdl,    no_reply},
};

// Flash timing; groups 3 and 4 do no flash work.
//                            erase_rom_timeout  burn_rom_timeout
constexpr device G1Device = {erase_wait,        burn_wait};
constexpr device G2Device = {erase_wait,        burn_wait};
constexpr device G3Device = {no_reply,          no_reply};
constexpr device G4Device = {no_reply,          no_reply};

// Entry 0 is never used: a group is 1 to 4.
constexpr group_func GROUPFN[5] = {
    {nullptr, nullptr},
    {G1Prmtv, &G1Device},
    {G2Prmtv, &G2Device},
    {G3Prmtv, &G3Device},
    {G4Prmtv, &G4Device},
};

// Indexed by fn_code.
constexpr step_fn sdl_fn[SDL_FN_COUNT] = {
    VERIFY_FILE,         // fn_verify_file
    TRIGGER_SDL,         // fn_trigger_sdl
    DNLOAD_BIN_FILE,     // fn_dnload_bin_file
    CALC_PGM_CRC,        // fn_calc_pgm_crc
    QRY_WS_RAM_BUF_SZ,   // fn_qry_ws_ram_buf_sz
    EXEC_LOADED_PGM,     // fn_exec_loaded_pgm
    ERASE_FLASH_ROM,     // fn_erase_flash_rom
    BURN_FLASH_ROM,      // fn_burn_flash_rom
    DNLOAD_H2B_FILE,     // fn_dnload_h2b_file
    DNLOAD_NAB_FILE,     // fn_dnload_nab_file
    REBOOT_NAC,          // fn_reboot_nac
    nullptr,             // fn_end_of_table
};

// ---- What the driver relies on, checked when the program is built ----------

namespace {

constexpr bool same_row(const primitive& a, const primitive& b) {
    return a.fn_code == b.fn_code && a.sw_typ == b.sw_typ && a.file_typ == b.file_typ &&
           a.id == b.id && a.timeout == b.timeout;
}

// The driver changes tables after row 0 and goes on at row 1 of the new
// group, so row 0 must be the same in every table: the SDL file's check,
// whose header names the group.
constexpr primitive row0 = G1Prmtv[0];
static_assert(row0.fn_code == fn_verify_file && row0.sw_typ == SW_SDL,
              "row 0 verifies the SDL program file");
static_assert(same_row(G2Prmtv[0], row0) && same_row(G3Prmtv[0], row0) && same_row(G4Prmtv[0], row0),
              "row 0 is the same in all four tables");

// Only the end code stops the loop, and every table ends with it.
template <size_t N>
constexpr bool ends_once(const primitive (&t)[N]) {
    for (size_t i = 0; i + 1 < N; i++)
        if (t[i].fn_code >= fn_end_of_table) return false;
    return t[N - 1].fn_code == fn_end_of_table;
}
static_assert(ends_once(G1Prmtv) && ends_once(G2Prmtv) && ends_once(G3Prmtv) && ends_once(G4Prmtv),
              "each table ends with the end code, and only there");

static_assert(sdl_fn[fn_verify_file] == VERIFY_FILE &&
                  sdl_fn[fn_trigger_sdl] == TRIGGER_SDL &&
                  sdl_fn[fn_dnload_bin_file] == DNLOAD_BIN_FILE &&
                  sdl_fn[fn_calc_pgm_crc] == CALC_PGM_CRC &&
                  sdl_fn[fn_qry_ws_ram_buf_sz] == QRY_WS_RAM_BUF_SZ &&
                  sdl_fn[fn_exec_loaded_pgm] == EXEC_LOADED_PGM &&
                  sdl_fn[fn_erase_flash_rom] == ERASE_FLASH_ROM &&
                  sdl_fn[fn_burn_flash_rom] == BURN_FLASH_ROM &&
                  sdl_fn[fn_dnload_h2b_file] == DNLOAD_H2B_FILE &&
                  sdl_fn[fn_dnload_nab_file] == DNLOAD_NAB_FILE &&
                  sdl_fn[fn_reboot_nac] == REBOOT_NAC &&
                  sdl_fn[fn_end_of_table] == nullptr,
              "sdl_fn holds each step at its code");

static_assert(GROUPFN[1].primitive == G1Prmtv && GROUPFN[2].primitive == G2Prmtv &&
                  GROUPFN[3].primitive == G3Prmtv && GROUPFN[4].primitive == G4Prmtv,
              "GROUPFN holds each group's table at its number");

}  // namespace
