// PCTRACE: the wire trace. Each line: seconds.milliseconds since the trace
// was opened, the event, and for a frame its bytes in hex and its head and
// items decoded. Every entry point tests one flag first.
#include "protocol/pctrace.h"

#include "hw/pcuart.h"
#include "platform/platform.h"
#include "protocol/pcomapi.h"
#include "protocol/pcmsg.h"
#include "protocol/pccount.h"
#include "ui/pcui.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Turns the events of the serial link into text lines and hands them to the platform's trace
// output. An event is built in one shared buffer: begin empties it and stamps the time, the add
// functions append, and finish writes it out, so a second event must not start before finish.
// Frames, discards, skipped bytes, retries and time-outs are counted before the flag is tested, so
// the counts do not depend on tracing. Decoding only reads the frame bytes; whatever does not
// parse is still shown in hex.
bool trace_on = false;
uint64_t trace_t0 = 0;

// One line being built; text beyond its room is cut.
struct Line {
    char text[8192];
    size_t n = 0;
    // Keeps n at 8191 or less and the text terminated. vsnprintf returns the length it wanted, not
    // what it stored: with n at 8190 and ten characters to add, one is stored and n is set to 8191
    // instead of 8200.
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (n + 1 >= sizeof text) return;
        va_list ap;
        va_start(ap, fmt);
        int w = vsnprintf(text + n, sizeof text - n, fmt, ap);
        va_end(ap);
        if (w > 0) n = n + size_t(w) < sizeof text ? n + size_t(w) : sizeof text - 1;
    }
    // `k` bytes of `s`, cut as add cuts.
    void put(const char* s, size_t k) {
        // One byte stays reserved for the terminator. As n never passes sizeof text - 1, this
        // unsigned subtraction cannot wrap.
        size_t room = sizeof text - 1 - n;
        if (k > room) k = room;
        memcpy(text + n, s, k);
        n += k;
        text[n] = '\0';
    }
};

Line line;

void begin() {
    uint64_t ms = plat_msec_now() - trace_t0;
    line.n = 0;
    // 12345 ms is shown as 12.345, with the seconds padded to six places so that the events line
    // up.
    line.add("%6lu.%03lu ", (unsigned long)(ms / 1000), (unsigned long)(ms % 1000));
}

void finish() {
    plat_trace_line(line.text);
}

struct Name {
    WORD value;
    const char* name;
};

const Name CODES[] = {{CTL_QUERY, "CTL_QUERY"}, {CTL_CMD, "CTL_CMD"}, {CTL_DATA, "CTL_DATA"}};

const Name INDICATORS[] = {
    {IND_STATUS, "IND_STATUS"},
    {IND_HW_REV, "IND_HW_REV"},
    {IND_REBOOT, "IND_REBOOT"},
    {IND_LOADER_SW_VER, "IND_LOADER_SW_VER"},
    {IND_TOTAL_RAM_BUF_SZ, "IND_TOTAL_RAM_BUF_SZ"},
    {IND_CARD_ID, "IND_CARD_ID"},
    {IND_WS_RAM_BUF_SZ, "IND_WS_RAM_BUF_SZ"},
    {IND_TRIGGER_SDL, "IND_TRIGGER_SDL"},
    {IND_CALC_PGM_CRC, "IND_CALC_PGM_CRC"},
    {IND_BURN_FLASH_ROM, "IND_BURN_FLASH_ROM"},
    {IND_ERASE_FLASH_ROM, "IND_ERASE_FLASH_ROM"},
    {IND_EXEC_LOADED_PGM, "IND_EXEC_LOADED_PGM"},
};

// Returns null for a value not in the table; callers then print the number or a question mark.
template <size_t N>
const char* name_of(const Name (&table)[N], WORD value) {
    for (const Name& e : table) {
        if (e.value == value) return e.name;
    }
    return nullptr;
}

// By table, not through vsnprintf: a full frame is 525 bytes, and its line
// is written between an answer and the next request.
constexpr char HEX_DIGIT[] = "0123456789ABCDEF";

void add_hex(const BYTE* bytes, WORD n) {
    for (WORD i = 0; i < n; ++i) {
        const char hex[3] = {' ', HEX_DIGIT[bytes[i] >> 4], HEX_DIGIT[bytes[i] & 0x0F]};
        // The caller has already written a space, so the first byte goes without one. A full frame
        // of 525 bytes takes 2 + 524 * 3 = 1574 characters, well within the line.
        if (i == 0) line.put(hex + 1, 2);
        else line.put(hex, 3);
    }
}

// The items of `len` information bytes, by name, walked as MSG2DAT walks.
void add_items(const BYTE* info, WORD len) {
    WORD pos = 0;
    while (pos < len) {
        WORD rest = WORD(len - pos);
        if (rest < 2) break;
        // Low byte first: FB 81 gives 0x81FB, a flag item whose masked indicator is 507.
        WORD word = WORD(info[pos] | info[pos + 1] << 8);
        bool flag = (word & IND_FLAG_BIT) != 0;
        const char* name = name_of(INDICATORS, WORD(word & IND_MASK));
        if (name) line.add(" %s", name);
        else line.add(" IND_%u", unsigned(word & IND_MASK));
        if (flag) {
            line.add("(flag)");
            pos = WORD(pos + 2);
            continue;
        }
        if (rest == 2) {
            pos = WORD(pos + 2);  // an item without data ends the list
            break;
        }
        // The length byte is checked against what is left before the item is stepped over: with 5
        // bytes left and a length of 3, 6 are needed. Leaving here keeps pos below len, which
        // brings out the closing note.
        if (3 + info[pos + 2] > rest) break;
        line.add("[%u]", unsigned(info[pos + 2]));
        pos = WORD(pos + 3 + info[pos + 2]);
    }
    if (pos < len) line.add(" (item runs past the end)");
}

// The decoded head of a frame of `n` bytes, when it is one.
void add_decoded(const BYTE* bytes, WORD n) {
    // Tested before the frame head, because the trigger sequence has none.
    if (n >= TRIGGER_LEN && memcmp(bytes, TRIGGER_SEQ, TRIGGER_LEN) == 0) {
        line.add(" | trigger sequence, unframed");
        return;
    }
    if (n < FRAME_HEAD + 2 || bytes[0] != FRAME_SYN || bytes[1] != FRAME_SYN || bytes[2] != FRAME_STX) return;
    WORD len = WORD(bytes[7] | bytes[8] << 8);
    WORD ctl = WORD(bytes[9] | bytes[10] << 8);
    bool request = (ctl & CTL_REQUEST_BIT) != 0;
    WORD code = WORD(ctl & CTL_CODE_MASK);
    const char* name = name_of(CODES, code);
    line.add(" | %s seq %d code %u %s len %u des %u src %u:", request ? "request" : "response",
             (ctl & CTL_SEQ_BIT) ? 1 : 0, unsigned(code), name ? name : "?", unsigned(len),
             unsigned(bytes[3] | bytes[4] << 8), unsigned(bytes[5] | bytes[6] << 8));
    // len includes the two control bytes, so a value below 2 would wrap info_len, and one beyond n
    // would let add_items read past the frame. The head is already in the line by then.
    if (len < 2 || len > MSG_LEN_MAX || n < FRAME_HEAD + len) return;
    WORD info_len = WORD(len - 2);
    // Data requests carry raw bytes, which would decode as meaningless items; answers with the
    // same code do hold items.
    if (request && code == CTL_DATA) line.add(" %u data bytes", unsigned(info_len));
    else add_items(bytes + FRAME_HEAD + 2, info_len);
}

}  // namespace

int trace_open(const char* path, char* why, size_t whysz, const PlatOutAvoid* avoid) {
    if (plat_trace_open(path, avoid, why, whysz) != 0) return -1;
    trace_on = true;
    trace_t0 = plat_msec_now();
    return 0;
}

void trace_close(void) {
    if (!trace_on) return;
    plat_trace_close();
    trace_on = false;
}

bool trace_is_on(void) {
    return trace_on;
}

void trace_frame(const char* dir, const BYTE* bytes, WORD n) {
    // Only the first letter decides: anything not starting with t counts as received.
    if (dir[0] == 't') link_count_sent(n);
    else link_count_received(n);
    if (!trace_on) return;
    begin();
    line.add("%s ", dir);
    add_hex(bytes, n);
    add_decoded(bytes, n);
    finish();
}

void trace_discard(const char* reason, const BYTE* bytes, WORD n) {
    link_count_discarded(n);
    if (!trace_on) return;
    begin();
    line.add("rx dropped (%s) ", reason);
    add_hex(bytes, n);
    add_decoded(bytes, n);
    finish();
}

void trace_skipped(WORD n) {
    link_count_skipped(n);
    trace_event("rx skipped %u byte(s) outside a frame", unsigned(n));
}

void trace_retry(int attempt, int of) {
    link_count_retry();
    trace_event("retry %d of %d", attempt, of);
}

void trace_timeout(int ticks) {
    link_count_timeout();
    trace_event("no answer within %d ticks", ticks);
}

void trace_event(const char* fmt, ...) {
    if (!trace_on) return;
    begin();
    va_list ap;
    va_start(ap, fmt);
    // Formats straight into the buffer because add takes no va_list. line.n is not advanced, so
    // nothing may be added between this and finish.
    int w = vsnprintf(line.text + line.n, sizeof line.text - line.n, fmt, ap);
    va_end(ap);
    (void)w;
    finish();
}

void trace_send_held(void) {
    if (!trace_on) return;
    PlatLineState st = uart_send_held();
    begin();
    line.add("send held: ");
    if (no_flow) line.add("CTS not looked at");
    else if (st.cts < 0) line.add("CTS not reported");
    else line.add("CTS %s", st.cts ? "on" : "off");
    if (st.queued < 0) line.add(", queue not reported");
    else line.add(", %ld byte(s) still queued", st.queued);
    finish();
}
