// The POSIX back end's console, break key, exit and default directory: code
// page 437 bytes to a pipe, glyphs on a UTF-8 pseudo-terminal, the reset
// between tests, the break handler and signals, the exit status (children).
#include "platform/platform_seams.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The plain letters at both ends show that nothing is lost around the four high bytes, which are
// not valid UTF-8 as they stand.
const std::string CP437 = "a\xF9\xB0\xB2\xB3z";

TEST(Console, PipesGetTheCodePageBytesUnchanged) {
    auto o = support::run_in_child([] { plat_con_write(CP437.data(), CP437.size()); });
    EXPECT_EQ(o.out, CP437);
}

// Standard output on a terminal: the bytes become glyphs under a UTF-8
// locale, unless the test seam forces the raw bytes.
std::string on_terminal(const char* locale, bool force_raw) {
    support::Pty pty;
    auto o = support::run_in_child([&] {
        setenv("LC_ALL", locale, 1);
        // This must come before the first write, because the layer looks at standard output once
        // and keeps its decision.
        dup2(pty.slave, 1);
        plat_con_force_raw(force_raw);
        plat_con_write(CP437.data(), CP437.size());
    });
    EXPECT_EQ(o.status, 0);
    auto bytes = pty.read(500);
    return std::string(bytes.begin(), bytes.end());
}

TEST(Console, Utf8TerminalGetsTheGlyphs) {
    EXPECT_EQ(on_terminal("C.UTF-8", false), "a\u2219\u2591\u2593\u2502z");
    EXPECT_EQ(on_terminal("C.UTF-8", true), CP437);
    EXPECT_EQ(on_terminal("C", false), CP437);
}

// The console decides once what stands behind standard output; the reset
// between tests has it look again, so a test on a terminal after one on a
// pipe still gets the glyphs.
TEST(Console, AfterTheResetStandardOutputIsLookedAtAfresh) {
    support::Pty pty;
    auto o = support::run_in_child([&] {
        // The reset has to clear both the forced raw mode and the decision made for the pipe; if
        // either survived, the terminal would get the raw bytes.
        plat_con_force_raw(true);
        plat_con_write("x", 1);   // on the pipe of run_in_child
        support::reset_modules();
        setenv("LC_ALL", "C.UTF-8", 1);
        dup2(pty.slave, 1);
        plat_con_write(CP437.data(), CP437.size());
    });
    EXPECT_EQ(o.status, 0);
    auto bytes = pty.read(500);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "a\u2219\u2591\u2593\u2502z");
}

TEST(Console, LongFormattedOutputIsCut) {
    auto o = support::run_in_child([] { plat_con_printf("%s", std::string(3000, 'x').c_str()); });
    EXPECT_EQ(o.out, std::string(1023, 'x'));
}

int handler_runs = 0;
int count_and_print(void) {
    handler_runs++;
    // If the break were still pending while the handler runs, this call would start the handler
    // again.
    plat_con_printf("handler %d\n", handler_runs);  // calls into the layer again
    return 0;
}

TEST(BreakKey, HandlerRunsOnceAtTheNextCallIntoTheLayer) {
    auto o = support::run_in_child([] {
        plat_break_install(count_and_print);
        plat_con_printf("before\n");
        plat_break_raise();
        if (!plat_break_pending()) _exit(3);
        plat_con_printf("after\n");
        // A second break after the handler has run is used up without another "handler" line, and
        // nothing stays pending.
        plat_break_raise();
        plat_con_printf("again\n");
        if (plat_break_pending()) _exit(4);
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "before\nhandler 1\nafter\nagain\n");
}

TEST(BreakKey, SigtermFromOutsideSetsTheFlag) {
    auto o = support::run_in_child([] {
        plat_break_install(count_and_print);
        // A process that signals itself has the signal delivered before kill() returns, so the
        // flush is the first call to see the flag.
        kill(getpid(), SIGTERM);
        plat_con_flush();
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "handler 1\n");
}

TEST(BreakKey, BeforeInstallTheDefaultActionEndsTheProcess) {
    auto o = support::run_in_child([] {
        signal(SIGINT, SIG_DFL);
        plat_break_raise();
        plat_con_printf("not reached\n");
    });
    // Death by a signal is reported as 128 plus its number, so 130 for SIGINT.
    EXPECT_EQ(o.status, 128 + SIGINT);
    EXPECT_EQ(o.out, "");
}

TEST(Process, ExitKeepsTheLowEightBits) {
    // For example -52 gives 256 - 52 = 204, and 0x8001 keeps only its low byte, 1.
    const struct {
        int err, status;
    } cases[] = {{0, 0}, {-1, 255}, {-52, 204}, {71, 71}, {-11, 245}, {0x8001, 1}};
    for (auto& c : cases) {
        auto o = support::run_in_child([&] {
            plat_con_printf("x");
            plat_exit(c.err);
        });
        EXPECT_EQ(o.status, c.status) << c.err;
        EXPECT_EQ(o.out, "x");
    }
}

TEST(Dirs, DefaultDirectoryIsTheWorkingDirectory) {
    char buf[PLAT_PATH_MAX];
    ASSERT_EQ(plat_default_dir(buf, sizeof buf), 0);
    char want[PLAT_PATH_MAX];
    ASSERT_NE(getcwd(want, sizeof want), nullptr);
    EXPECT_STREQ(buf, want);
    EXPECT_EQ(buf[0], '/');
    // Two bytes hold just "/" and the terminator, so this expects a working directory other than
    // the root.
    EXPECT_EQ(plat_default_dir(buf, 2), -1);  // does not fit
    EXPECT_EQ(plat_dir_sep(), '/');
}

}  // namespace
