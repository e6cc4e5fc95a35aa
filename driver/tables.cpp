// CARDUP: the procedure tables. The procedure is data; what a group does,
// in which order and with which reply time-outs, is read from here.
#include "driver/cardup.h"

// Columns: fn_code, sw_typ, file_typ, id, timeout (ticks of ~54.9 ms).

// Group 1: full download, operation code in hex-record form.
const primitive G1Prmtv[11] = {
    {0, 2, 1, 0, 0},       // VERIFY_FILE        SDL program
    {0, 0, 2, 0, 0},       // VERIFY_FILE        operation code, records
    {1, 2, 1, 0, 90},      // TRIGGER_SDL        4.9 s per attempt
    {2, 2, 1, 0, 363},     // DNLOAD_BIN_FILE    19.9 s
    {3, 2, 0, 0, 1090},    // CALC_PGM_CRC       59.9 s
    {4, 0, 0, 0, 181},     // QRY_WS_RAM_BUF_SZ  9.9 s
    {5, 0, 0, 0, 181},     // EXEC_LOADED_PGM
    {8, 0, 2, 1, 363},     // DNLOAD_H2B_FILE
    {3, 0, 0, 1, 1090},    // CALC_PGM_CRC       operation code
    {10, 0, 0, 0, 181},    // REBOOT_NAC
    {FN_END_OF_TABLE, 0, 0, 0, 0},
};

// Group 2: full download, operation code in block form; the card answers
// a trigger within 9 ticks.
const primitive G2Prmtv[11] = {
    {0, 2, 1, 0, 0},
    {0, 0, 1, 0, 0},
    {1, 2, 1, 0, 9},
    {2, 2, 1, 0, 363},
    {3, 2, 0, 0, 1090},
    {4, 0, 0, 0, 181},
    {5, 0, 0, 0, 181},
    {9, 0, 1, 1, 363},     // DNLOAD_NAB_FILE
    {3, 0, 0, 1, 1090},
    {10, 0, 0, 0, 181},
    {FN_END_OF_TABLE, 0, 0, 0, 0},
};

// Group 3: the SDL program alone, CRC-checked and started.
const primitive G3Prmtv[6] = {
    {0, 2, 1, 0, 0},
    {1, 2, 1, 0, 90},
    {2, 2, 1, 0, 363},
    {3, 2, 0, 0, 1090},
    {5, 0, 0, 0, 181},
    {FN_END_OF_TABLE, 0, 0, 0, 0},
};

// Group 4: the SDL program alone, started without the CRC check.
const primitive G4Prmtv[5] = {
    {0, 2, 1, 0, 0},
    {1, 2, 1, 0, 90},
    {2, 2, 1, 0, 363},
    {5, 0, 0, 0, 181},
    {FN_END_OF_TABLE, 0, 0, 0, 0},
};

// Flash erase 59.9 s, flash programming 239.6 s; groups 3 and 4 do no flash work.
const device G1Device = {1090, 4363};
const device G2Device = {1090, 4363};
const device G3Device = {0, 0};
const device G4Device = {0, 0};

// Entry 0 is never used: a group is 1 to 4.
const group_func GROUPFN[5] = {
    {nullptr, nullptr},
    {G1Prmtv, &G1Device},
    {G2Prmtv, &G2Device},
    {G3Prmtv, &G3Device},
    {G4Prmtv, &G4Device},
};

// Indexed by fn_code; 11 ends the table. 6 and 7 are called by the
// operation-code downloads, never by a row.
const step_fn sdl_fn[SDL_FN_COUNT] = {
    VERIFY_FILE,         // 0
    TRIGGER_SDL,         // 1
    DNLOAD_BIN_FILE,     // 2
    CALC_PGM_CRC,        // 3
    QRY_WS_RAM_BUF_SZ,   // 4
    EXEC_LOADED_PGM,     // 5
    ERASE_FLASH_ROM,     // 6
    BURN_FLASH_ROM,      // 7
    DNLOAD_H2B_FILE,     // 8
    DNLOAD_NAB_FILE,     // 9
    REBOOT_NAC,          // 10
    nullptr,             // 11 end of table
};
