// The Windows serial port under Wine: line errors survived and a port that
// went away, through the back end's failure seam, on a real line.
// scripts/windows-test.sh maps a COM port to a pseudo-terminal whose other
// end sends back every byte, and names it in CARDUP_WIN_ECHO_PORT.
#include "errors/pcermsg.h"
#include "hw/pcuart.h"
#include "platform/platform.h"
#include "platform/win/serial_win.h"
#include "platform/win/win.h"
#include "ui/pcui.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// About one second of ticks.
constexpr WORD SECOND = 19;

std::string system_text(ULONG err) {
    char t[256];
    win_error_text(err, t, sizeof t);
    return t;
}

// The echo line, opened for one test and closed after it.
struct EchoLine : ::testing::Test {
    int h = -1;
    void SetUp() override {
        const char* port = getenv("CARDUP_WIN_ECHO_PORT");
        if (!port || !*port) GTEST_SKIP() << "no echo line (scripts/windows-test.sh maps one)";
        char why[256] = "";
        h = plat_port_open(port, 57600, why, sizeof why);
        ASSERT_GE(h, 0) << port << ": " << why;
    }
    void TearDown() override {
        for (int op = 0; op < WIN_PORT_OPS; op++) win_port_fail_at(op, 0, 0);
        if (h >= 0) plat_port_close(h);
    }
    // Sends `text` as the UART driver does (a write that takes nothing is
    // followed by a wait for the line). Returns 0, or the first -1 seen.
    int send(const std::string& text) {
        size_t done = 0;
        WORD until = WORD(plat_tick_now() + SECOND);
        while (done < text.size()) {
            int n = plat_port_write(h, reinterpret_cast<const BYTE*>(text.data()) + done,
                                    uint32_t(text.size() - done));
            if (n < 0) return -1;
            done += size_t(n);
            if (n == 0 && plat_port_wait(h, true, until) <= 0) return -1;
        }
        return 0;
    }
    // What comes back within a second, up to `want` bytes; *last is the
    // last wait's result (1 all in, 0 time up, -1 the device failed).
    std::string receive(size_t want, int* last) {
        std::string got;
        WORD until = WORD(plat_tick_now() + SECOND);
        *last = 1;
        while (got.size() < want) {
            int c = plat_port_getc(h);
            if (c >= 0) {
                got += char(c);
                continue;
            }
            *last = plat_port_wait(h, false, until);
            if (*last <= 0) break;
        }
        return got;
    }
};

TEST_F(EchoLine, AnswerArrivesAndTheLineIsAsSet) {
    int last = 0;
    ASSERT_EQ(send("hello"), 0);
    EXPECT_EQ(receive(5, &last), "hello");
    EXPECT_EQ(plat_port_rate(h), 57600);
    PlatLineState st{};
    ASSERT_EQ(plat_port_line_state(h, &st), 0);
    // A pseudo-terminal has no modem lines: it tells neither, as on POSIX.
    EXPECT_EQ(st.cts, -1);
    EXPECT_EQ(st.queued, -1);
    EXPECT_STREQ(plat_port_why(h), "");
}

// A discard drops what came before it, wherever it was held (in the read
// under way, the buffer here, the driver), and nothing that comes after it.
TEST_F(EchoLine, ADiscardDropsWhatCameBeforeItAndNothingAfter) {
    struct {
        const char* what;
        bool read_under_way;   // a wait left a read outstanding before the bytes came
        bool one_taken;        // one byte taken: the rest in the buffer here
    } cases[] = {
        {"a read under way that has found nothing", true, false},
        {"bytes that ended the read under way", true, true},
        {"bytes in the buffer and the driver", false, true},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        if (c.read_under_way) {
            EXPECT_EQ(plat_port_wait(h, false, WORD(plat_tick_now() + 1)), 0);
        }
        if (c.one_taken) {
            ASSERT_EQ(send("stale"), 0);
            Sleep(100);   // the echo is back, not yet taken
            if (!c.read_under_way) {
                EXPECT_EQ(plat_port_getc(h), 's');
            }
        }
        plat_port_discard_input(h);
        int last = 0;
        ASSERT_EQ(send("new"), 0);
        EXPECT_EQ(receive(5, &last), "new");
        EXPECT_EQ(last, 0);   // nothing more came
    }
}

// A read for the bytes expected ends once they are all in, or, for a frame
// cut short, once the line has gone quiet after a byte; it takes no byte
// beyond them, which are left for a read of their own.
TEST_F(EchoLine, AReadForTheBytesExpectedEndsWithThemOrOnAQuietLine) {
    struct {
        const char* what;
        uint32_t expect;
        const char* text;
        long reads;
    } cases[] = {
        {"all that is expected", 5, "hello", 1},
        {"fewer than expected: the line goes quiet", 10, "abc", 1},
        {"more than expected: the rest in a read of its own", 3, "hello", 2},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        plat_port_discard_input(h);
        ASSERT_EQ(send(c.text), 0);
        Sleep(100);   // all of it back, in the driver
        win_port_fail_at(WIN_PORT_READ, 0, 0);
        plat_port_expect(h, c.expect);
        int last = 0;
        EXPECT_EQ(receive(strlen(c.text), &last), c.text);
        EXPECT_EQ(last, 1);
        EXPECT_EQ(win_port_calls(WIN_PORT_READ), c.reads);
    }
}

// The port's warnings come from the layer above the back end, the same on
// every host: a port that is gone, once, with the system's reason; no rate
// warning for a rate taken; no CTS warning on a line without modem status.
TEST(WinUart, WarnsInTheLinesOfEveryHost) {
    const char* port = getenv("CARDUP_WIN_ECHO_PORT");
    if (!port || !*port) GTEST_SKIP() << "no echo line (scripts/windows-test.sh maps one)";
    support::Output o = support::run_in_child([&] {
        snprintf(port_path, sizeof port_path, "%s", port);
        UART_OPEN(1, 3, 2);   // 57600 bit/s
        plat_con_printf("|%ld|", plat_port_rate(0));
        uart_explain(ERR_COM_TIMEOUT);
        win_port_fail_at(WIN_PORT_READ, 1, ERROR_DEVICE_REMOVED);
        BYTE buf[64];
        TYP_ATIMETICKS t = 20;
        int16_t first = UART_RECV(1, buf, sizeof buf, &t);
        BYTE b = 0;
        int16_t again = UART_SEND(1, &b, 1, 20);
        plat_con_printf("|%d %d", first, again);
        plat_con_flush();
        UART_CLOSE(1);
    });
    EXPECT_EQ(o.out, "|57600|\n**Warning** Lost " + std::string(port) + ": " +
                         system_text(ERROR_DEVICE_REMOVED) + "|-56 -56");
}

// Each failure made once, on the first request of its kind, then the
// echo of a short text.
struct FailCase {
    const char* what;
    int op;
    ULONG err;
    ULONG clear_err;   // ClearCommError made to fail with this too (0: not)
    bool survives;
    int times = 1;     // failures of the request in a row
};

const FailCase FAIL_CASES[] = {
    {"a read with a line error", WIN_PORT_READ, ERROR_IO_DEVICE, 0, true},
    {"a read with a parity error", WIN_PORT_READ, ERROR_CRC, 0, true},
    {"a write with a line error", WIN_PORT_WRITE, ERROR_IO_DEVICE, 0, true},
    // usbser.sys ends a wait so now and then: it is issued again.
    {"a read aborted with no line error flagged", WIN_PORT_READ, ERROR_OPERATION_ABORTED, 0, true},
    {"a write aborted with no line error flagged", WIN_PORT_WRITE, ERROR_OPERATION_ABORTED, 0, true},
    {"a read aborted again when issued again", WIN_PORT_READ, ERROR_OPERATION_ABORTED, 0, false, 2},
    {"an aborted read whose errors cannot be cleared", WIN_PORT_READ, ERROR_OPERATION_ABORTED, ERROR_BAD_COMMAND,
     false},
    {"a read of a removed device", WIN_PORT_READ, ERROR_DEVICE_REMOVED, 0, false},
    {"a read refused after an unplug", WIN_PORT_READ, ERROR_ACCESS_DENIED, 0, false},
    {"a read of a pulled FTDI adapter", WIN_PORT_READ, ERROR_BAD_COMMAND, 0, false},
    {"a write to a removed device", WIN_PORT_WRITE, ERROR_DEVICE_REMOVED, 0, false},
    {"a line error that cannot be cleared", WIN_PORT_READ, ERROR_IO_DEVICE, ERROR_BAD_COMMAND, false},
};

TEST_F(EchoLine, LineErrorsCostARetryAndAGonePortEndsEveryCall) {
    for (const FailCase& c : FAIL_CASES) {
        SCOPED_TRACE(c.what);
        plat_port_discard_input(h);
        win_port_fail_at(c.op, 1, c.err);
        win_port_fail_times(c.op, c.times);
        if (c.clear_err) win_port_fail_at(WIN_PORT_CLEAR, 1, c.clear_err);
        int sent = send("abc");
        int last = 0;
        std::string got = sent == 0 ? receive(3, &last) : "";
        if (c.survives) {
            EXPECT_EQ(sent, 0);
            EXPECT_EQ(got, "abc");
            EXPECT_EQ(last, 1);
            EXPECT_STREQ(plat_port_why(h), "");
            continue;
        }
        EXPECT_TRUE(sent < 0 || last < 0) << "sent " << sent << ", last wait " << last;
        EXPECT_EQ(plat_port_why(h), system_text(c.err));
        // Every later call fails at once, with the same reason.
        BYTE b = 'x';
        EXPECT_EQ(plat_port_write(h, &b, 1), -1);
        EXPECT_EQ(plat_port_wait(h, false, WORD(plat_tick_now() + SECOND)), -1);
        EXPECT_EQ(plat_port_getc(h), -1);
        EXPECT_EQ(plat_port_why(h), system_text(c.err));
        // A new open starts afresh.
        TearDown();
        SetUp();
    }
}

// The flow-control characters and limits are the port's own whatever the
// driver or an earlier program left (SetCommState refuses XonChar equal to
// XoffChar): a quarter of the receive queue each way.
TEST(WinPortOpen, FlowControlCharactersAndLimitsAreSetWhateverWasLeft) {
    struct {
        ULONG rx_queue;   // as GetCommProperties tells it, 0 not told
        WORD lim;
    } cases[] = {{4096, 1024}, {0, 1024}, {16384, 4096}, {1000, 250}, {0x20000, 1024}};
    for (const auto& c : cases) {
        DCB d{};
        d.XonChar = d.XoffChar = 0;
        d.XonLim = 0;
        d.XoffLim = 0xFFFF;
        win_serial::line_dcb(d, 57600, true, c.rx_queue);
        EXPECT_EQ(d.XonChar, 0x11) << c.rx_queue;
        EXPECT_EQ(d.XoffChar, 0x13) << c.rx_queue;
        EXPECT_EQ(d.XonLim, c.lim) << c.rx_queue;
        EXPECT_EQ(d.XoffLim, c.lim) << c.rx_queue;
        EXPECT_EQ(d.BaudRate, 57600u);
    }
}

// On the echo line: characters left by an earlier program are replaced
// (Wine keeps them in the tty's VSTART and VSTOP).
TEST(WinPortOpen, CharactersLeftByAnEarlierProgramAreReplaced) {
    const char* port = getenv("CARDUP_WIN_ECHO_PORT");
    if (!port || !*port) GTEST_SKIP() << "no echo line (scripts/windows-test.sh maps one)";
    HANDLE before = CreateFileA(port, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(before, INVALID_HANDLE_VALUE);
    DCB left{};
    left.DCBlength = sizeof left;
    ASSERT_TRUE(GetCommState(before, &left));
    left.XonChar = 'A';
    left.XoffChar = 'B';
    ASSERT_TRUE(SetCommState(before, &left));
    CloseHandle(before);
    char why[256] = "";
    int h = plat_port_open(port, 57600, why, sizeof why);
    ASSERT_GE(h, 0) << why;
    // Wine does not keep a second opener out of a COM port.
    HANDLE look = CreateFileA(port, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(look, INVALID_HANDLE_VALUE);
    DCB now{};
    now.DCBlength = sizeof now;
    EXPECT_TRUE(GetCommState(look, &now));
    CloseHandle(look);
    plat_port_close(h);
    EXPECT_EQ(now.XonChar, 0x11);
    EXPECT_EQ(now.XoffChar, 0x13);
}

// Error 31 from SetCommState is a USB CDC device refusing the settings:
// the reason says what to try, and the port is given up as found.
TEST(WinPortOpen, LineSettingsRefusedByTheDeviceGetAHint) {
    const char* port = getenv("CARDUP_WIN_ECHO_PORT");
    if (!port || !*port) GTEST_SKIP() << "no echo line (scripts/windows-test.sh maps one)";
    win_port_fail_at(WIN_PORT_STATE, 1, ERROR_GEN_FAILURE);
    char why[512] = "";
    EXPECT_EQ(plat_port_open(port, 57600, why, sizeof why), -1);
    EXPECT_EQ(std::string(why), system_text(ERROR_GEN_FAILURE) +
                                    " The device refused the line settings: check the rate, and unplug the"
                                    " adapter and plug it in again.");
    win_port_fail_at(WIN_PORT_STATE, 1, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(plat_port_open(port, 57600, why, sizeof why), -1);
    EXPECT_EQ(std::string(why), system_text(ERROR_INVALID_PARAMETER));
    int h = plat_port_open(port, 57600, why, sizeof why);
    EXPECT_GE(h, 0) << why;
    if (h >= 0) plat_port_close(h);
}

TEST(WinPortOpen, AccessDeniedSaysThatAnotherProgramHoldsThePort) {
    win_port_fail_at(WIN_PORT_OPEN, 1, ERROR_ACCESS_DENIED);
    char why[256] = "";
    EXPECT_EQ(plat_port_open("\\\\.\\COM1", 57600, why, sizeof why), -1);
    EXPECT_EQ(std::string(why), system_text(ERROR_ACCESS_DENIED) +
                                    " Another program holds the port: close it and start again.");
    // Other reasons stand as the system gives them.
    win_port_fail_at(WIN_PORT_OPEN, 1, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat_port_open("\\\\.\\COM1", 57600, why, sizeof why), -1);
    EXPECT_EQ(std::string(why), system_text(ERROR_FILE_NOT_FOUND));
    char small[8];
    win_port_fail_at(WIN_PORT_OPEN, 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat_port_open("\\\\.\\COM1", 57600, small, sizeof small), -1);
    EXPECT_EQ(strlen(small), sizeof small - 1);   // cut, terminated
}

}  // namespace

namespace {

int index_of(const PlatPortInfo* ports, int n, const char* path) {
    for (int i = 0; i < n; i++)
        if (strcmp(ports[i].path, path) == 0) return i;
    return -1;
}

// windows-test.sh maps the echo line as COM5 and as COM10 too.
TEST(WinPortList, TheMappedPortsByNameInNaturalOrder) {
    if (!getenv("CARDUP_WIN_ECHO_PORT")) GTEST_SKIP() << "no mapped ports (scripts/windows-test.sh maps them)";
    PlatPortInfo ports[32];
    int n = plat_port_list(ports, 32);
    ASSERT_GE(n, 2);
    int com5 = index_of(ports, n, "COM5");
    int com10 = index_of(ports, n, "COM10");
    EXPECT_GE(com5, 0);
    EXPECT_GT(com10, com5);   // not "COM10" before "COM5" as text order has it
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(strncmp(ports[i].path, "COM", 3), 0) << ports[i].path;
        EXPECT_EQ(index_of(ports, n, ports[i].path), i) << ports[i].path << " twice";
    }
    // Room for one: the first by path, and the count of them all.
    PlatPortInfo one[1];
    EXPECT_EQ(plat_port_list(one, 1), n);
    EXPECT_STREQ(one[0].path, ports[0].path);
}

}  // namespace
