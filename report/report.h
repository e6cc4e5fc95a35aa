// REPORT: what the host adds at the end of a run, for machines and for
// people. For machines, the result record of --result=FILE: one JSON object
// per run, appended to the file as one line in one write, built from what
// the run already holds (run settings, the card's trigger answer, the
// firmware files seen, the line's counts). For people, short diagnostic
// lines on standard error that say what and where; standard output is
// never touched here.
//
// The record is formatted into a fixed buffer with room for the longest
// paths the host allows; nothing is allocated.
#pragma once

#include "common/types.h"

struct PlatOutAvoid;

// How a run ended, for the record's "class".
enum report_class : BYTE {
    REPORT_SUCCESS,
    REPORT_COMMAND_LINE,
    REPORT_FILE,
    REPORT_CARD,
    REPORT_LINK,
    REPORT_BREAK,
};

// Notes the start of the run (wall clock and monotonic clock); called first.
void report_begin(void);

// Notes that the break key ends the run (PC_ABORT's way out).
void report_break(void);

// The class of a run that ended with `err` (a code of PCERMSG, 0 success);
// REPORT_BREAK once report_break was called.
report_class report_class_of(int16_t err);

// Formats the record of a run that ended with `err` and exit status
// `status` into `buf`; `command_line` when `err` is a command-line result
// code (the run settings are then not given). Returns the length, the line
// break included, or 0 when it does not fit (nothing usable in `buf`).
size_t report_format(char* buf, size_t cap, int16_t err, int status, bool command_line);

// Opens result_file (when --result was given) for appending, by the rule of
// the run's output files (plat_out_open; a FIFO that someone reads is
// taken), never one of the run's firmware files. Called at the start, before
// the port is opened: no card is flashed without its record. A file that
// cannot be opened is said on standard error. Returns 0 (also without
// --result or when open already), or -1.
[[nodiscard]] int report_open(void);

// The handle of the open result file (for PlatOutAvoid), or -1.
int report_result_handle(void);

// Appends the record to result_file when --result was given (opening it
// first when report_open was not called: a command-line error) and closes
// it; with --progress the record then goes out as the end event and the
// events' file is closed. Returns 0 when the record was written or none was
// asked for; -1 when it was not, which is said on standard error.
[[nodiscard]] int report_write(int16_t err, int status, bool command_line);

// Opens the file of --progress (never a file of `avoid`) and writes the
// start event: the record's identity, the port and rate, the tags.
void report_progress_begin(const PlatOutAvoid* avoid);

// The diagnostics at the end of a run that ended with `err`: the file that
// failed and which check, the card that is not in the files' card list, an
// operation code that this version does not download, or the retries that
// a successful run needed.
void report_diagnose(int16_t err);

// Why the command line was refused, where the message alone does not say
// (a rate refused for a T1 card).
void report_command_line(int16_t code);

// Test seam: back to program start.
void report_reset(void);
