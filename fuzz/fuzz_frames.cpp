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
#include "harness.h"
#include "errors/pcermsg.h"
#include "hw/pcuart.h"
#include "platform/platform.h"
#include "protocol/pcmsg.h"
#include "protocol/pctrace.h"
#include "ui/pcui.h"

#include <cstdio>
#include <cstring>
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

int master = -1;
int slave = -1;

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

void write_all(int fd, const std::vector<uint8_t>& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = write(fd, s.data() + done, s.size() - done);
        fuzz::check(w > 0, "write to the pseudo-terminal");
        done += size_t(w);
    }
}

int pending_input() {
    int n = 0;
    fuzz::check(ioctl(slave, FIONREAD, &n) == 0, "FIONREAD");
    return n;
}

// Waits until the whole stream has reached the line's input queue, so that
// a short time budget cannot run out while bytes are still on their way.
void wait_delivered(size_t n) {
    for (int i = 0; i < 2000 && pending_input() < int(n); i++) usleep(500);
    fuzz::check(pending_input() == int(n), "the stream did not reach the line");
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

// Everything the system has sent onto the line so far.
std::vector<uint8_t> sent_bytes() {
    std::vector<uint8_t> out;
    for (;;) {
        pollfd pf{master, POLLIN, 0};
        if (poll(&pf, 1, 0) <= 0) return out;
        uint8_t buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        fuzz::check(n > 0, "read the line");
        out.insert(out.end(), buf, buf + n);
    }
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
void send_saved_response() {
    fuzz::check(SEND_MSG(1, SAVED_MSG.data(), WORD(SAVED_MSG.size()), 363, MSG_TYP_RESPONSE) == 0, "SEND_MSG");
    std::vector<uint8_t> want = saved_frame(), got;
    for (int i = 0; i < 2000 && got.size() < want.size(); i++) {
        std::vector<uint8_t> more = sent_bytes();
        got.insert(got.end(), more.begin(), more.end());
        if (got.size() < want.size()) usleep(500);
    }
    fuzz::check(got == want, "the response went out otherwise than framed");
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The waiting indicator writes to standard output.
    fuzz::quiet_stdout();
    fuzz::check(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0, "openpty");
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    snprintf(PORTPATH, sizeof PORTPATH, "%s", ttyname(slave));
    COMPORT = 1;
    plat_tick_manual(true, 1);
    UART_OPEN(1, 3, 12);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return -1;
    PCMSG_RESET();
    if (data[0] & 2) RESET_SEQ();
    const bool saved = data[0] & 4;
    const size_t stream_max = saved ? STREAM_MAX_SAVED : STREAM_MAX;
    char why[256];
    const bool traced = data[0] & 8;
    // A regular file: the trace refuses devices such as /dev/null.
    static const std::string trace = fuzz::scratch_dir() + "/trace";
    if (traced) fuzz::check(TRACE_OPEN(trace.c_str(), why, sizeof why) == 0, "TRACE_OPEN");
    if (saved) send_saved_response();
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
    write_all(master, s);
    wait_delivered(s.size());
    std::vector<Msg> got = receive_all(s.size());
    if (traced) TRACE_CLOSE();
    long copies = saved_copies(sent_bytes());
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
