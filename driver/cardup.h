// CARDUP: the program driver and the procedure tables.
//
// MAIN prints the banner, reads the command line, prepares the machine
// (break handler, timer hook, serial port), runs the current group's
// procedure table row by row through sdl_fn, and ends through PC_EXIT with
// the verdict line and the exit status (the low 8 bits of the error code).
// The procedure is data: the tables below are constant.
#pragma once

#include "common/types.h"
#include "steps/cardupfn.h"

extern const primitive G1Prmtv[11];
extern const primitive G2Prmtv[11];
extern const primitive G3Prmtv[6];
extern const primitive G4Prmtv[5];
extern const device G1Device, G2Device, G3Device, G4Device;
// The original's table of the groups; the steps reach it through their
// own pointer to it, group_tables (cardupfn_init).
extern const group_func GROUPFN[5];
extern const step_fn sdl_fn[SDL_FN_COUNT];

// The whole program; never returns after start-up (ends through PC_EXIT).
// Returns only after a command-line error or --help/--version, with the
// status that main should exit with.
int MAIN(int argc, char** argv);

// Test seam: MAIN with other tables. The steps are handed `groupfn` too.
int cardup_run(int argc, char** argv, const group_func* groupfn, const step_fn* fns);

// Installs the break handler and break checking, opens the --trace file if
// one was given, hooks the timer, opens the port (the result is not looked at).
void PC_INIT(void);

// Unhooks the timer, closes the port, prints the verdict, exits with
// exit_status(err): the low 8 bits, never 0 when err is not.
[[noreturn]] void PC_EXIT(int16_t err);

// The break handler: "*** Program Aborted ***\n", closes an open firmware
// file, then PC_EXIT(-1).
int PC_ABORT(void);
