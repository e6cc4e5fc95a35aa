// The driver's loop over a procedure table, with test steps in a child
// process and a pseudo-terminal as the port; and the real cardup binary's
// command-line errors, --help, --version and ctrl-C while it waits.
#include "driver/cardup.h"
#include "errors/pcermsg.h"
#include "files/pcfile.h"
#include "hw/pctimer.h"
#include "platform/platform_seams.h"
#include "ui/pcui.h"

#include "support/support.h"
#include "cardfw/cardfw.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Ends in the newline, so that after_banner can cut the output right behind the banner line.
const std::string BANNER_END = std::string("Software Download Program Version ") + cardup_version + "\n";
const std::string FAILED = "\nSoftware Download Unsuccessful!\n";
const std::string SUCCEEDED = "\nSoftware Download Successful!\n";

// Test steps: each prints its name and row, so the output shows the order.
int16_t step_result = 0;
// Returns 0, the success result, so that step_ok can pass it straight on. The time-out serves only
// as a label that tells rows with the same code apart.
int16_t say(const char* name, const primitive* p) {
    plat_con_printf("[%s %d/%d]", name, p->fn_code, p->timeout);
    return 0;
}
int16_t step_ok(const primitive* p) { return say("ok", p); }
// The result comes from step_result, so one table entry can stand for any error code a test wants
// to inject.
int16_t step_fail(const primitive* p) {
    say("fail", p);
    return step_result;
}
// Returns success after the switch, so the run goes on and its next row shows which table the
// driver reads.
int16_t step_to_group2(const primitive* p) {
    say("to2", p);
    GROUPID = 2;
    return 0;
}
// The marker behind the raise would break the exact output comparison if the break ever came back
// into the step.
int16_t step_break(const primitive* p) {
    say("break", p);
    plat_break_raise();
    plat_con_printf("[not reached]");
    return 0;
}

// fn_code 0 ok, 1 fail, 2 switches to group 2, 3 raises a break; 4 empty.
const step_fn FNS[SDL_FN_COUNT] = {step_ok, step_fail, step_to_group2, step_break, nullptr,
                                   step_ok, step_ok,   step_ok,        step_ok,    step_ok,
                                   step_ok, step_ok};

const device DEV = {0, 0};

// A command line that CMD_LINE accepts, on a pseudo-terminal's path so that
// no real serial port is touched.
support::Output run_tables(const std::vector<primitive>& g1, const std::vector<primitive>& g2 = {},
               const std::function<void()>& before = [] {}, const std::string& extra = "",
               const step_fn* fns = FNS) {
    // Lives in the parent until the child has ended, so the path in the arguments stays valid for
    // the whole run.
    support::Pty pty;
    std::vector<std::string> args = {"cardup", "-p" + pty.path, "-r38400", "-vSD1.1.0", "-nSDab"};
    if (!extra.empty()) args.push_back(extra);
    auto o = support::run_in_child([&] {
        pcui_reset();
        plat_con_force_raw(true);
        // Runs after the reset, so globals set here survive until the run. Exit handlers
        // registered here are called after those the run registers later, because atexit works in
        // reverse order.
        before();
        // Indexed by group number: g1 is table 1 and g2 is table 2. The command line above starts
        // in group 1.
        group_func tables[5] = {{nullptr, nullptr}, {g1.data(), &DEV}, {g2.data(), &DEV},
                                {nullptr, nullptr}, {nullptr, nullptr}};
        // Built like main's argv: writable pointers into args with a null behind the last one.
        // args must not change from here on, or the pointers dangle.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The count comes from args, not argv, so the closing null is left out of it.
        cardup_run((int)args.size(), argv.data(), tables, fns);
        // Shows up only if cardup_run comes back. The tests expect output without it, and so
        // require that a started run ends the process itself.
        plat_con_printf("[returned]");
    });
    return o;
}

// The output after the banner line, which must end as it should.
std::string after_banner(const std::string& out) {
    size_t end = out.find(BANNER_END);
    // EXPECT does not stop the function, so the next line must return before npos is used in the
    // arithmetic.
    EXPECT_NE(end, std::string::npos) << out;
    if (end == std::string::npos) return out;
    // The first newline of the output must be the banner's own, which proves that no other line
    // was printed ahead of it.
    EXPECT_EQ(out.find('\n'), end + BANNER_END.size() - 1) << out;
    return out.substr(end + BANNER_END.size());
}

// Only the step code and the time-out matter to these tests; the three fields between them stay 0.
constexpr primitive row(BYTE fn, TYP_ATIMETICKS t = 0) { return {fn, 0, 0, 0, t}; }
const primitive END = row(fn_end_of_table);

TEST(Driver, EndOfTableFirstRunsNoStepAndSucceeds) {
    support::Output r = run_tables({END});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), SUCCEEDED);
}

// The time-outs 1, 2 and 3 mark the rows, so a skipped, repeated or swapped row changes the
// expected string.
TEST(Driver, AllRowsRunInOrderThenSuccess) {
    support::Output r = run_tables({row(0, 1), row(5, 2), row(10, 3), END});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), "[ok 0/1][ok 5/2][ok 10/3]" + SUCCEEDED);
}

// The exit status is the low byte of the code: -11 gives 256 - 11 = 245, -52 gives 204, and 71
// stays 71. A negative code without a text, such as -71, is printed as a number. The row with
// time-out 9 must leave no trace.
TEST(Driver, FirstFailureIsPrintedOnceAndEndsTheRun) {
    const struct {
        int16_t err;
        std::string line;
        int status;
    } cases[] = {
        {-11, "\n**Error** Invalid File Type\n", 245},
        {71, "\n**Error** Bad CRC on Downloaded Code in ROM\n", 71},
        {-52, "\n**Error** No Response from NAC within the Time-out Period\n", 204},
        {-71, "\n**Error** -71\n", 185},
    };
    for (auto& c : cases) {
        // Has to be set before run_tables, since the child works on its own copy of the variable.
        step_result = c.err;
        support::Output r = run_tables({row(0), row(1, 7), row(0, 9), END});
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(after_banner(r.out), "[ok 0/0][fail 1/7]" + c.line + FAILED) << c.err;
    }
    // Put back so that the value does not leak into later tests in the same process.
    step_result = 0;
}

// A code whose low 8 bits are 0 would exit 0 and pass a half-programmed
// card in a script: it fails with a status of its own.
TEST(Driver, ACodeWhoseLowByteIsZeroNeverExitsZero) {
    // 0x0100 is 256 and 0xFF00 as int16_t is -256; both have a low byte of 0, as have the other
    // two. Positive codes without a text share one message, negative ones show their number.
    const struct {
        int16_t err;
        std::string line;
    } cases[] = {
        {0x0100, "\n**Error** Unknow Error Returned from NAC\n"},
        {0x4600, "\n**Error** Unknow Error Returned from NAC\n"},
        {(int16_t)0xFF00, "\n**Error** -256\n"},
        {(int16_t)0x8000, "\n**Error** -32768\n"},
    };
    for (auto& c : cases) {
        step_result = c.err;
        support::Output r = run_tables({row(1), END});
        EXPECT_EQ(r.status, EXIT_LOW_BYTE_ZERO) << c.err;
        EXPECT_EQ(after_banner(r.out), "[fail 1/0]" + c.line + FAILED) << c.err;
    }
    step_result = 0;
    // The checks above would also hold if the constant itself were 0, so that is ruled out here.
    EXPECT_NE(EXIT_LOW_BYTE_ZERO, 0);
}

// The index carries over: row 0 of table 1 switches, then rows 1 and 2 of table 2 run. The row
// labelled 20 sits at index 0 and must not appear.
TEST(Driver, AStepChangingTheGroupSwitchesTables) {
    // Row 1 comes from group 2's table, at the next index.
    support::Output r = run_tables({row(2, 1), row(0, 11), END}, {row(0, 20), row(0, 21), row(0, 22), END});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), "[to2 2/1][ok 0/21][ok 0/22]" + SUCCEEDED);
}

// A table without its verification row reaches the flash with no device
// record: the real erase step fails with a code, and the run ends cleanly.
TEST(Driver, ATableReachingTheFlashBeforeAnyFileFailsCleanly) {
    // Passes the program's own step table sdl_fn in place of the printing steps.
    support::Output r = run_tables({row(fn_erase_flash_rom), END}, {}, [] {}, "", sdl_fn);
    EXPECT_EQ(r.status, ERR_SDL_NO_DEVICE & 0xFF);
    EXPECT_EQ(after_banner(r.out), std::string("\n**Error** Software Download Error\n") + FAILED);
}

// Code 4 hits the null entry. Code 11 ends the run although FNS has a step there, and the larger
// codes lie beyond its twelve listed entries. The result stays that of the row before, 0, so the
// verdict is success.
TEST(Driver, EmptyEntryOrCodeAbove11EndsWithThePreviousResult) {
    for (BYTE stop : {BYTE(4), BYTE(11), BYTE(12), BYTE(200), BYTE(255)}) {
        support::Output r = run_tables({row(0, 1), row(stop), row(0, 2), END});
        EXPECT_EQ(r.status, 0) << int(stop);
        EXPECT_EQ(after_banner(r.out), "[ok 0/1]" + SUCCEEDED) << int(stop);
    }
}

TEST(Driver, BreakInAStepClosesTheOpenFileAndExits255) {
    support::TempDir dir;
    dir.write("fw.bin", {1, 2, 3});
    std::string path = dir.file("fw.bin");
    support::Output r = run_tables({row(0), row(3), END}, {}, [&] {
        // Opened inside the child, so the handle belongs to the process that the break ends.
        CURFILEHANDLE = plat_file_open(path.c_str());
        // _exit skips the exit handlers, and status 90 sets a failed preparation apart from the
        // 255 the test expects.
        if (CURFILEHANDLE <= 0) _exit(90);
        // Reports at exit whether the handle is still open.
        static int h = CURFILEHANDLE;
        // An atexit function cannot capture, hence the static copy of the handle. fcntl returns -1
        // once the descriptor is closed. Registered before the run, it prints behind the verdict.
        atexit([] { plat_con_printf(fcntl(h, F_GETFD) == -1 ? "[closed]" : "[open]"); });
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(after_banner(r.out), "[ok 0/0][break 3/0]*** Program Aborted ***\n" + FAILED + "[closed]");
}

// The failed close adds its own error line between the abort line and the verdict, but the status
// remains 255.
TEST(Driver, BreakWhoseCloseFailsReportsTheCloseError) {
    support::Output r = run_tables({row(3), END}, {}, [] {
        CURFILEHANDLE = 1000;  // no such descriptor: the close fails
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(after_banner(r.out), "[break 3/0]*** Program Aborted ***\n\n**Error** Bad File Number\n" + FAILED);
}

TEST(Driver, ExitUnhooksTheTimer) {
    support::Output r = run_tables({END}, {}, [] {
        // Registered before the run starts, so it looks at OLDVECTOR after any exit handler the
        // run has added.
        atexit([] { plat_con_printf(OLDVECTOR == nullptr ? "[unhooked]" : "[hooked]"); });
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), SUCCEEDED + "[unhooked]");
}

TEST(Driver, TraceFileIsOpenedForTheRun) {
    support::TempDir dir;
    support::Output r = run_tables({END}, {}, [] {}, "--trace=" + dir.file("t.log"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), SUCCEEDED);
    // Looks only for the file's existence, from the parent, once the run is over.
    EXPECT_EQ(access(dir.file("t.log").c_str(), F_OK), 0);
}

TEST(Driver, TraceFileThatCannotBeWrittenIsAWarningOnly) {
    support::TempDir dir;
    const std::string path = dir.file("no/such/dir/t.log");
    support::Output r = run_tables({row(0, 1), END}, {}, [] {}, "--trace=" + path);
    EXPECT_EQ(r.status, 0);
    const std::string rest = after_banner(r.out);
    // Stops at the colon, because the reason behind it is the system's text and is not compared.
    const std::string warn = "\n**Warning** Cannot open " + path + ": ";
    // rfind with position 0 can match only at the start, so this is a prefix test: the warning
    // must come first.
    EXPECT_EQ(rest.rfind(warn, 0), 0u) << rest;
    EXPECT_NE(rest.find("[ok 0/1]" + SUCCEEDED), std::string::npos) << rest;
}

// Whether this process holds a descriptor of `path` besides `own` (the
// test's own end of the pseudo-terminal).
bool holds(const std::string& path, int own) {
    for (int fd = 0; fd < 1024; fd++) {
        // The child inherits the test's slave descriptor, which points to the same device and
        // would otherwise always count as a hit.
        if (fd == own) continue;
        char link[PLAT_PATH_MAX];
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        // readlink writes no terminating zero, so the string is built from the returned length.
        // For a number that is not open it returns -1, and the entry is passed over.
        ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, size_t(n)) == path) return true;
    }
    return false;
}

TEST(Driver, CommandLineErrorReturnsWithNothingSetUp) {
    support::Pty pty;
    std::vector<std::string> args = {"cardup", "-p" + pty.path, "-r1200", "-vSD1.1.0", "-nSDab"};
    auto o = support::run_in_child([&] {
        // A shell that starts the suite in the background hands it SIGINT
        // ignored: start from the default action, as a run from a terminal.
        signal(SIGINT, SIG_DFL);
        pcui_reset();
        group_func tables[5] = {{nullptr, nullptr}, {nullptr, nullptr}};  // never looked at
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int status = cardup_run((int)args.size(), argv.data(), tables, FNS);
        plat_con_printf("[returned %d]", status);
        if (OLDVECTOR != nullptr) plat_con_printf("[timer hooked]");
        if (holds(pty.path, pty.slave)) plat_con_printf("[port open]");
        // No break handler either: SIGINT still ends the process.
        raise(SIGINT);
        plat_con_printf("[break handled]");
    });
    EXPECT_EQ(o.status, 128 + SIGINT);
    EXPECT_EQ(after_banner(o.out), "**Error** Invalid Baud Rate\n" + support::run_in_child([] {
                                       print_usage();
                                   }).out + "[returned 2]");
}

// The port as the steps see it: the check above finds the run's own port
// while it runs, and it is gone at exit.
std::string probe_path;
// No descriptor is -1, so nothing is left out until a test sets this.
int probe_own = -1;
const char* port_state() { return holds(probe_path, probe_own) ? "[port open]" : "[port closed]"; }
int16_t step_probe(const primitive*) {
    plat_con_printf("%s%s", OLDVECTOR ? "[hooked]" : "[unhooked]", port_state());
    return 0;
}

TEST(Driver, TheRunHoldsTimerAndPortUntilExit) {
    support::Pty pty;
    // Set in the parent before the fork, so that the step and the exit handler in the child both
    // see it.
    probe_path = pty.path;
    probe_own = pty.slave;
    const primitive rows[] = {row(0), END};
    // Only code 0 has a step; the remaining entries are null.
    const step_fn probe[SDL_FN_COUNT] = {step_probe};
    // Does not use run_tables, which creates its own pseudo-terminal and would keep its path from
    // the probe.
    auto o = support::run_in_child([&] {
        pcui_reset();
        plat_con_force_raw(true);
        group_func tables[5] = {{nullptr, nullptr}, {rows, &DEV}};
        std::vector<std::string> args = {"cardup", "-p" + pty.path, "-r38400", "-vSD1.1.0", "-nSDab"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Registered ahead of the run, so it is called after the run's own exit handlers and sees
        // the port as they left it.
        atexit([] { plat_con_printf("%s", port_state()); });
        cardup_run((int)args.size(), argv.data(), tables, probe);
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(after_banner(o.out), "[hooked][port open]" + SUCCEEDED + "[port closed]");
}

// The real program.
const std::string USAGE_START = "\nCommand Line Options:\n";

std::string usage() {
    return support::run_in_child([] { print_usage(); }).out;
}

TEST(Program, ShortCommandLinePrintsErrorAndUsageOnly) {
    NEED_PROGRAMS(CARDUP_BIN);
    auto o = support::run_program({CARDUP_BIN, "-p1"});
    EXPECT_EQ(o.status, ERR_CMD_TOO_FEW & 0xFF);
    // The shell sees only the low byte, so a code that is a multiple of 256 would pass for
    // success.
    EXPECT_NE(o.status, 0);
    EXPECT_EQ(after_banner(o.out), "**Error** Insufficient Number of Arguments\n" + usage());
}

TEST(Program, EveryCommandLineCodeHasItsLineAndNoVerdict) {
    NEED_PROGRAMS(CARDUP_BIN);
    support::Pty pty;
    const std::string p = "-p" + pty.path;
    const struct {
        std::vector<std::string> args;
        int16_t code;
    } cases[] = {
        {{"-p9", "-r38400", "-vSD1.1.0", "-nSDab"}, ERR_CMD_COM_PORT},
        {{p, "-r1200", "-vSD1.1.0", "-nSDab"}, ERR_CMD_BAUD_RATE},
        {{p, "-r57600", "-vSD1.1.0", "-nSDt1"}, ERR_CMD_BAUD_RATE},
        {{"-nSDST", p, "-vSD1.1.0", "-r57600"}, ERR_CMD_BAUD_RATE},
        {{p, "-r38400", "-vSD1.1", "-nSDab"}, ERR_CMD_VERSION},
        {{p, "-r38400", "-vSD1.1.0", "-cT1"}, ERR_CMD_CARD_TYPE},
        {{p, "-r38400", "-vSD1.1.0", "-nSDab", "-da b"}, ERR_CMD_DIRECTORY},
        {{p, "-r38400", "-vSD1.1.0", "-nXYab"}, ERR_CMD_PREFIX},
        {{p, "-r38400", "-vSD1.1.0", "-vNA1.1.0"}, ERR_CMD_MISSING},
        {{p, "-r38400", "-vSD1.1.0", "-nSDab", "-IgnoreCardID"}, ERR_CMD_INVALID},
        {{p, "-r38400", "-vSD1.1.0", "-nSDab", "--bogus"}, ERR_CMD_INVALID},
        // Host options are taken out before the rest is read: a bad one wins
        // over a bad option of the program's own that stands before it.
        {{"-p9", "-r38400", "-vSD1.1.0", "-nSDab", "--bogus"}, ERR_CMD_INVALID},
        {{p, "-r1200", "-vSD1.1.0", "-nSDab", "--wait=x"}, ERR_CMD_INVALID},
        {{p, "-r38400", "-vSD1.1.0", "--trace=/tmp/x"}, ERR_CMD_TOO_FEW},
    };
    for (auto& c : cases) {
        std::vector<std::string> argv = {CARDUP_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto o = support::run_program(argv);
        EXPECT_EQ(o.status, c.code & 0xFF) << c.args.back();
        EXPECT_EQ(after_banner(o.out), std::string("**Error** ") + cmd_err_text(c.code) + "\n" + usage())
            << c.args.back();
    }
    // Nothing was sent down the line.
    EXPECT_TRUE(pty.read(50).empty());
}

TEST(Program, HelpAndVersion) {
    NEED_PROGRAMS(CARDUP_BIN);
    auto h = support::run_program({CARDUP_BIN, "--help"});
    EXPECT_EQ(h.status, 0);
    std::string rest = after_banner(h.out);
    EXPECT_EQ(rest.rfind(usage(), 0), 0u);
    EXPECT_NE(rest.find("--version"), std::string::npos);
    // The incomplete -p1 behind it must not matter: --version wins over the argument check.
    auto v = support::run_program({CARDUP_BIN, "--version", "-p1"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(after_banner(v.out), std::string("cardup ") + cardup_version + "\n");
}

// Ctrl-C while the program sleeps on the line waiting for a card that never
// answers: the wait ends, the abort runs on the main line, status 255.
TEST(Program, BreakWhileWaitingForTheCardAborts) {
    NEED_PROGRAMS(CARDUP_BIN, CARDFW_BIN);
    support::TempDir dir;
    support::Pty card;
    cardfw::write_to_dir(dir.path, cardfw::loader_header(3), cardfw::fill(cardfw::Fill::Count, 1000));
    support::Child c = support::start_program(
        {CARDUP_BIN, "-p" + card.path, "-r38400", "-vSD1.1.0", "-nSDt1", "-d" + dir.path});
    // read_line hands over whole lines and keeps the open one in c.out.
    std::string seen;
    const std::string want = "Establishing Communication";
    for (int k = 0; k < 100 && (seen + c.out).find(want) == std::string::npos; k++)
        seen += c.read_line(200) + "\n";
    ASSERT_NE((seen + c.out).find(want), std::string::npos) << seen << c.out;
    usleep(300 * 1000);  // well inside the first 4.9 s reply wait
    c.kill_now(SIGINT);
    EXPECT_EQ(c.finish(20000), 255) << c.out;
    const std::string tail = "*** Program Aborted ***\n" + FAILED;
    ASSERT_GE(c.out.size(), tail.size()) << c.out;
    EXPECT_EQ(c.out.substr(c.out.size() - tail.size()), tail) << c.out;
    EXPECT_EQ((seen + c.out).find("**Error**"), std::string::npos) << seen << c.out;
}

}  // namespace
