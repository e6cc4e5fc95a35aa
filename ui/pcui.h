// PCUI: the command line, the run settings it fills, and the progress display.
//
// The run settings are plain globals, zero at program start, written by
// CMD_LINE (and a few by the file opener and the driver) and read by the rest
// of the system. Nothing is read from the environment or from files.
#pragma once

#include "common/types.h"
#include "platform/platform.h"

// ---- ARGMSK bits ------------------------------------------------------------------
constexpr WORD ARG_COM_PORT = 0x0001;
constexpr WORD ARG_BAUD_RATE = 0x0002;
constexpr WORD ARG_OPCODE_VERSION = 0x0004;
constexpr WORD ARG_DIRECTORY = 0x0010;
constexpr WORD ARG_IGNORE_CARD_ID = 0x0020;
constexpr WORD ARG_SDL_VERSION = 0x0040;
constexpr WORD ARG_OPCODE_PREFIX = 0x0080;
constexpr WORD ARG_SDL_PREFIX = 0x0100;
constexpr WORD ARG_REQUIRED = 0x0143;

// Software types: the common index of SWTYPEXT, FNPREFIX and SWVER.
constexpr BYTE SW_NAC = 0;
constexpr BYTE SW_NIC = 1;
constexpr BYTE SW_SDL = 2;

// ---- Run settings -------------------------------------------------------------------
extern BYTE COMPORT;                    // 1 to 4
extern int16_t BAUDDIV;                 // 115200 / rate
extern char DIRPATH[PLAT_PATH_MAX];     // directory of the firmware files
extern char FNPREFIX[3][3];             // file-name prefix per software type
extern BYTE SWVER[3][3];                // major, minor, revision per software type
extern WORD ARGMSK;                     // options accepted
extern BYTE CARDTYPE;                   // index into CARDTYPPREFIX, 255 unknown
extern BYTE FORCEDNLOAD;                // 1: -ignoreCardID given
extern BYTE GROUPID;                    // current procedure group, 1 to 4
extern BYTE CARDLIST[15];               // cards the open file accepts

// Host settings, taken from the arguments that begin with "--" and from the
// device form of -p (plat_port_arg: -p/dev/... on POSIX, -pCOM12 on Windows).
extern char port_path[PLAT_PATH_MAX];   // device named by -p, else empty
extern char trace_file[PLAT_PATH_MAX];  // --trace=FILE, else empty
extern char result_file[PLAT_PATH_MAX]; // --result=FILE, else empty
extern BYTE no_flow;                    // 1: --no-flow, no RTS/CTS flow control

extern const char* const SWTYPEXT[3];       // "NAC", "NIC", "SDL"
extern const char* const CARDTYPPREFIX[6];  // "T1", "QM", "..", "NM", "..", ".."

// The program's version string.
extern const char* const cardup_version;    // the project's version, from the build

// Result of host_args.
constexpr int HOST_GO_ON = 0;     // run CMD_LINE on the rest
constexpr int HOST_DONE = 1;      // --help, --version or --list-ports printed; exit 0
constexpr int HOST_FAILED = 2;    // --list-ports could not read the list; exit 1

// Takes the arguments that begin with "--" out of argv (in place, keeping
// the order of the rest) and acts on them: --help, --version and
// --list-ports print (in that order of precedence) and give HOST_DONE, or
// HOST_FAILED for a port list that cannot be read; --trace=FILE fills
// trace_file, --result=FILE result_file; --no-flow sets no_flow. Returns
// HOST_GO_ON, HOST_DONE, HOST_FAILED, or ERR_CMD_INVALID for an unknown
// "--" option (or one of the two without a file, or with one too long).
// `*argc` becomes the count of what is left, argv[0] included.
int host_args(int* argc, char** argv);

// --list-ports: the host's ports (the first 64 by path, and a warning
// with the count of the rest), or the warning that they cannot be listed.
// Returns HOST_DONE, or HOST_FAILED when the list cannot be read or could
// not be written (a line on standard error says so).
int port_list(void);

// The port list as --list-ports shows it: a block per port (the path, then
// each known field indented by four blanks), "No serial ports found" for
// `n` 0, the warning "Cannot list the serial ports" for `n` below 0. When
// `n` exceeds `room` (the entries `ports` holds) the first `room` show,
// then the warning "N more serial ports not listed".
void port_list_show(const PlatPortInfo* ports, int n, int room);

// Reads the options into the run settings. Returns 0, or the command-line
// result code of the first problem (ERR_CMD_* of PCERMSG).
int16_t CMD_LINE(int argc, char** argv);

// 115200 / rate for 2400, 9600, 19200, 38400, 57600; else -1.
int16_t VERIFY_BAUD_RATE(unsigned long baud_rate);

// 0 when every character of `path` is allowed in a directory name, else -1.
int16_t VERIFY_DOS_NAME(const char* path);

// Index of SWTYPEXT whose first two letters match (case ignored); 3 if none.
BYTE GET_SW_TYP(const char* sw_typ_str);

// Index of CARDTYPPREFIX equal to the whole string (case ignored); 6 if none.
BYTE GET_CARD_TYP(const char* card_typ_str);

// ---- Progress display ----------------------------------------------------------------

// Advances the spinner behind the percent sign by one position.
void SPINNER(void);

// Advances the spinner and, when `n` differs from *percent, rewrites the
// figure in place and stores `n` in *percent. Flushes the console.
void PUT_PERCENT(int16_t* percent, int16_t n);

// The figure for `done` bytes of `total`: done / total x 100 with the
// fraction cut off, in exact integer arithmetic (a double gives 28 for 29 of
// 100). Bytes behind a file's trailer can take it past 100; it stops at
// 32767. A total of 0 counts as complete.
int16_t percent_of(DWORD done, DWORD total);

// Test seam: puts the run settings and the spinner back to program start.
void pcui_reset(void);

// The spinner alone back to program start (part of pcui_reset).
void progress_reset(void);
