// The platform layer: the only code of the system that calls the operating
// system.
//
// Principles of operation
// - Every module above this one behaves as if it ran on the original PC; this
//   layer decides only how a thing is reached on the host (console, break
//   key, files, current directory, process exit, tick source, serial port).
// - Every call into the layer first checks the break flag; when the operator
//   pressed the break key (SIGINT, SIGTERM, SIGHUP, SIGQUIT; on Windows
//   ctrl-C, ctrl-break and the console closing) the installed break handler runs
//   here, on the main line, and never returns.
// - Failures are returned, never thrown: -1 (or "" for a text) and, for the
//   file calls, the error number of plat_errno. A call whose result says it
//   failed is [[nodiscard]]; a caller that has a reason to ignore one casts
//   it to void and says why.
// - Nothing here allocates memory dynamically.
// - One back end per host is chosen by the build (posix/ on Linux, win/ on
//   Windows); what both share is in common/.
// - The calls only tests make (the hand-driven clock, failures by call
//   number, the break key pressed) are in platform/platform_seams.h, which
//   only the back ends and the tests include.
//
// Index of the calls, by group (each is declared below with its contract)
//   Break key
//     plat_break_install       installs the break handler; break checks from now on
//     plat_break_check         runs the handler when a break is pending
//   Console
//     plat_con_write           bytes to standard output (code page 437 as UTF-8 on a UTF-8 terminal)
//     plat_con_printf          formatted output through plat_con_write (plat_con_vprintf: a va_list)
//     plat_con_flush           makes what was written visible
//     plat_con_failed          whether a write to standard output has failed
//   Process
//     plat_std_handles         opens the null device on each closed standard descriptor
//     plat_exit                flushes the console and ends the process
//   Directories
//     plat_dir_sep             the directory separator of firmware file names
//     plat_default_dir         the default firmware directory
//   Files
//     plat_file_open           opens a file read-only
//     plat_file_read           reads up to n bytes
//     plat_file_seek           sets the position from the start
//     plat_file_tell           the position
//     plat_file_close          closes a file
//     plat_file_size           the size of an open file
//     plat_file_sha256         the SHA-256 of an open file, its position left alone
//     plat_file_identity       what tells an open file, and its version, from others (PlatFileId)
//     plat_same_file           whether two paths name one file
//     plat_errno               the original run-time library's number of the last failure
//     plat_errno_set           sets that number (a failure found above this layer)
//   Tick source
//     plat_tick_now            PC timer ticks since the start, a 16-bit wrapping count
//     plat_msec_now            milliseconds of the monotonic clock
//   Serial port
//     plat_port_name           the device of port number 1 to 4
//     plat_port_arg            whether the text after -p names a device, and its path
//     plat_port_help           the lines of --help on port names
//     plat_port_set_flow       RTS/CTS flow control on or off for the next open
//     plat_port_open           opens a device for exclusive use, raw 8N1 at a rate
//     plat_port_close          discards output, puts the saved settings back, closes
//     plat_port_write          writes without blocking
//     plat_port_getc           takes one received byte without blocking
//     plat_port_expect         how many bytes the caller waits for in one piece
//     plat_port_wait           blocks until the port can be read or written, or a tick
//     plat_port_discard_output discards output still queued
//     plat_port_discard_input  discards input not yet taken
//     plat_port_line_state     CTS and the output queue now (PlatLineState)
//     plat_port_rate           the rate the device runs at
//     plat_port_why            the system's reason for the last failure on a port
//     plat_port_list           the host's serial ports (PlatPortInfo)
//   Diagnostics, the host
//     plat_diag                one line for people on standard error
//     plat_utc_now             the wall clock in UTC (PlatUtc)
//     plat_host_name           the host's name
//     plat_full_path           a path as a full path
//   Output files of the run
//     plat_out_open            opens an output file by the one rule (PlatOutMode, PlatOutAvoid)
//     plat_out_append          writes bytes in one write, whole lines kept
//     plat_out_same            whether two handles are open on one file
//     plat_out_close           closes one
//   Trace file
//     plat_trace_open          opens the trace file through plat_out_open
//     plat_trace_handle        the trace file's handle, for PlatOutAvoid
//     plat_trace_line          appends one line
//     plat_trace_close         closes it; a trace cut short is told here
#pragma once

#include "common/types.h"

#include <cstdarg>

// Room for a host path, terminator included.
constexpr int PLAT_PATH_MAX = 4096;

// ---- Break key --------------------------------------------------------------

// Installs `handler` as the break handler and turns break checking on for
// every later call into this layer. The handler is run at most once. A
// hang-up that was ignored when the program started (nohup) stays ignored.
void plat_break_install(int (*handler)(void));

// Runs the break handler when a break is pending. Returns only when none is.
void plat_break_check(void);

// ---- Console ------------------------------------------------------------------

// Writes `n` bytes to standard output. The code page 437 bytes 0xF9, 0xB0,
// 0xB2 and 0xB3 go out unchanged unless standard output is a terminal with a
// UTF-8 locale, where they become U+2219, U+2591, U+2593 and U+2502.
void plat_con_write(const char* bytes, size_t n);

// Formatted output with the C library's %-conversions, through
// plat_con_write. Output longer than 1023 bytes per call is cut.
void plat_con_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void plat_con_vprintf(const char* fmt, va_list ap);

// Makes everything written so far visible (called at every progress update).
void plat_con_flush(void);

// True when a write to standard output has failed (a full disk, a closed
// pipe: the bytes were lost) since program start or plat_con_reset.
bool plat_con_failed(void);

// ---- Process ------------------------------------------------------------------

// Makes descriptors 0, 1 and 2 exist: each one that is closed is opened on
// the null device, so that no port, firmware file or trace opened later
// becomes standard input, output or error (the console text would go to the
// card or into the trace). Call it before anything else is opened. Returns 0,
// or -1 when the null device cannot be opened (the run must not go on).
[[nodiscard]] int plat_std_handles(void);

// Flushes the console and ends the process with the low 8 bits of `err`.
[[noreturn]] void plat_exit(int err);

// ---- Directories ----------------------------------------------------------------

// The host's directory separator for firmware file names.
char plat_dir_sep(void);

// The default firmware directory of the host: on POSIX the current working
// directory as an absolute path. Returns 0, or -1 when it cannot be read or
// does not fit into `size` bytes.
[[nodiscard]] int plat_default_dir(char* out, size_t size);

// ---- Files --------------------------------------------------------------------

// Opens `path` read-only, untranslated. Returns a handle above 0, or -1.
[[nodiscard]] int plat_file_open(const char* path);

// Reads up to `n` bytes. Returns the count read (0 at the end), or -1.
[[nodiscard]] int32_t plat_file_read(int h, void* buf, uint32_t n);

// Sets the position to `offset` from the start. Returns the new position, or -1.
[[nodiscard]] int32_t plat_file_seek(int h, int32_t offset);

// Returns the current position, or -1.
[[nodiscard]] int32_t plat_file_tell(int h);

// Closes the handle. Returns 0, or -1.
[[nodiscard]] int plat_file_close(int h);

// The size in bytes of the open file `h`. Returns it, or -1.
[[nodiscard]] int64_t plat_file_size(int h);

// The SHA-256 of the open file `h` as stored, from its first byte to its
// end, whatever its position, which is left as it was (the file calls
// above see nothing of it: no failure seam, no error number set). Nettle on
// POSIX, BCrypt on Windows. Returns 0 with the 32 bytes in `digest`, or -1
// when a read failed or the hash could not be made.
[[nodiscard]] int plat_file_sha256(int h, BYTE digest[32]);

// What tells one file from another and one version of it from the next:
// the device (Windows: the volume serial number), the file number on it
// (inode; Windows: the file index), the size, the time of the last
// modification and the time of the last change (nanoseconds; Windows: 100 ns
// units). The change time (POSIX ctime; Windows: the change time of the
// file's basic information) moves with every write and cannot be set back
// by the file's owner on POSIX, as the modification time can.
struct PlatFileId {
    uint64_t dev;
    uint64_t ino;
    int64_t size;
    int64_t mtime;
    int64_t ctime;
};

// The identity of the open file `h`. Returns 0 with `id` filled, or -1 (the
// error number set as for the other file calls).
[[nodiscard]] int plat_file_identity(int h, PlatFileId* id);

// True when `a` and `b` both name one existing file, links followed (the
// same device and file number; Windows: volume serial and file index).
bool plat_same_file(const char* a, const char* b);

// The error number of the last failing file call, mapped by meaning onto the
// numbers of the original run-time library: 2 no such file, 4 too many open
// files, 5 permission denied, 6 bad file number, 12 invalid access code,
// 19 invalid argument, 3 (path not found, and everything else). 0 while no
// call has failed.
int plat_errno(void);

// Sets the number plat_errno returns: for a failure found above this layer
// (a firmware name that does not fit, a file changed under the run), and by
// tests.
void plat_errno_set(int dos_errno);

// ---- Tick source ----------------------------------------------------------------

// Ticks of the PC system timer (65536 / 1193182 s each) since the program
// started, as a 16-bit wrapping count.
WORD plat_tick_now(void);

// Milliseconds from the monotonic clock (for traces and tools).
uint64_t plat_msec_now(void);

// ---- Serial port ----------------------------------------------------------------

// The device of port number 1 to 4 (/dev/ttyS0 to /dev/ttyS3 on POSIX).
// Returns 0, or -1 for another number.
[[nodiscard]] int plat_port_name(int port, char* out, size_t size);

// Whether the text after "-p" names a serial device rather than a port
// number: on POSIX a path that begins with '/'; on Windows "\\.\NAME" as it
// stands, or "COMn" (n digits, any case), which becomes "\\.\COMn".
// Returns 1 with the device path in `out`; 0 when `arg` names no device (the
// number rule applies); -1 when it does but does not fit into `size` bytes.
[[nodiscard]] int plat_port_arg(const char* arg, char* out, size_t size);

// The lines of --help that tell how ports are named on this host (each
// begins with a blank and ends with a line break).
const char* plat_port_help(void);

// Opens the serial device `path` for exclusive use: raw 8N1 at `baud` bit/s,
// receiver on, modem control lines ignored for open, RTS/CTS flow control and
// DTR/RTS raised where the device supports them. The settings found are saved
// for plat_port_close. Returns a handle of 0 or more, or -1 with the system's
// reason (no trailing line break) in `why`.
[[nodiscard]] int plat_port_open(const char* path, long baud, char* why, size_t whysz);

// Discards queued output, puts back the saved settings and modem lines, gives
// up the exclusive use and closes the handle. Blocks on the line for half a
// second at most: where the driver cannot discard queued output (a USB line
// on POSIX) the close's wait for it to drain is cut short.
void plat_port_close(int h);

// Writes up to `n` bytes without blocking. Returns the count taken (0 when
// the line is backed up; with flow control on, a line whose CTS is off may
// count as backed up), or -1 on a failure of the device.
[[nodiscard]] int plat_port_write(int h, const BYTE* p, uint32_t n);

// Takes one received byte without blocking. Returns 0 to 255, or -1 when no
// byte is waiting. Bytes are read from the device in bulk and held here, as
// a UART's receive FIFO would hold them; after a read that emptied the
// device, bytes that arrive later are taken once plat_port_wait has seen
// them (the caller waits after a -1 anyway).
int plat_port_getc(int h);

// The caller waits for `n` more bytes that come in one piece (the rest of a
// frame whose length it knows); 0: bytes are taken as they come. A back end
// whose every read is dear may then let its next read end only when the `n`
// bytes are in or the line has gone quiet after a byte, so that a paced
// answer costs a few reads rather than one a byte; none is taken later
// for it. Where every wake-up is dear, the next wait for reading may
// instead end only when the `n` bytes are in, or a tick before its end,
// from where it takes any byte. Only the next read from the device
// follows it.
void plat_port_expect(int h, uint32_t n);

// Discards output still queued for the line.
void plat_port_discard_output(int h);

// Blocks until the port can be read (`want_write` false) or written (true),
// or until the tick count reaches `until`. A line that reports its output
// queue (plat_port_line_state) can be written when that queue is empty; the
// wait blocks while it is not (and may block while CTS is off), never
// spinning. Returns 1 when ready, 0 when the tick was reached, -1 on a
// failure of the device.
[[nodiscard]] int plat_port_wait(int h, bool want_write, WORD until);

// Discards the received bytes not yet taken: those held here and those
// still queued in the device.
void plat_port_discard_input(int h);

// Flow control for the next plat_port_open: on (the default) RTS/CTS on a
// device with modem lines; off for cables without RTS/CTS, where the line
// is driven with DTR and RTS raised and CTS not looked at.
void plat_port_set_flow(bool on);

// What the device says of its line now. `cts` is 1 on, 0 off, -1 when the
// device has no modem lines or did not answer (a pseudo-terminal, or flow
// control off), or its CTS is not known yet (a pl2303 just opened); `queued` is the count of bytes written and not yet sent, -1
// when the device does not say.
struct PlatLineState {
    int cts;
    long queued;
};

// Returns 0 with `st` filled, or -1 when the handle is not open.
[[nodiscard]] int plat_port_line_state(int h, PlatLineState* st);

// The rate in bit/s the device runs at, read back after plat_port_open set
// it. Returns the rate, or -1 when the device does not tell.
long plat_port_rate(int h);

// The system's reason for the last failure (-1) of plat_port_write,
// plat_port_getc or plat_port_wait on `h`: the device went away or hung up.
// Returns the text (no trailing line break), "" when there was none.
const char* plat_port_why(int h);

// One serial port of the host, as --list-ports shows it. Every field is a
// terminated text, "" when the host does not know it.
struct PlatPortInfo {
    char path[128];          // /dev/ttyUSB0, COM3
    char name[128];          // the host's friendly name (Windows)
    char driver[64];         // ftdi_sio, serial8250, usbser
    char usb_id[16];         // vendor:product in hex, "0403:6001"
    char manufacturer[128];
    char product[128];
    char serial[128];
    char stable[256];        // a name that stays with the device (/dev/serial/by-id/...)
};

// Fills up to `max` entries with the host's serial ports (absent UARTs left
// out), sorted by path: the first `max` by path when there are more.
// Returns the count of the host's ports (above `max` when some did not
// fit), or -1 when the host's list cannot be read.
[[nodiscard]] int plat_port_list(PlatPortInfo* out, int max);

// ---- Diagnostics, the host ---------------------------------------------------------

// Writes one line for people to standard error (never to standard output):
// "cardup: ", the formatted text and a line break, in one write of at most
// 511 bytes (longer text is cut). Waits at most a fraction of a second for
// a standard error that cannot take it, and then drops the line.
void plat_diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The wall clock in UTC.
struct PlatUtc {
    int year, month, day;       // 2026, 1 to 12, 1 to 31
    int hour, minute, second;   // 0 to 23, 0 to 59, 0 to 60
    int msec;                   // 0 to 999
};
void plat_utc_now(PlatUtc* out);

// The host's name. Returns 0, or -1 with "" in `out` when it cannot be read.
[[nodiscard]] int plat_host_name(char* out, size_t size);

// `path` as a full path: an absolute path as it stands, a relative one
// behind the current directory. Returns 0, or -1 when it does not fit.
[[nodiscard]] int plat_full_path(const char* path, char* out, size_t size);

// ---- Output files of the run (--trace, --result, --progress) ----------------------

// How plat_out_open opens a file.
enum PlatOutMode {
    PLAT_OUT_APPEND = 1,    // every write goes to the end; without it the file is
                            // written from its start and emptied once it has passed
    PLAT_OUT_FIFO = 2,      // a FIFO (Windows: a named pipe) that someone reads is taken too
    PLAT_OUT_NONBLOCK = 4,  // writes never wait: a FIFO that is full fails the write
    PLAT_OUT_WHOLE = 8,     // every write goes in whole or not at all (Windows: a
                            // named pipe is refused, its writes could wait or go in part)
};

// What the new file must not be: the files the run reads, by path (each one
// that exists is compared by identity, links followed; a null entry is
// skipped), and the output files the run has open, by handle, each with the
// reason given when the new file is that one ("it is the result file of
// this run").
struct PlatOutAvoid {
    const char* const* paths;
    int npaths;
    const int* handles;
    const char* const* handle_why;
    int nhandles;
};

// Opens `path` (created when missing, mode 0666 less the umask) as an output
// file of the run, for writing only, by one rule for every output file:
// - a name that ends in .SDL, .NAC or .NIC, in any case, is refused before
//   anything is opened: such a file is a firmware file, of this run or the next;
// - the file itself is never a symbolic link (Windows: a reparse point);
// - a directory on the way that is a symbolic link is followed only when
//   nobody else could have planted it: POSIX, as the kernel's
//   protected-symlinks rule, a link in a sticky world-writable directory
//   only when its owner is the caller or the directory's owner (a link
//   elsewhere, such as a symlinked home directory, is followed); Windows,
//   a link or junction only when its owner is the caller, SYSTEM or the
//   Administrators;
// - only a regular file is taken (with PLAT_OUT_FIFO also a FIFO that
//   someone reads; one that nobody reads is refused at once, never waited
//   on); an existing device, such as the port, is refused without being opened;
// - never a file of `avoid` (null: nothing to avoid), compared once the file
//   is open, so that a file made by this open is compared too.
// Nothing is emptied before every check has passed; a refused file is left as
// it was. Returns a handle of 0 or more for plat_out_append, plat_out_close
// and PlatOutAvoid, or -1 with the reason (no line break) in `why`.
[[nodiscard]] int plat_out_open(const char* path, int mode, const PlatOutAvoid* avoid, char* why, size_t whysz);

// Writes the `n` bytes in one write (append mode: at the end, in one step,
// so that runs sharing the file never mix their lines). Returns 0 when all
// were written; -1 with the system's reason in `why` otherwise, and a part
// that went into a regular file is taken back (unless another writer has
// appended behind it), so the file keeps whole lines. Into a FIFO (POSIX)
// more than PIPE_BUF bytes are never begun: they could go in part.
[[nodiscard]] int plat_out_append(int h, const char* bytes, size_t n, char* why, size_t whysz);

// True when the handles `a` and `b` are open on one file.
bool plat_out_same(int a, int b);

// Closes a handle of plat_out_open; -1 is ignored.
void plat_out_close(int h);

// ---- Trace file -------------------------------------------------------------------

// Opens the trace file through plat_out_open (written from its start, no
// FIFO) with `avoid` (null: nothing). Returns 0, or -1 with the reason in `why`.
[[nodiscard]] int plat_trace_open(const char* path, const PlatOutAvoid* avoid, char* why, size_t whysz);

// The handle of the open trace file (for PlatOutAvoid), or -1.
int plat_trace_handle(void);

// Appends one line (the caller's text, a line break is added). No-op when
// no trace file is open.
void plat_trace_line(const char* text);

// Closes the trace file if one is open. A trace cut short by a failed
// write (a full disk, a file size limit; nothing is written after it) is
// told once on standard error here, at the end.
void plat_trace_close(void);
