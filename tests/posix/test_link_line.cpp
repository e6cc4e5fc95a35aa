// The serial line of the link tests (test_link_line.h): a real
// pseudo-terminal opened through UART_OPEN, with the hand-driven ticks.
#include "test_link_line.h"

#include "crc/pccrc.h"
#include "hw/pctimer.h"
#include "hw/pcuart.h"
#include "platform/platform_seams.h"
#include "protocol/pcmsg.h"
#include "protocol/pcomapi.h"
#include "ui/pcui.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace linktest {

Line::Line(int idle_ms, WORD divisor, bool open) {
    snprintf(port_path, sizeof port_path, "%s", pty.path.c_str());
    COMPORT = 1;
    pctimer_reset();
    pcmsg_reset();
    snd_rcv_reset();
    plat_tick_manual(true, idle_ms);
    // The clock starts at 1000, so a wait of 80 idle ticks ends at 1080.
    plat_tick_set(1000);
    if (open) UART_OPEN(1, 3, divisor);
}

Line::~Line() {
    UART_CLOSE(1);
    plat_tick_manual(false, 0);
    port_path[0] = '\0';
}

static int pending(int fd) {
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

void Line::feed(const Bytes& bytes) const {
    // Unread bytes count too: with 18 waiting, feeding 18 more waits for 36, giving up after about
    // two seconds.
    int before = pending(pty.slave);
    pty.write(bytes);
    for (int i = 0; i < 2000 && pending(pty.slave) < before + int(bytes.size()); ++i) usleep(1000);
}

Bytes Line::sent(int timeout_ms, size_t want) const {
    return pty.read(timeout_ms, want);
}

void Line::back_up() const {
    int fl = fcntl(pty.slave, F_GETFL);
    fcntl(pty.slave, F_SETFL, fl | O_NONBLOCK);
    unsigned char junk[4096] = {0};
    // The kernel moves its buffers on behind the writes and then takes a
    // little more (poll may say full while a short write still fits): stop
    // only when not even one byte has gone in for a while.
    for (int idle = 0; idle < 20;) {
        ssize_t n = ::write(pty.slave, junk, sizeof junk);
        // A full-size write may be refused where a single byte still fits.
        if (n <= 0) n = ::write(pty.slave, junk, 1);
        if (n > 0) {
            idle = 0;
            continue;
        }
        ++idle;
        usleep(10000);
    }
    fcntl(pty.slave, F_SETFL, fl);
}

Peer::Peer(const Line& line, Bytes reply, size_t want)
    : thread_([this, &line, reply = std::move(reply), want] {
          // The reply goes out after the read ends, even if fewer than `want` bytes came.
          got_ = line.sent(5000, want);
          line.pty.write(reply);
      }) {}

Peer::~Peer() {
    if (thread_.joinable()) thread_.join();
}

Bytes Peer::request() {
    if (thread_.joinable()) thread_.join();
    return got_;
}

Bytes frame(const Bytes& msg, WORD des, WORD src, int len_field) {
    WORD len = len_field >= 0 ? WORD(len_field) : WORD(msg.size());
    Bytes f;
    f.reserve(msg.size() + 11);
    for (BYTE b : {BYTE(0x32), BYTE(0x32), BYTE(0x02), BYTE(des), BYTE(des >> 8), BYTE(src), BYTE(src >> 8), BYTE(len), BYTE(len >> 8)}) f.push_back(b);
    for (BYTE b : msg) f.push_back(b);
    // The check word skips the three lead bytes 32 32 02; 0xC3B4 goes out as B4 C3.
    WORD crc = WORD(CRCGENN(CRC_START, f.data() + 3, DWORD(f.size() - 3)) ^ 0xFFFF);
    f.push_back(BYTE(crc));
    f.push_back(BYTE(crc >> 8));
    return f;
}

}  // namespace linktest
