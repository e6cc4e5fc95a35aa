// PCUART: the serial port driver.
//
// On this host the UART is reached through the platform's serial port: one
// port per run, opened by UART_OPEN and restored by UART_CLOSE. UART_SEND
// writes bytes within a time-out; UART_RECV receives one frame of the link
// protocol (start hunt 32 32 02, length from the head, 54-tick body limit).
// While either waits for the line it makes idle passes (the waiting
// indicator) and blocks in the platform's wait, never longer than the
// nearest deadline or indicator period: no busy waiting.
#pragma once

#include "common/types.h"
#include "platform/platform.h"

constexpr TYP_ATIMETICKS UART_BODY_TICKS = 54;

// Opens port 1 to 4 (or the device named by port_path) at 115200 / divisor,
// 8N1 for line control 3. A port that cannot be opened or is in use prints
// "\n**Warning** Cannot open %s: %s"; the later sends and receives then
// fail with ERR_COM_BAD_PORT. Flow control follows no_flow. A device that
// runs at another rate than asked, more than 2 % off, prints
// "\n**Warning** %s runs at %ld bit/s, not %ld bit/s". Returns 0 (no caller
// uses it).
BYTE UART_OPEN(BYTE port, BYTE lcr, WORD divisor);

// Discards queued output and puts the port back as found; a line that does
// not drain holds it for half a second at most.
void UART_CLOSE(BYTE port);

// Sends `count` bytes within `timeout` ticks. On a line that reports its
// state they go out only when CTS is on and nothing is queued ahead, and
// the send is done when they have left the queue; at a time-out what is
// queued is discarded. Returns 0, ERR_COM_BAD_PORT (port not 1 to 4, not
// open, or the device failed: unplugged, hung up; the first such failure
// prints "\n**Warning** Lost %s: %s"), or ERR_COM_TIMEOUT (not all bytes
// sent before the deadline: CTS off, bytes held, or the line backed up).
// CTS read off at the sends for 18 ticks on end prints, once after the
// open, "\n**Warning** CTS (clear to send) of %s is off: the card or its
// cable does not raise it; check the cable, or use --no-flow to send without
// it".
[[nodiscard]] int16_t UART_SEND(BYTE port, const BYTE* bytes, WORD count, TYP_ATIMETICKS timeout);

// The line as the last UART_SEND found it at its time-out (cts 1 on, 0
// off; queued the bytes still held), for the trace; -1 what the line does
// not report, and both -1 after a send that did not time out.
PlatLineState uart_send_held(void);

// Called just before the run's error line is printed: for ERR_COM_TIMEOUT
// on a line whose CTS was off at every look since the port was opened,
// prints one warning that the card or the cable does not raise CTS, unless
// UART_SEND has already said that CTS is off.
void uart_explain(int16_t err);

// Receives one frame into `buf`. On entry *timeout holds the ticks allowed,
// on return the ticks left. Returns 0 (a frame, possibly incomplete, is in
// `buf`), ERR_COM_TIMEOUT, or ERR_COM_BAD_PORT (as for UART_SEND).
[[nodiscard]] int16_t UART_RECV(BYTE port, BYTE* buf, WORD size, TYP_ATIMETICKS* timeout);

// Discards output still queued from a failed attempt.
void uart_discard_output(BYTE port);

// Discards the received bytes not yet taken (held by the host or still in
// the device): input left from an earlier exchange, which answers nothing
// sent from now on. The first `size` of them are copied to `keep` (for the
// trace). Returns the count of bytes read out before the device's own
// queue was flushed; 0 when the port is not open.
WORD uart_discard_input(BYTE port, BYTE* keep, WORD size);

// Bytes held by the last UART_RECV in `buf` (for traces of discarded frames).
WORD uart_recv_count(void);

// Bytes the start hunt of the last UART_RECV dropped (for traces: noise or
// a wrong rate on the line).
WORD uart_recv_skipped(void);
