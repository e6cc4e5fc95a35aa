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

// --tag=KEY=VALUE, in the order given: the record carries them (a board's
// serial number, an operator, a batch). Keys are 1 to 32 of A-Z a-z 0-9
// _ . -, each at most once; values up to 200 bytes of printable UTF-8.
constexpr int TAGS_MAX = 16;
constexpr int TAG_KEY_MAX = 32;
constexpr int TAG_VALUE_MAX = 200;
struct run_tag {
    char key[TAG_KEY_MAX + 1];
    char value[TAG_VALUE_MAX + 1];
};

// --wait=SECONDS: how long the trigger step keeps waking the card.
constexpr long WAIT_TABLE = -1;         // not given: the table's time
constexpr long WAIT_FOREVER = 0;        // until the break key
constexpr long WAIT_MAX_S = 86400;

// The production line's host settings, kept in one struct behind a call
// (zero at program start but for `wait_s`; pcui_reset puts them back).
struct line_settings {
    char progress_file[PLAT_PATH_MAX];  // --progress=FILE, else empty
    run_tag tags[TAGS_MAX];             // --tag=KEY=VALUE, in the order given
    BYTE tag_count;
    long wait_s;                        // WAIT_TABLE, WAIT_FOREVER or 1 to WAIT_MAX_S
};
line_settings& host_line(void);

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
// "--" option (or one of the file options without a file, or with one too
// long), a bad --tag or --wait (a line on standard error says why); then
// --progress=FILE, --tag and --wait fill host_line().
// `*argc` becomes the count of what is left, argv[0] included.
[[nodiscard]] int host_args(int* argc, char** argv);

// The value parts of host_args. host_tag takes "KEY=VALUE" into the tags,
// host_wait "SECONDS" into wait_s of host_line(); each returns 0, or -1 with a line
// on standard error that says what is expected (nothing is stored).
int host_tag(const char* text);
int host_wait(const char* text);

// --list-ports: the host's ports (the first 64 by path, and a warning
// with the count of the rest), or the warning that they cannot be listed.
// Returns HOST_DONE, or HOST_FAILED when the list cannot be read or could
// not be written (a line on standard error says so).
[[nodiscard]] int port_list(void);

// The port list as --list-ports shows it: a block per port (the path, then
// each known field indented by four blanks), "No serial ports found" for
// `n` 0, the warning "Cannot list the serial ports" for `n` below 0. When
// `n` exceeds `room` (the entries `ports` holds) the first `room` show,
// then the warning "N more serial ports not listed".
void port_list_show(const PlatPortInfo* ports, int n, int room);

// Reads the options into the run settings. Returns 0, or the command-line
// result code of the first problem (ERR_CMD_* of PCERMSG).
[[nodiscard]] int16_t CMD_LINE(int argc, char** argv);

// 115200 / rate for 2400, 9600, 19200, 38400, 57600; else -1.
[[nodiscard]] int16_t VERIFY_BAUD_RATE(unsigned long baud_rate);

// 0 when every character of `path` is allowed in a directory name, else -1.
[[nodiscard]] int16_t VERIFY_DOS_NAME(const char* path);

// ---- JSON text (the result record, the progress events) -------------------------

// A JSON text built into a caller's buffer. Writing past `cap` sets
// `overflow` and stops; the text is then unusable.
struct json_out {
    char* buf;
    size_t cap;
    size_t n;
    bool overflow;
    int depth;
    bool first[8];   // per nesting level: no member written yet
};

void json_init(json_out* j, char* buf, size_t cap);
// Opens an object ('{') or array ('['), as the member `key` (null: an
// array element or the top level), and closes it.
void json_open(json_out* j, const char* key, char bracket);
void json_close(json_out* j, char bracket);
// A string member: `"`, `\` and control characters escaped; valid UTF-8
// passes unchanged, any other byte above 127 is written as \u00XX.
// `s` null gives null.
void json_text(json_out* j, const char* key, const char* s);
void json_bytes(json_out* j, const char* key, const char* s, size_t len);
void json_number(json_out* j, const char* key, long long v);
// `ms` milliseconds as seconds with three decimals.
void json_seconds(json_out* j, const char* key, uint64_t ms);
void json_null(json_out* j, const char* key);
void json_bool(json_out* j, const char* key, bool v);
// A member whose value is the JSON text `len` bytes at `text`, as it is.
void json_raw(json_out* j, const char* key, const char* text, size_t len);

// The length of the valid UTF-8 sequence at `s` (at most `left` bytes), or
// 0 when the bytes there are no such sequence (a byte below 0x80, overlong
// forms, surrogates and code points above U+10FFFF count as none).
size_t utf8_length(const unsigned char* s, size_t left);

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

// ---- Progress events (--progress=FILE) ---------------------------------------------
//
// JSON lines for a live view of the run, each handed to the file in one
// non-blocking write: a line that does not go in whole at once (a reader
// that stalls) is counted lost, never written in part, and the run never
// waits for the reader. Every event begins with "event" and "t" (seconds
// since `t0_ms`, the run's start on plat_msec_now's clock).

// Opens host_line().progress_file (when given) for the events by the rule of
// the run's output files (plat_out_open: appended to, a FIFO that someone
// reads taken too), never a file of `avoid`. Returns 0 (also when none was
// given), or -1 with the reason on standard error (the run goes on without
// events).
int progress_open(uint64_t t0_ms, const PlatOutAvoid* avoid);

// True while the events have a file.
bool progress_on(void);

// Begins an event line of kind `name` in `j` (over `buf`): the object
// opened, "event" and "t" written. The caller adds its members and hands
// it to progress_send.
void progress_begin(json_out* j, char* buf, size_t cap, const char* name);

// Closes the object of `j` and writes the line. A line that overflowed its
// buffer, or that the file does not take whole, counts as lost.
void progress_send(json_out* j);

// The events of the steps: a phase begun, the card's trigger answer, a new
// figure of the operation code's progress line, a warning's text. Nothing
// happens while no file is open.
void progress_phase(const char* phase);
void progress_card(BYTE card_id, DWORD ram_bytes, const BYTE loader_version[3], WORD hardware_revision);
void progress_percent(int percent);
void progress_warning(const char* text);

// Events that could not be written since progress_open.
unsigned long progress_lost(void);

// Closes the file (after the end event).
void progress_close(void);

// "\n**Warning** " and the formatted text on the console, and the text as a
// warning event.
void pc_warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Test seam: puts the run settings and the spinner back to program start.
void pcui_reset(void);

// The spinner alone back to program start (part of pcui_reset, which
// also closes the events' file).
void progress_reset(void);
