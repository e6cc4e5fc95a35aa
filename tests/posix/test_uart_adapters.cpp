// The serial driver against what real USB adapters report, through the
// POSIX back end's seam on a real pseudo-terminal: a rate rounded by the
// driver, CTS off at the sends (a three-wire cable), a pl2303 whose modem
// status is not known at open, and a close on a line that does not drain.
#include "test_link_line.h"

#include "errors/pcermsg.h"
#include "hw/pctimer.h"
#include "hw/pcuart.h"
#include "platform/platform_seams.h"
#include "platform/posix/serial_posix.h"
#include "protocol/pctrace.h"
#include "ui/pcui.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using linktest::Bytes;
using linktest::Line;

namespace {

// Whatever a test pretends, the next one starts with the devices as they are.
struct Adapter : ::testing::Test {
    void TearDown() override {
        posix_port_pretend(0, -1);
        posix_port_stall_close(false);
        posix_port_roots(nullptr, nullptr);
        no_flow = 0;
    }
};

const char CTS_OFF_SAID[] =
    "\n**Warning** CTS (clear to send) of %s is off: the card or its cable does not raise it;"
    " check the cable, or use --no-flow to send without it";

// The output without the waiting indicators' marks (the ticker's 0xF9, the
// flasher's shades and backspaces).
std::string words_of(const std::string& out) {
    std::string w;
    for (char c : out)
        if (c != '\xF9' && c != '\xB0' && c != '\xB2' && c != '\b') w += c;
    return w;
}

std::string cts_off_said(const std::string& device) {
    char t[512];
    snprintf(t, sizeof t, CTS_OFF_SAID, device.c_str());
    return t;
}

struct RateCase {
    WORD divisor;
    long reported;  // what the driver reads back
    bool warned;
};

// 2 % of the rate asked either way is the same rate; the kernel's own
// tolerance. 57553 is what a CP2102N reports for 57600.
const RateCase RATE_CASES[] = {
    {2, 57553, false},  {2, 57600, false},  {2, 56448, false}, {2, 56447, true},
    {2, 58752, false},  {2, 58753, true},   {2, 56000, true},  {12, 9792, false},
    {12, 9793, true},   {1, 115200, false}, {1, 112000, true}, {6, 18816, false},
};

TEST_F(Adapter, RateWithinTwoPercentOfTheAskedIsNoWarning) {
    for (const RateCase& c : RATE_CASES) {
        support::Pty pty;
        posix_port_pretend(c.reported, -1);
        support::Output o = support::run_in_child([&] {
            snprintf(port_path, sizeof port_path, "%s", pty.path.c_str());
            UART_OPEN(1, 3, c.divisor);
            printf("|");
        });
        std::string warning = "\n**Warning** " + pty.path + " runs at " + std::to_string(c.reported) +
                              " bit/s, not " + std::to_string(115200 / c.divisor) + " bit/s";
        EXPECT_EQ(o.out, (c.warned ? warning : "") + "|") << c.reported << " for " << 115200 / c.divisor;
    }
}

// One send after another on a line whose CTS reads off: the first 18 ticks
// of it say nothing, then the warning comes once, in the send; the run's
// end does not say it again.
TEST_F(Adapter, CtsOffAtTheSendsIsSaidOnceAfterAboutASecond) {
    posix_port_pretend(0, TIOCM_DSR);
    Line line;
    support::Output o = support::run_in_child([&] {
        BYTE b[4] = {1, 2, 3, 4};
        for (TYP_ATIMETICKS t : {10, 10, 30}) {
            int16_t r = UART_SEND(1, b, 4, t);
            plat_con_printf("|%d@%u", r, unsigned(SYSTEMTIMER()));
        }
        uart_explain(ERR_COM_TIMEOUT);
        plat_con_printf("|");
        plat_con_flush();
    });
    EXPECT_EQ(words_of(o.out), "|-52@1010" + cts_off_said(line.pty.path) + "|-52@1020|-52@1050|");
    EXPECT_TRUE(line.sent(50).empty()) << "nothing goes out while CTS is off";
}

// The warning comes on time in a long send whatever the waiting
// indicator's period: here the flasher's, 45 ticks, with CTS raised at tick
// 1030, before its first pass ends.
TEST_F(Adapter, CtsOffIsSaidOnTimeInALongSend) {
    posix_port_pretend(0, TIOCM_DSR);
    posix_port_pretend_cts_at(1030);
    Line line;
    TICKERFLAG = 0;
    support::Output o = support::run_in_child([&] {
        BYTE b[4] = {1, 2, 3, 4};
        int16_t r = UART_SEND(1, b, 4, 60);
        plat_con_printf("|%d", r);
        plat_con_printf("%s", line.sent(500, 4) == Bytes{1, 2, 3, 4} ? " out" : " lost");
        plat_con_flush();
    });
    std::string out = words_of(o.out);
    EXPECT_NE(out.find(cts_off_said(line.pty.path)), std::string::npos) << out;
    EXPECT_NE(out.find("|0 out"), std::string::npos) << out;
}

// CTS off at times, but never for 18 ticks on end, is no three-wire cable:
// no warning, and what was held goes out once CTS comes on.
TEST_F(Adapter, CtsOffForLessThanASecondSaysNothing) {
    posix_port_pretend(0, TIOCM_DSR);
    Line line;
    support::Output o = support::run_in_child([&] {
        BYTE b[4] = {1, 2, 3, 4};
        for (int cts : {0, TIOCM_CTS, 0}) {
            posix_port_pretend(0, TIOCM_DSR | cts);
            plat_con_printf("|%d", UART_SEND(1, b, 4, 12));
            // Read before the next time-out's discard reaches it.
            if (cts) plat_con_printf("%s", line.sent(500, 4) == Bytes{1, 2, 3, 4} ? " out" : " lost");
        }
        uart_explain(ERR_COM_TIMEOUT);
        plat_con_printf("|");
        plat_con_flush();
    });
    EXPECT_EQ(words_of(o.out), "|-52|0 out|-52|");
}

// With --no-flow CTS is not looked at: no warning however long it reads
// off, the bytes go out, and the trace of a send time-out says so.
TEST_F(Adapter, NoFlowLooksNotAtCtsAndTheTraceSaysSo) {
    support::TempDir dir;
    char why[256];
    ASSERT_EQ(trace_open(dir.file("wire.log").c_str(), why, sizeof why), 0) << why;
    posix_port_pretend(0, TIOCM_DSR);
    no_flow = 1;
    support::Output o;
    {
        Line line;
        o = support::run_in_child([&] {
            BYTE b[4] = {1, 2, 3, 4};
            plat_con_printf("|%d", UART_SEND(1, b, 4, 40));
            plat_con_flush();
        });
        EXPECT_EQ(o.out, "|0");
        EXPECT_EQ(line.sent(500, 4), (Bytes{1, 2, 3, 4}));
        line.back_up();
        BYTE big[64] = {0};
        EXPECT_EQ(UART_SEND(1, big, sizeof big, 5), ERR_COM_TIMEOUT);
        trace_send_held();
    }
    trace_close();
    std::ifstream f(dir.file("wire.log"));
    int held = 0;
    for (std::string l; std::getline(f, l);) {
        if (l.find("send held: CTS not looked at") != std::string::npos) ++held;
        EXPECT_EQ(l.find("CTS not reported"), std::string::npos) << l;
    }
    EXPECT_EQ(held, 1);
}

// A sysfs in which the pseudo-terminal's tty is run by `driver`.
struct FakeSys {
    support::TempDir dir;
    explicit FakeSys(const std::string& tty_path, const std::string& driver) {
        std::string name = tty_path.substr(tty_path.rfind('/') + 1);
        std::string drivers = dir.file("bus/usb-serial/drivers/" + driver);
        std::string device = dir.file("devices/usb1/1-1/1-1:1.0/port0");
        std::string tty = dir.file("class/tty/" + name);
        for (const std::string& d : {drivers, device, tty}) {
            for (size_t at = 0; (at = d.find('/', at + 1)) != std::string::npos;) mkdir(d.substr(0, at).c_str(), 0755);
            mkdir(d.c_str(), 0755);
        }
        EXPECT_EQ(symlink(drivers.c_str(), (device + "/driver").c_str()), 0);
        EXPECT_EQ(symlink(device.c_str(), (tty + "/device").c_str()), 0);
        posix_port_roots(dir.path.c_str(), "/dev");
    }
};

struct DoubtCase {
    const char* driver;
    bool held_at_open;  // CTS off believed from the first look
};

// pl2303 reads its modem status as 0 until the chip's first report: a CTS
// of off does not hold the line or count as seen for 18 ticks after the
// open; then it is believed. Another driver's CTS off holds at once.
TEST_F(Adapter, Pl2303CtsIsNotBelievedOffJustAfterTheOpen) {
    const DoubtCase cases[] = {{"pl2303", false}, {"ftdi_sio", true}, {"cp210x", true}};
    for (const DoubtCase& c : cases) {
        SCOPED_TRACE(c.driver);
        support::Pty pty;
        FakeSys sys(pty.path, c.driver);
        char driver[64] = "";
        ASSERT_TRUE(posix_port_driver(pty.path.c_str(), driver, sizeof driver));
        EXPECT_STREQ(driver, c.driver);
        posix_port_pretend(0, TIOCM_DSR);
        char why[256] = "";
        plat_tick_manual(true, 0);
        plat_tick_set(1000);
        int h = plat_port_open(pty.path.c_str(), 57600, why, sizeof why);
        ASSERT_GE(h, 0) << why;
        PlatLineState st{};
        ASSERT_EQ(plat_port_line_state(h, &st), 0);
        EXPECT_EQ(st.cts, c.held_at_open ? 0 : -1);
        BYTE b[3] = {7, 8, 9};
        EXPECT_EQ(plat_port_write(h, b, 3), c.held_at_open ? 0 : 3);
        plat_tick_advance(18);
        ASSERT_EQ(plat_port_line_state(h, &st), 0);
        EXPECT_EQ(st.cts, 0) << "believed after the doubt";
        EXPECT_EQ(plat_port_write(h, b, 3), 0);
        posix_port_pretend(0, TIOCM_DSR | TIOCM_CTS);
        EXPECT_EQ(plat_port_write(h, b, 3), 3);
        plat_port_close(h);
        posix_port_pretend(0, -1);
        posix_port_roots(nullptr, nullptr);
    }
}

// A USB line that does not drain (tcflush reaches nothing there) holds
// close() for its closing_wait, 30 s; the close cuts that wait short.
TEST_F(Adapter, CloseOfAStalledLineIsCutShortRealTimeout) {
    Line line;
    posix_port_stall_close(true);
    UART_CLOSE(1);
    EXPECT_TRUE(posix_port_stall_was_cut());
    BYTE b = 0;
    EXPECT_EQ(UART_SEND(1, &b, 1, 5), ERR_COM_BAD_PORT);  // closed all the same
}

}  // namespace
