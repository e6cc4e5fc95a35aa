// PCERMSG: the error code space of the system and the printing of codes.
//
// Every operation returns a signed 16-bit code; 0 is success. Positive codes
// are card statuses passed up unchanged; -1 to -10 system file errors (the
// message comes from the file layer's error number); -11 to -21 firmware file
// checks; -22 to -50 download logic; -51 to -70 communication. The command
// line's result codes are a space of their own and never reach ERMSG.
// All message texts are kept in one table in pcermsg.cpp.
#pragma once

#include "common/types.h"

// ---- Card status codes --------------------------------------------------------
constexpr int16_t ERR_NAC_CONTROL_BYTE = 5;
constexpr int16_t ERR_NAC_INDICATOR = 19;
constexpr int16_t ERR_NAC_FLASH_ID = 60;
constexpr int16_t ERR_NAC_ERASE = 62;
constexpr int16_t ERR_NAC_ERASE_SEQUENCE = 63;
constexpr int16_t ERR_NAC_ERASE_CODE = 64;
constexpr int16_t ERR_NAC_WS_OVERFLOW = 65;
constexpr int16_t ERR_NAC_BAD_ADDRESS = 66;
constexpr int16_t ERR_NAC_VPP_LOW = 67;
constexpr int16_t ERR_NAC_PROGRAM = 68;
constexpr int16_t ERR_NAC_PROGRAM_CODE = 69;
constexpr int16_t ERR_NAC_INTEL_RECORD = 70;
constexpr int16_t ERR_NAC_ROM_CRC = 71;
constexpr int16_t ERR_NAC_NEED_EXEC = 72;
constexpr int16_t ERR_NAC_RAM_CRC = 73;
constexpr int16_t ERR_NAC_DEVICE_ID = 74;
// A card status of 0x8000 and above: read as a signed code it would be one
// of the program's own (0xFFFF as -1, "File I/O Error"). It stands in the
// card's range instead, as an unknown card status whose low 8 bits are 0:
// "Unknow Error Returned from NAC", exit status EXIT_LOW_BYTE_ZERO, class
// card. The card's own value is kept for the record and standard error
// (card_status_high, protocol/pcomapi.h).
constexpr int16_t ERR_NAC_STATUS_HIGH = 0x7F00;

// ---- System file errors -------------------------------------------------------
constexpr int16_t ERR_IO_OPEN = -1;
constexpr int16_t ERR_IO_CLOSE = -2;
constexpr int16_t ERR_IO_READ = -3;
constexpr int16_t ERR_IO_SEEK = -4;
// A firmware file that is not the one checked earlier in the run (the
// message is the error number's, "File I/O Error").
constexpr int16_t ERR_IO_CHANGED = -5;

// ---- Firmware file checks -----------------------------------------------------
constexpr int16_t ERR_FILE_INVALID_TYPE = -11;
constexpr int16_t ERR_FILE_WRONG_CARD = -12;
constexpr int16_t ERR_FILE_WRONG_VERSION = -13;
constexpr int16_t ERR_FILE_WRONG_SW_TYPE = -14;
constexpr int16_t ERR_FILE_WRONG_FILE_TYPE = -15;
constexpr int16_t ERR_FILE_CRC = -16;
constexpr int16_t ERR_FILE_PREFIX = -17;
constexpr int16_t ERR_FILE_NEED_NA_ARGS = -18;
constexpr int16_t ERR_FILE_GROUP_ID = -19;
constexpr int16_t ERR_FILE_CARD_LIST = -20;
constexpr int16_t ERR_FILE_GROUP_MISMATCH = -21;

// ---- Download logic -----------------------------------------------------------
constexpr int16_t ERR_SDL_UNKNOWN_INFO = -22;
constexpr int16_t ERR_SDL_WRONG_CARD = -23;
constexpr int16_t ERR_SDL_WORK_SPACE = -24;
// A flash step before any file fixed the group (a table without its row 0):
// no row of its own, it prints the range's "Software Download Error".
constexpr int16_t ERR_SDL_NO_DEVICE = -25;

// ---- Communication ------------------------------------------------------------
constexpr int16_t ERR_COM_BAD_BUFFER = -51;
constexpr int16_t ERR_COM_TIMEOUT = -52;
constexpr int16_t ERR_COM_BAD_CRC = -53;
constexpr int16_t ERR_COM_BAD_STX = -54;
constexpr int16_t ERR_COM_BAD_LENGTH = -55;
constexpr int16_t ERR_COM_BAD_PORT = -56;
constexpr int16_t ERR_COM_BAD_TYP = -57;

// ---- Command-line result codes (their own space) ------------------------------
constexpr int16_t ERR_CMD_COM_PORT = 1;
constexpr int16_t ERR_CMD_BAUD_RATE = 2;
constexpr int16_t ERR_CMD_VERSION = 4;
constexpr int16_t ERR_CMD_CARD_TYPE = 8;
constexpr int16_t ERR_CMD_DIRECTORY = 16;
constexpr int16_t ERR_CMD_PREFIX = 128;
constexpr int16_t ERR_CMD_MISSING = 0x143;
constexpr int16_t ERR_CMD_TOO_FEW = (int16_t)0x8001;
constexpr int16_t ERR_CMD_INVALID = (int16_t)0x8002;

// Prints "\n" and the line of any code: "**Error** <message>\n", or
// "**Error** <number>\n" for 0 and codes below -70.
void ERMSG(int16_t err);

// The range printers: each prints "**Error** <message>\n" for its range,
// with the range's last message for a code without a row of its own.
void NAC_ERMSG(int16_t er);
void FILE_IO_ERMSG(int dos_errno);
void FILE_ERMSG(int16_t err);
void SDL_ERMSG(int16_t err);
void COM_ERMSG(int16_t err);

// Prints "**Error** <message>\n" for a command-line result code, then the
// usage text.
void CMD_LINE_ERMSG(int16_t arg);

// Prints the usage text alone (also used by --help).
void print_usage(void);

// The message texts, for tools and tests: never null ("" for 0 and codes
// below -70, which ERMSG prints as a number).
const char* err_text(int16_t err);          // as ERMSG chooses (file range by plat_errno)
const char* cmd_err_text(int16_t arg);      // as CMD_LINE_ERMSG chooses

// ---- Exit status ----------------------------------------------------------------

// The status of a run whose code is not 0 but whose low 8 bits are: a
// two-byte card status such as 0x0100 or 0x4600, or -256. Only an unknown
// card status shares it; no code of the system's own tables does.
constexpr int EXIT_LOW_BYTE_ZERO = 3;

// The status of a run whose --result record could not be written: the file
// could not be opened at the start (nothing was done: the port was never
// opened), or the record could not be written after a successful download.
// No code of the system's own tables has these low 8 bits; only an unknown
// card status shares them.
constexpr int EXIT_NO_RECORD = 100;

// The process's exit status for the run's code `err`: its low 8 bits, and
// EXIT_LOW_BYTE_ZERO for a code that is not 0 and whose low 8 bits are, so
// that a failed run never exits 0. Returns 0 to 255.
int exit_status(int err);
