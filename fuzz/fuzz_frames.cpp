// The frame receiver over any byte stream, through the code that reads the
// port: the stream is written into a real pseudo-terminal whose other end
// UART_OPEN has opened, and RECV_MSG (UART_RECV, the frame checks, the
// sequence rules) takes frames from it until the line is quiet. The tick
// source is driven by hand, so a quiet line costs a millisecond, not a
// time-out.
//
// Input: one mode byte, then the stream description.
//   bit 0 clear: the rest is the raw stream. Every message RECV_MSG hands
//     out must be a well-formed frame of the stream, in stream order, that
//     the sequence rules allow.
//   bit 0 set: the rest describes good frames with noise between them; each
//     record starts with a byte k: k & 0x80 is noise of (k & 0x3F) + 1 bytes
//     (0x32 taken out, so that noise cannot start a frame); otherwise a frame
//     with an information length chosen by k, then ctl (2 bytes) and the
//     information. Exactly the frames that the sequence rules accept must
//     come out, in order.
//   bit 1 set: RESET_SEQ first (both sequence bits 0), as after the trigger.
//   bit 2 set: a response is sent first, so that the saved response is
//     valid: every repeated request must then bring exactly one copy of it
//     back onto the line until a new request invalidates it. (The stream is
//     kept shorter then, so that the copies fit the line's buffer.)
//   bit 3 set: the wire trace is on, so that its decoder of received and
//     discarded frames reads the stream too.
//
// The harness's own line is no code under test, and what goes wrong on it
// is no finding. A signal makes a pty call return EINTR before it did
// anything (libFuzzer's SIGALRM for -timeout comes every few seconds, with
// no SA_RESTART: a write so cut short once stopped a run as a finding). The
// kernel moves bytes between the two ends in a worker of its own, late
// under load, and a buffer it cannot grow refuses more (EAGAIN on the
// non-blocking ends; a blocking write would wait for a reader that runs
// only after it). So calls are retried until the input's deadline; a line
// that still does not follow skips the input (not kept), and the line is
// opened afresh so that nothing of it reaches the next input.
#include "harness.h"
#include "errors/pcermsg.h"
#include "hw/pcuart.h"
#include "platform/platform_seams.h"
#include "protocol/pcmsg.h"
#include "protocol/pctrace.h"
#include "ui/pcui.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t STREAM_MAX = 4000;        // below the tty's 4096-byte input buffer
constexpr size_t STREAM_MAX_SAVED = 2000;  // room for the repeated responses
constexpr TYP_ATIMETICKS QUIET_TICKS = 2;
constexpr long LINE_DEADLINE_MS = 4000;  // per input, well inside -timeout=10

int master = -1;
int slave = -1;  // the harness's own descriptor of the port's end

// What the line did, reported at exit.
struct LineCounts {
    long eintr = 0, eagain = 0, partial = 0, skipped = 0;
} counts;
long deadline_ms = 0;

// Faults of the line injected by call number, for scripts/test_fuzz.sh:
// FUZZ_FRAMES_FAULTS=N fails every Nth line call, by turns with EINTR,
// with EAGAIN and by moving one byte only; FUZZ_FRAMES_STALL=M stalls the
// line of every Mth input past its deadline.
struct Injected {
    long every = 0, stall_every = 0;
    long calls = 0, inputs = 0;
    bool stalled = false;
} inj;

long env_number(const char* name) {
    const char* v = getenv(name);
    return v ? atol(v) : 0;
}

// Whether an injected fault fails this line call (errno set); it may
// also cut the call to one byte.
bool injected_fault(size_t& n) {
    if (inj.stalled) return errno = EAGAIN, true;
    if (inj.every <= 0 || ++inj.calls % inj.every != 0) return false;
    long turn = inj.calls / inj.every % 3;
    if (turn == 0) return errno = EINTR, true;
    if (turn == 1) return errno = EAGAIN, true;
    n = 1;
    return false;
}

ssize_t line_write(int fd, const uint8_t* p, size_t n) { return injected_fault(n) ? -1 : write(fd, p, n); }
ssize_t line_read(int fd, uint8_t* p, size_t n) { return injected_fault(n) ? -1 : read(fd, p, n); }

long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// After a line call `what` on `fd` that moved nothing (`n` 0 or -1):
// whether to call again, EINTR at once, EAGAIN after a short wait for
// `events`, both until the input's deadline. False: the line did not
// follow, the caller skips the input. Any other error breaks the harness.
bool again(ssize_t n, int fd, short events, const char* what) {
    int err = n == 0 ? EAGAIN : errno;
    if (err == EINTR) {
        counts.eintr++;
    } else if (err == EAGAIN) {
        counts.eagain++;
        pollfd pf{fd, events, 0};
        poll(&pf, 1, 10);
    } else {
        fprintf(stderr, "fuzz_frames: %s: %s\n", what, strerror(err));
        fuzz::check(false, what);
    }
    return !inj.stalled && now_ms() < deadline_ms;
}

// Counts a call that moved fewer bytes than asked.
void note_moved(ssize_t moved, size_t asked) {
    if (moved > 0 && size_t(moved) < asked) counts.partial++;
}

struct Msg {
    std::vector<uint8_t> bytes;  // ctl and info
    bool operator==(const Msg&) const = default;
};

struct SeqModel {
    uint8_t u_seq;
    bool saved_valid = false;
    int responses = 0;
    int resends = 0;  // copies of the saved response sent again
    // Returns whether the link layer must accept a frame with this ctl.
    bool accepts(uint16_t ctl) {
        if (ctl & CTL_REQUEST_BIT) {
            if (((ctl & CTL_SEQ_BIT) != 0) != (u_seq != 0)) {
                if (saved_valid) resends++;
                return false;
            }
            u_seq ^= 1;
            saved_valid = false;
            return true;
        }
        if (!(ctl & CTL_SEQ_BIT)) return false;
        responses++;
        return true;
    }
};

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The frame at `p` of the stream when it is well formed: start bytes, len
// at most 514, complete, check word right. Returns its len, or -1.
int frame_at(const std::vector<uint8_t>& s, size_t p) {
    if (p + 9 > s.size() || s[p] != 0x32 || s[p + 1] != 0x32 || s[p + 2] != 0x02) return -1;
    size_t len = le16(&s[p + 7]);
    if (len > MSG_LEN_MAX || p + 11 + len > s.size()) return -1;
    if (fuzz::crc_bitwise(0xFFFF, &s[p + 3], len + 8) != 0xF0B8) return -1;
    return int(len);
}

// Returns false when the line did not take all of `s` by the deadline.
bool write_all(int fd, const std::vector<uint8_t>& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = line_write(fd, s.data() + done, s.size() - done);
        note_moved(w, s.size() - done);
        if (w > 0)
            done += size_t(w);
        else if (!again(w, fd, POLLOUT, "write to the pseudo-terminal"))
            return false;
    }
    return true;
}

int pending_input() {
    int n = 0;
    fuzz::check(ioctl(slave, FIONREAD, &n) == 0, "FIONREAD");
    return n;
}

// Waits until the whole stream has reached the line's input queue, so that
// a short time budget cannot run out while bytes are still on their way.
// Returns false when it has not by the deadline.
bool wait_delivered(size_t n) {
    for (;;) {
        int p = pending_input();
        fuzz::check(p <= int(n), "more bytes on the line than the stream");
        if (p == int(n)) return true;
        if (now_ms() >= deadline_ms) return false;
        usleep(500);
    }
}

std::vector<Msg> receive_all(size_t stream_size) {
    std::vector<Msg> got;
    for (size_t calls = 0;; calls++) {
        fuzz::check(calls <= stream_size / 11 + 1, "more messages than the stream can hold");
        tMSG m;
        WORD sz = sizeof m;
        int16_t r = RECV_MSG(1, &m, &sz, QUIET_TICKS);
        if (r == ERR_COM_TIMEOUT) break;
        fuzz::check(r == 0, "RECV_MSG failed otherwise than by a time-out");
        fuzz::check(sz <= MSG_LEN_MAX, "message longer than a message");
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&m);
        got.push_back({std::vector<uint8_t>(b, b + sz)});
    }
    fuzz::check(pending_input() == 0, "bytes left on the line after the time-out");
    return got;
}

// Written by the harness behind what the system sent: the kernel keeps the
// order of one end's writes, so the bytes before it are all the system's.
const std::vector<uint8_t> MARK = {0xC3, 'f', 'r', 'a', 'm', 'e', 's', ' ', 'e', 'n', 'd', 0x3C};

bool ends_with_mark(const std::vector<uint8_t>& v) {
    return v.size() >= MARK.size() && std::equal(MARK.begin(), MARK.end(), v.end() - long(MARK.size()));
}

// Everything the system has sent onto the line so far, into `out`. Returns
// false when it has not all come through by the deadline.
bool sent_bytes(std::vector<uint8_t>& out) {
    out.clear();
    if (!write_all(slave, MARK)) return false;
    while (!ends_with_mark(out)) {
        uint8_t buf[4096];
        ssize_t n = line_read(master, buf, sizeof buf);
        if (n > 0)
            out.insert(out.end(), buf, buf + n);
        else if (!again(n, master, POLLIN, "read the line"))
            return false;
    }
    out.resize(out.size() - MARK.size());
    return true;
}

// The saved response: a status answer, as the card's side of the link
// would send it with both saved addresses 0.
const std::vector<uint8_t> SAVED_MSG = {0x03, 0x00, 0x46, 0x00, 0x02, 0x00, 0x00};

std::vector<uint8_t> saved_frame() {
    std::vector<uint8_t> m = SAVED_MSG;
    m[1] = 0x40;  // a response: bit 15 clear, bit 14 set
    return fuzz::frame_bytes(0, 0, m);
}

// Sends the response that becomes the saved one, and takes it off the line.
// Returns false when the line did not follow.
bool send_saved_response() {
    fuzz::check(SEND_MSG(1, SAVED_MSG.data(), WORD(SAVED_MSG.size()), 363, MSG_TYP_RESPONSE) == 0, "SEND_MSG");
    std::vector<uint8_t> got;
    if (!sent_bytes(got)) return false;
    fuzz::check(got == saved_frame(), "the response went out otherwise than framed");
    return true;
}

// The copies of the saved response that came back onto the line, or -1
// when the line holds anything else.
long saved_copies(const std::vector<uint8_t>& line) {
    std::vector<uint8_t> f = saved_frame();
    if (line.size() % f.size() != 0) return -1;
    for (size_t i = 0; i < line.size(); i++)
        if (line[i] != f[i % f.size()]) return -1;
    return long(line.size() / f.size());
}

// Raw stream: every message handed out is the next well-formed frame that
// carries it, and the sequence rules allow it.
void check_sound(const std::vector<uint8_t>& s, const std::vector<Msg>& got, SeqModel seq) {
    size_t cursor = 0;
    for (const Msg& m : got) {
        size_t p = cursor;
        for (; p < s.size(); p++) {
            int len = frame_at(s, p);
            if (len >= 0 && size_t(len) == m.bytes.size() && std::equal(m.bytes.begin(), m.bytes.end(), s.begin() + long(p) + 9))
                break;
        }
        fuzz::check(p < s.size(), "a message that no well-formed frame of the stream carries");
        if (m.bytes.size() >= 2) fuzz::check(seq.accepts(le16(m.bytes.data())), "a frame the sequence rules refuse");
        cursor = p + 11 + m.bytes.size();
    }
}

std::vector<uint8_t> build_stream(const uint8_t* d, size_t n, size_t max, SeqModel& seq, std::vector<Msg>& want) {
    std::vector<uint8_t> s;
    size_t i = 0;
    auto next = [&](uint8_t fill) { return i < n ? d[i++] : fill; };
    while (i < n) {
        uint8_t k = d[i++];
        if (k & 0x80) {
            size_t count = (k & 0x3F) + 1u;
            for (size_t j = 0; j < count && s.size() < max; j++) {
                uint8_t b = next(0x55);
                s.push_back(b == 0x32 ? 0x33 : b);
            }
            continue;
        }
        size_t info = k == 127 ? MSG_INFO_MAX : k < 64 ? k : 64 + (k - 64) * 7u;
        std::vector<uint8_t> msg;
        msg.push_back(next(0));
        msg.push_back(next(0));
        for (size_t j = 0; j < info; j++) msg.push_back(next(0xAA));
        std::vector<uint8_t> f = fuzz::frame_bytes(uint16_t(want.size()), uint16_t(i), msg);
        if (s.size() + f.size() > max) break;
        s.insert(s.end(), f.begin(), f.end());
        if (seq.accepts(le16(msg.data()))) want.push_back({msg});
    }
    return s;
}

// The pseudo-terminal between the harness and UART_OPEN, both of the
// harness's ends non-blocking.
void open_line() {
    fuzz::check(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0, "openpty");
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
    snprintf(port_path, sizeof port_path, "%s", ttyname(slave));
    UART_OPEN(1, 3, 12);
}

int skip_input(const char* what) {
    counts.skipped++;
    fprintf(stderr, "fuzz_frames: input skipped, the pseudo-terminal did not follow (%s)\n", what);
    UART_CLOSE(1);
    close(master);
    close(slave);
    open_line();
    return -1;
}

void report_line() {
    fprintf(stderr, "fuzz_frames: line calls retried after EINTR: %ld, after EAGAIN: %ld; short: %ld; inputs skipped: %ld\n",
            counts.eintr, counts.eagain, counts.partial, counts.skipped);
}

// One input, with the trace (if any) open. Returns what libFuzzer is to
// get, or sets `stuck` where the line did not follow.
int one_input(const uint8_t* data, size_t size, const char*& stuck) {
    const bool saved = data[0] & 4;
    const size_t stream_max = saved ? STREAM_MAX_SAVED : STREAM_MAX;
    if (saved && !send_saved_response()) return stuck = "the saved response", -1;
    SeqModel seq{uSeq, saved};
    const BYTE r_seq0 = rSeq;

    std::vector<Msg> want;
    SeqModel build = seq;
    std::vector<uint8_t> s;
    bool structured = data[0] & 1;
    if (structured) {
        s = build_stream(data + 1, size - 1, stream_max, build, want);
    } else {
        if (size - 1 > stream_max) return -1;
        s.assign(data + 1, data + size);
    }
    if (!write_all(master, s)) return stuck = "the stream not taken", -1;
    if (!wait_delivered(s.size())) return stuck = "the stream not delivered", -1;
    std::vector<Msg> got = receive_all(s.size());
    std::vector<uint8_t> line;
    if (!sent_bytes(line)) return stuck = "what the receiver sent", -1;
    long copies = saved_copies(line);
    fuzz::check(copies >= 0, "the receiver sent something other than the saved response");
    if (!saved) fuzz::check(copies == 0, "a response went out with none saved");

    if (structured) {
        fuzz::check_eq(copies, build.resends, "repeated requests and copies of the saved response differ");
        fuzz::check(got == want, "the good frames did not all come out, in order");
        fuzz::check(uSeq == build.u_seq, "uSeq does not follow the accepted requests");
        fuzz::check(rSeq == (r_seq0 ^ (build.responses & 1)), "rSeq does not follow the accepted responses");
    } else {
        check_sound(s, got, seq);
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The waiting indicator writes to standard output.
    fuzz::quiet_stdout();
    COMPORT = 1;
    plat_tick_manual(true, 1);
    inj.every = env_number("FUZZ_FRAMES_FAULTS");
    inj.stall_every = env_number("FUZZ_FRAMES_STALL");
    open_line();
    atexit(report_line);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return -1;
    deadline_ms = now_ms() + LINE_DEADLINE_MS;
    inj.stalled = inj.stall_every > 0 && ++inj.inputs % inj.stall_every == 0;
    pcmsg_reset();
    if (data[0] & 2) RESET_SEQ();
    char why[256];
    const bool traced = data[0] & 8;
    // A regular file: the trace refuses devices such as /dev/null.
    static const std::string trace = fuzz::scratch_dir() + "/trace";
    if (traced) fuzz::check(trace_open(trace.c_str(), why, sizeof why) == 0, "trace_open");
    const char* stuck = nullptr;
    int r = one_input(data, size, stuck);
    if (traced) trace_close();
    return stuck ? skip_input(stuck) : r;
}
