// What the serial line says when it goes wrong, on real pseudo-terminals:
// a device that goes away, a port held through a UUCP lock file, a port
// without a UART, a device the user may not open, the rate read back, the trace at a send time-out;
// and the reads a paced answer costs, and the wait for the bytes expected.
#include "test_link_line.h"

#include "errors/pcermsg.h"
#include "hw/pctimer.h"
#include "hw/pcuart.h"
#include "platform/platform_seams.h"
#include "platform/posix/serial_posix.h"
#include "protocol/pcomapi.h"
#include "protocol/pctrace.h"
#include "ui/pcui.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using linktest::Bytes;
using linktest::Line;
using support::hex;

namespace {

// The first send or receive after the far side closed fails at once, with
// one warning naming the device and the system's reason, however many
// calls fail after it.
TEST(LineFaults, LostDeviceWarnsOnceAndFailsAtOnce) {
    for (bool send_first : {true, false}) {
        std::string path;
        support::Output o = support::run_in_child([&] {
            plat_con_force_raw(true);
            Line line;
            close(line.pty.master);  // the far side goes, as a pulled adapter does
            line.pty.master = -1;
            BYTE buf[525] = {0};
            TYP_ATIMETICKS t = 300;
            int16_t first = send_first ? UART_SEND(1, buf, 20, 300) : UART_RECV(1, buf, sizeof buf, &t);
            int16_t again = send_first ? UART_RECV(1, buf, sizeof buf, &t) : UART_SEND(1, buf, 20, 300);
            plat_con_printf("|%d %d %u|%s", first, again, unsigned(SYSTEMTIMER()), line.pty.path.c_str());
            plat_con_flush();
        });
        size_t bar = o.out.rfind('|');
        ASSERT_NE(bar, std::string::npos) << o.out;
        path = o.out.substr(bar + 1);
        EXPECT_EQ(o.out, "\n**Warning** Lost " + path + ": Input/output error|-56 -56 1000|" + path)
            << (send_first ? "send first" : "receive first");
    }
}

// What stands at the lock's name: /var/lock is writable by everyone, so
// anyone may plant something there.
enum class LockAs { file, fifo, link };

struct LockCase {
    const char* what;
    std::string text;  // the lock file's content ("" none)
    bool refused;
    LockAs as = LockAs::file;
    bool port_by_link = false;  // -p names a link to the device (the lock has the device's name)
};

std::string ascii_pid(pid_t pid) {
    char b[16];
    snprintf(b, sizeof b, "%10d\n", int(pid));
    return b;
}

std::string binary_pid(pid_t pid) {
    int32_t v = pid;
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

pid_t dead_pid() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

TEST(LineFaults, UucpLockOfALiveProcessMeansInUse) {
    pid_t me = getpid();  // the program's parent here: alive, and not the opener
    const LockCase cases[] = {
        {"ten ASCII digits of a live process", ascii_pid(me), true},
        {"a 4-byte binary number of a live process", binary_pid(me), true},
        {"no lock file", "", false},
        {"a stale lock: its process is gone", ascii_pid(dead_pid()), false},
        {"text that is no process number", "garbage\n", false},
        {"a FIFO planted at the lock's name: no wait for a writer", "", false, LockAs::fifo},
        {"a link to a live process's lock: not followed", ascii_pid(me), false, LockAs::link},
        {"the port named through a link, locked under its device's name", ascii_pid(me), true, LockAs::file, true},
    };
    for (const LockCase& c : cases) {
        support::TempDir locks;
        support::Pty pty;
        std::string name = pty.path.substr(pty.path.rfind('/') + 1);
        std::string lock = locks.file("LCK.." + name);
        std::string written = c.as == LockAs::link ? locks.file("elsewhere") : lock;
        if (!c.text.empty()) std::ofstream(written, std::ios::binary) << c.text;
        if (c.as == LockAs::link) {
            ASSERT_EQ(symlink(written.c_str(), lock.c_str()), 0);
        }
        if (c.as == LockAs::fifo) {
            ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0);
        }
        std::string port = c.port_by_link ? locks.file("card-port") : pty.path;
        if (c.port_by_link) {
            ASSERT_EQ(symlink(pty.path.c_str(), port.c_str()), 0);
        }
        support::Output o = support::run_in_child([&] {
            alarm(5);  // a hang ends the child, with nothing printed
            posix_port_lock_dir(locks.path.c_str());
            snprintf(port_path, sizeof port_path, "%s", port.c_str());
            UART_OPEN(1, 3, 12);
            BYTE b = 0;
            printf("|%d", UART_SEND(1, &b, 1, 5));
        });
        std::string busy = "\n**Warning** Cannot open " + port + ": Device or resource busy (locked by process " +
                           std::to_string(me) + ": " + lock + ")|-56";
        EXPECT_EQ(o.out, c.refused ? busy : "|0") << c.what;
    }
    // The opener's own number in the lock is no other program's lock.
    support::TempDir locks;
    support::Pty pty;
    support::Output o = support::run_in_child([&] {
        std::ofstream(locks.file("LCK.." + pty.path.substr(pty.path.rfind('/') + 1))) << ascii_pid(getpid());
        posix_port_lock_dir(locks.path.c_str());
        char why[256] = "";
        int h = plat_port_open(pty.path.c_str(), 9600, why, sizeof why);
        printf("%d %s", h >= 0, why);
    });
    EXPECT_EQ(o.out, "1 ");
}

// An open that fails with EIO (as on an 8250 port without a UART; the slave
// of a pseudo-terminal not yet unlocked fails so too) says the port is
// absent when sysfs gives the device's type as 0, and gives the system's
// reason otherwise. The type is the device's own, also through a link.
TEST(LineFaults, AbsentUartIsSaidToBeAbsent) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);  // and no unlockpt
    const std::string dev = ptsname(master);
    const std::string name = dev.substr(dev.rfind('/') + 1);
    const std::string absent = "No UART present: the port is absent";
    const struct {
        const char* what;
        const char* type;  // sysfs's type file, nullptr none
        bool via_link;
        std::string reason;
    } cases[] = {
        {"type 0", "0\n", false, absent},
        {"type 0, the port named through a link", "0\n", true, absent},
        {"a UART of type 4", "4\n", false, "Input/output error"},
        {"no type file", nullptr, false, "Input/output error"},
    };
    for (const auto& c : cases) {
        support::TempDir root;
        std::string sys = root.file("sys");
        std::filesystem::create_directories(sys + "/class/tty/" + name);
        if (c.type) std::ofstream(sys + "/class/tty/" + name + "/type") << c.type;
        std::string path = c.via_link ? root.file("ttyS1") : dev;
        if (c.via_link) {
            ASSERT_EQ(symlink(dev.c_str(), path.c_str()), 0);
        }
        support::Output o = support::run_in_child([&] {
            posix_port_roots(sys.c_str(), nullptr);
            snprintf(port_path, sizeof port_path, "%s", path.c_str());
            UART_OPEN(1, 3, 12);
            BYTE b = 0;
            printf("|%d", UART_SEND(1, &b, 1, 5));
        });
        EXPECT_EQ(o.out, "\n**Warning** Cannot open " + path + ": " + c.reason + "|-56") << c.what;
    }
    close(master);
}

// A user outside the device's group is told which group it is.
TEST(LineFaults, PermissionDeniedNamesTheDevicesGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the device to a group and drop to another user";
    support::Pty pty;
    const gid_t gid = 5;
    group* g = getgrgid(gid);
    ASSERT_NE(g, nullptr) << "no group " << gid;
    std::string group_name = g->gr_name;
    ASSERT_EQ(fchown(pty.slave, 0, gid), 0);
    ASSERT_EQ(fchmod(pty.slave, 0660), 0);
    support::Output o = support::run_in_child([&] {
        gid_t none[1] = {65534};
        if (setgroups(1, none) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            printf("cannot drop privileges");
            return;
        }
        char why[256] = "";
        int h = plat_port_open(pty.path.c_str(), 9600, why, sizeof why);
        printf("%d %s", h, why);
    });
    EXPECT_EQ(o.out, "-1 Permission denied (the device belongs to group " + group_name + ")");
}

// Every rate the command line takes reads back as set, so no rate warning
// is printed on a line that took it.
TEST(LineFaults, RateReadsBackAsSetAndNoWarningFollows) {
    for (WORD divisor : {WORD(48), WORD(12), WORD(6), WORD(3), WORD(2)}) {
        support::Pty pty;
        char why[256] = "";
        long baud = 115200 / divisor;
        int h = plat_port_open(pty.path.c_str(), baud, why, sizeof why);
        ASSERT_GE(h, 0) << why;
        EXPECT_EQ(plat_port_rate(h), baud);
        plat_port_close(h);
        support::Output o = support::run_in_child([&] {
            snprintf(port_path, sizeof port_path, "%s", pty.path.c_str());
            UART_OPEN(1, 3, divisor);
            printf("|");
        });
        EXPECT_EQ(o.out, "|") << baud;
    }
}

// A pseudo-terminal reports neither CTS nor its queue: the trace says so
// at a send time-out, and the program does not warn about CTS.
TEST(LineFaults, SendTimeOutOnALineWithoutStateTracesWhatItKnows) {
    support::TempDir dir;
    char why[256];
    ASSERT_EQ(trace_open(dir.file("wire.log").c_str(), why, sizeof why), 0) << why;
    support::Output o;
    {
        Line line;
        line.back_up();
        tMSG m;
        memcpy(&m, "\x03\x00\xB0\x00", 4);
        WORD len = 4;
        EXPECT_EQ(SND_RCV_MSG(1, &m, &len, 5), ERR_COM_TIMEOUT);
        PlatLineState held = uart_send_held();
        EXPECT_EQ(held.cts, -1);
        EXPECT_EQ(held.queued, -1);
        o = support::run_in_child([] {
            uart_explain(ERR_COM_TIMEOUT);
            printf("|");
        });
    }
    trace_close();
    EXPECT_EQ(o.out, "|");
    std::ifstream f(dir.file("wire.log"));
    int failed = 0, held = 0;
    for (std::string l; std::getline(f, l);) {
        if (l.find("send failed (-52)") != std::string::npos) ++failed;
        if (l.find("send held: CTS not reported, queue not reported") != std::string::npos) ++held;
    }
    // The failed attempt's discard lets the retries out onto the line.
    EXPECT_GE(failed, 1);
    EXPECT_EQ(held, failed) << "one line after each send time-out";
}

// Read calls of this thread so far.
long reads_so_far() {
    std::ifstream io("/proc/thread-self/io");
    for (std::string key; io >> key;) {
        long v = 0;
        io >> v;
        if (key == "syscr:") return v;
    }
    return -1;
}

const Bytes PACED_ANSWER = hex("32 32 02 00 00 00 00 07 00 03 40 46 00 02 00 00 B4 C3");

// Receives PACED_ANSWER, written a byte every 3 ms by a thread as from a
// card at its line rate, within `ticks`; returns the reads it cost, less
// what reading the count itself costs.
long reads_for_paced_answer(const Line& line, TYP_ATIMETICKS ticks) {
    std::thread card([&] {
        for (unsigned char b : PACED_ANSWER) {
            usleep(3000);
            line.pty.write({b});
        }
    });
    long own = reads_so_far();
    long before = reads_so_far();
    own = before - own;
    BYTE buf[525];
    int16_t r = UART_RECV(1, buf, sizeof buf, &ticks);
    long reads = reads_so_far() - before - own;
    card.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Bytes(buf, buf + uart_recv_count()), PACED_ANSWER);
    return reads;
}

// An answer that arrives byte by byte costs at most one read per byte:
// after a read that emptied the device the next look is the wait's poll,
// not a read that comes back empty.
TEST(LineFaults, PacedAnswerCostsOneReadPerByte) {
    if (reads_so_far() < 0) GTEST_SKIP() << "no /proc/thread-self/io";
    Line line;
    plat_tick_manual(false, 0);  // real time: the bytes come at their own pace
    // One read a byte, and a few around them (the first look, reading the
    // count itself); two a byte without the mend.
    EXPECT_LT(reads_for_paced_answer(line, 30000), long(PACED_ANSWER.size() * 3 / 2));
}

// Told the bytes of the frame still due, the wait wakes when they are all
// in: a paced answer costs a read for its head and one for its body (and the
// first look), not one a byte. A tick passes only after two seconds without
// a wake-up, so the machine's load cannot bring the wait's last tick near.
TEST(LineFaults, PacedAnswerWakesForItsHeadAndItsBody) {
    if (reads_so_far() < 0) GTEST_SKIP() << "no /proc/thread-self/io";
    Line line(linktest::ANSWERING_PEER_IDLE_MS);
    EXPECT_LE(reads_for_paced_answer(line, 300), 3);
}

// The wait for the bytes expected, on the platform's port: when it ends and
// what a read then finds. Ticks by hand, 1 ms a tick of an idle wait; the
// bytes are on the line before the wait begins.
TEST(LineFaults, WaitForExpectedBytesCases) {
    struct Case {
        const char* what;
        size_t on_line;  // bytes the far side wrote
        uint32_t expect;
        WORD ticks;  // the wait's end, from now
        int result;
        WORD waited;  // ticks the wait took
    } cases[] = {
        {"all expected are in: at once", 9, 9, 20, 1, 0},
        {"more than expected: at once", 20, 9, 20, 1, 0},
        {"fewer: the tick before the end, then what is there", 4, 9, 20, 1, 19},
        {"fewer, with one tick left: at once", 4, 9, 1, 1, 0},
        {"nothing expected: the first byte", 1, 0, 20, 1, 0},
        {"one expected: the first byte", 1, 1, 20, 1, 0},
        {"a frame longer than a read takes whole under VMIN: 64 wake it", 255, 525, 20, 1, 0},
        {"nothing comes: the end", 0, 9, 20, 0, 20},
    };
    for (const Case& c : cases) {
        support::Pty pty;
        plat_tick_manual(true, 1);
        plat_tick_set(1000);
        char why[256];
        int h = plat_port_open(pty.path.c_str(), 57600, why, sizeof why);
        ASSERT_GE(h, 0) << why;
        Bytes sent(c.on_line);
        for (size_t i = 0; i < sent.size(); ++i) sent[i] = BYTE(i * 7 + 1);
        if (!sent.empty()) pty.write(sent);
        // The bytes are readable before the wait begins (a tick apart
        // would not show whether the wait woke early).
        int in = 0;
        for (int i = 0; i < 2000 && ioctl(pty.slave, FIONREAD, &in) == 0 && size_t(in) < sent.size(); ++i) usleep(1000);
        plat_port_expect(h, c.expect);
        int r = plat_port_wait(h, false, WORD(1000 + c.ticks));
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(plat_tick_now(), WORD(1000 + c.waited)) << c.what;
        Bytes got;
        for (int b; (b = plat_port_getc(h)) >= 0;) got.push_back(BYTE(b));
        EXPECT_EQ(got, sent) << c.what << ": every byte there is taken (" << got.size() << " of " << sent.size() << ")";
        plat_port_close(h);
        plat_tick_manual(false, 0);
    }
}

}  // namespace
