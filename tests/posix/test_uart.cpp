// The serial port driver over a real pseudo-terminal: open and close, the
// send time-out, the frame start hunt, the length from the head, the body
// limit and the time left.
#include "test_link_line.h"

#include "errors/pcermsg.h"
#include "hw/pctimer.h"
#include "hw/pcuart.h"
#include "platform/platform.h"
#include "ui/pcui.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using linktest::Bytes;
using linktest::Line;
using support::hex;

namespace {

const Bytes RESPONSE = hex("32 32 02 00 00 00 00 07 00 03 40 46 00 02 00 00 B4 C3");

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Received {
    int16_t result;
    Bytes bytes;     // what UART_RECV stored
    int16_t left;    // the time left it handed back
};

Received receive(WORD size = 525, TYP_ATIMETICKS timeout = 200) {
    BYTE buf[1024];
    memset(buf, 0xEE, sizeof buf);
    TYP_ATIMETICKS t = timeout;
    int16_t r = UART_RECV(1, buf, size, &t);
    EXPECT_EQ(buf[size], 0xEE) << "written past the buffer";
    return {r, Bytes(buf, buf + uart_recv_count()), t};
}

bool same_termios(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace

TEST(Uart, PortsOutsideOneToFourAreRefusedUntouched) {
    Line line;
    for (int port : {0, 5, 8, 9, 255}) {
        TICKERTMR = 7;
        FLASHERTMR = 9;
        BYTE buf[525];
        TYP_ATIMETICKS t = 50;
        EXPECT_EQ(UART_SEND(BYTE(port), buf, 3, 50), ERR_COM_BAD_PORT) << port;
        EXPECT_EQ(UART_RECV(BYTE(port), buf, sizeof buf, &t), ERR_COM_BAD_PORT) << port;
        EXPECT_EQ(TICKERTMR, 7);
        EXPECT_EQ(FLASHERTMR, 9);
        EXPECT_EQ(SYSTEMTIMER(), 1000);
    }
    EXPECT_TRUE(line.sent(50).empty());
}

TEST(Uart, SendsTheBytesAsTheyStand) {
    Line line;
    Bytes out = hex("00 01 32 02 FF 0D 11 13");  // flow-control and frame bytes pass unchanged
    EXPECT_EQ(UART_SEND(1, out.data(), WORD(out.size()), 20), 0);
    EXPECT_EQ(line.sent(500, out.size()), out);
}

TEST(Uart, CountAndTimeOutOfZero) {
    Line line;
    BYTE b[4] = {1, 2, 3, 4};
    EXPECT_EQ(UART_SEND(1, b, 0, 20), 0);           // nothing to send: done at once
    EXPECT_EQ(UART_SEND(1, b, 4, 0), ERR_COM_TIMEOUT);  // no time: no byte moves
    EXPECT_EQ(UART_SEND(1, b, 4, -5), ERR_COM_TIMEOUT);
    EXPECT_TRUE(line.sent(100).empty());
    line.feed(RESPONSE);
    Received r = receive(525, 0);
    EXPECT_EQ(r.result, ERR_COM_TIMEOUT);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_EQ(SYSTEMTIMER(), 1000);
    r = receive();  // the frame is still there for the next call
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.bytes, RESPONSE);
}

TEST(Uart, HeldLineTimesOutAndCloseDoesNotHang) {
    // A far side that takes nothing (a full pseudo-terminal here, CTS held
    // off on a real line): the send waits out its time-out, no longer.
    Line line;
    line.back_up();
    BYTE b[64] = {0};
    EXPECT_EQ(UART_SEND(1, b, sizeof b, 30), ERR_COM_TIMEOUT);
    EXPECT_EQ(SYSTEMTIMER(), 1030);
    uint64_t t0 = plat_msec_now();
    UART_CLOSE(1);
    EXPECT_LT(plat_msec_now() - t0, 1000u);
    EXPECT_EQ(UART_SEND(1, b, 1, 5), ERR_COM_BAD_PORT);  // closed
}

TEST(Uart, DeviceThatGoesAwayFailsAtOnce) {
    Line line;
    close(line.pty.master);  // the far side hangs up, as an unplugged adapter does
    line.pty.master = -1;
    BYTE buf[525];
    TYP_ATIMETICKS t = 300;
    EXPECT_EQ(UART_RECV(1, buf, sizeof buf, &t), ERR_COM_BAD_PORT);
    EXPECT_EQ(UART_SEND(1, buf, 20, 300), ERR_COM_BAD_PORT);
    EXPECT_EQ(SYSTEMTIMER(), 1000);  // no waiting for a line that is gone
}

TEST(Uart, CloseRestoresTheLineAsFound) {
    Line line(0, 12, false);
    termios before{};
    ASSERT_EQ(tcgetattr(line.pty.slave, &before), 0);
    before.c_lflag |= ICANON | ECHO;  // a line as an other program left it
    before.c_iflag |= ICRNL;
    before.c_oflag |= OPOST | ONLCR;
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    ASSERT_EQ(tcsetattr(line.pty.slave, TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(line.pty.slave, &before), 0);

    UART_OPEN(1, 3, 6);
    termios open{};
    ASSERT_EQ(tcgetattr(line.pty.slave, &open), 0);
    EXPECT_EQ(cfgetospeed(&open), speed_t(B19200));
    EXPECT_EQ(open.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t(CS8));
    EXPECT_EQ(open.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(open.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(open.c_oflag & OPOST, 0u);
    int excl = 0;
    ASSERT_EQ(ioctl(line.pty.slave, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1);

    UART_CLOSE(1);
    termios after{};
    ASSERT_EQ(tcgetattr(line.pty.slave, &after), 0);
    EXPECT_TRUE(same_termios(before, after));
    // A pseudo-terminal keeps its exclusive flag past the last close: it
    // must have been given back.
    ASSERT_EQ(ioctl(line.pty.slave, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
}

// A line that another program left with software flow control or input
// mapping is taken fully raw: with XOFF on input a real UART's driver would
// put bytes of its own (0x13, 0x11) on the wire to the card whenever the
// input backs up, and the card would take them as frame bytes.
TEST(Uart, OpenLineNeitherMapsNorSendsFlowControlBytes) {
    Line line(0, 12, false);
    termios before{};
    ASSERT_EQ(tcgetattr(line.pty.slave, &before), 0);
    before.c_iflag |= IXON | IXOFF | IXANY | ISTRIP | INLCR | IGNCR | ICRNL | INPCK | PARMRK;
    ASSERT_EQ(tcsetattr(line.pty.slave, TCSANOW, &before), 0);

    UART_OPEN(1, 3, 6);
    termios open{};
    ASSERT_EQ(tcgetattr(line.pty.slave, &open), 0);
    const struct {
        const char* name;
        tcflag_t flag;
    } input_flags[] = {
        {"IXON", IXON},   {"IXOFF", IXOFF}, {"IXANY", IXANY}, {"ISTRIP", ISTRIP}, {"INLCR", INLCR},
        {"IGNCR", IGNCR}, {"ICRNL", ICRNL}, {"INPCK", INPCK}, {"PARMRK", PARMRK},
    };
    for (const auto& f : input_flags) EXPECT_EQ(open.c_iflag & f.flag, 0u) << f.name << " left on";
    UART_CLOSE(1);
}

TEST(Uart, PortThatCannotBeOpenedWarnsAndFailsLater) {
    struct Case {
        const char* path;
        const char* why;
    } cases[] = {
        {"/nonexistent/ttyUSB9", "No such file or directory"},
        {"/dev/null", "Inappropriate ioctl for device"},
    };
    for (const Case& c : cases) {
        support::Output o = support::run_in_child([&] {
            snprintf(port_path, sizeof port_path, "%s", c.path);
            UART_OPEN(1, 3, 12);
            BYTE buf[525];
            TYP_ATIMETICKS t = 5;
            printf("|%d %d", UART_SEND(1, buf, 3, 5), UART_RECV(1, buf, sizeof buf, &t));
        });
        EXPECT_EQ(o.out, std::string("\n**Warning** Cannot open ") + c.path + ": " + c.why + "|-56 -56");
    }
}

TEST(Uart, SecondOpenerIsRefused) {
    support::Pty pty;
    char why[256] = "";
    int first = plat_port_open(pty.path.c_str(), 9600, why, sizeof why);  // the program holding it
    ASSERT_GE(first, 0) << why;
    auto second_program = [&] {
        snprintf(port_path, sizeof port_path, "%s", pty.path.c_str());
        UART_OPEN(1, 3, 12);
        BYTE b = 0;
        printf("|%d", UART_SEND(1, &b, 1, 5));
    };
    support::Output o = support::run_in_child(second_program);
    EXPECT_EQ(o.out, "\n**Warning** Cannot open " + pty.path + ": Device or resource busy|-56");
    plat_port_close(first);
    o = support::run_in_child(second_program);  // given back at close
    EXPECT_EQ(o.out, "|0");
}

TEST(Uart, ReceiveCases) {
    Bytes head7 = Bytes(RESPONSE.begin(), RESPONSE.begin() + 9);
    Bytes len0 = hex("32 32 02 00 00 00 00 00 00 AA BB");
    Bytes len514 = hex("32 32 02 00 00 00 00 02 02");
    len514.resize(525, 0x5A);
    Bytes len1000 = hex("32 32 02 00 00 00 00 E8 03");
    len1000.resize(600, 0x5A);
    struct Case {
        const char* what;
        Bytes line;
        WORD size;
        TYP_ATIMETICKS timeout;
        int16_t result;
        Bytes stored;
        int16_t left;
        WORD skipped;  // bytes the hunt dropped
    } cases[] = {
        {"a frame starts at the 32 32 02 behind a stray byte", cat(hex("55"), RESPONSE), 525, 200, 0, RESPONSE, 200, 1},
        {"a third 32 drops the hunt and the 02 falls in state 0", hex("32 32 32 02 00 00 00 00 02 00 03 40"), 525, 60,
         ERR_COM_TIMEOUT, {}, 0, 12},
        {"... and the next real start is found", cat(hex("32 32 32 02"), RESPONSE), 525, 200, 0, RESPONSE, 200, 4},
        {"a byte between the 32s starts the hunt over", cat(hex("32 41"), RESPONSE), 525, 200, 0, RESPONSE, 200, 2},
        {"bytes between frames are skipped", cat(hex("00 FF 13 11 02 41"), RESPONSE), 525, 200, 0, RESPONSE, 200, 6},
        {"len 0 is followed by exactly two bytes", cat(len0, hex("CC DD")), 525, 200, 0, len0, 200, 0},
        {"len 514 makes 525 bytes", len514, 525, 200, 0, len514, 200, 0},
        {"a len beyond the buffer stops at the full buffer", len1000, 525, 200, 0,
         Bytes(len1000.begin(), len1000.begin() + 525), 200, 0},
        {"a buffer smaller than the head", RESPONSE, 5, 200, 0, Bytes(RESPONSE.begin(), RESPONSE.begin() + 5), 200, 0},
        {"the rest never comes: 0 after 54 ticks with the head", head7, 525, 200, 0, head7, 146, 0},
        {"the rest never comes and the time runs out", head7, 525, 40, ERR_COM_TIMEOUT, head7, 0, 0},
        {"only start bytes: a time-out after the whole time", hex("32 32"), 525, 75, ERR_COM_TIMEOUT, hex("32 32"), 0, 0},
    };
    for (const Case& c : cases) {
        Line line;
        line.feed(c.line);
        Received r = receive(c.size, c.timeout);
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_EQ(r.bytes, c.stored) << c.what;
        EXPECT_EQ(r.left, c.left) << c.what;
        EXPECT_EQ(uart_recv_skipped(), c.skipped) << c.what;
        EXPECT_EQ(SYSTEMTIMER(), WORD(1000 + c.timeout - c.left)) << c.what;
    }
}

TEST(Uart, BytesBehindAFrameStayForTheNextCall) {
    Line line;
    Bytes second = hex("32 32 02 00 00 00 00 02 00 0E 40");
    line.feed(cat(cat(RESPONSE, hex("99")), linktest::frame(hex("0E 40"))));
    Received r = receive(525, 100);
    EXPECT_EQ(r.bytes, RESPONSE);
    r = receive(525, r.left);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + 11), second);
    EXPECT_EQ(r.left, 100);  // one budget over both calls, nothing spent waiting
}
