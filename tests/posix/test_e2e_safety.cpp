// End-to-end: runs that end badly must say so and leave the line usable: a
// failure never exits 0, every way of being told to stop puts the port back,
// and what reaches the card is what the run checked.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "test_e2e.h"

using namespace e2e;

namespace {

const std::string FAILED = "Software Download Unsuccessful!";

// ---- A failure never exits 0 --------------------------------------------------------------

// A card status whose low byte is 0 (a two-byte status) ends the run with
// the failure verdict and a non-zero status.
TEST(EndToEndSafety, CardStatusWhoseLowByteIsZeroFailsTheRun) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    const struct {
        unsigned status;
        const char* line;
    } cases[] = {
        {0x0100, "**Error** Unknow Error Returned from NAC"},
        {0x4600, "**Error** Unknow Error Returned from NAC"},
    };
    auto fw = make_firmware(firmware_spec(2, 1000, 2000));
    for (auto& c : cases) {
        RunOptions o;
        o.sim_args = {"--work-space=32", "--status=erase," + std::to_string(c.status)};
        Outcome r = run_download(*fw, o);
        EXPECT_EQ(r.status, 3) << c.status << "\n" << joined(r);
        EXPECT_EQ(verdict(r), FAILED) << joined(r);
        EXPECT_NE(r.out.find(std::string("\n") + c.line + "\n"), std::string::npos) << joined(r);
    }
}

// A card status of 0x8000 and above is the card's, never one of the
// program's own codes it would read as (0xFFFF as -1 "File I/O Error", exit
// 255 like the break key): the unknown card status's line, status 3, one
// line on standard error with the status, and the record keeps it as sent.
TEST(EndToEndSafety, ACardStatusOf0x8000AndAboveIsTheCardsNeverTheProgramsOwn) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    auto fw = make_firmware(firmware_spec(2, 1000, 2000));
    const std::string result = fw->dir.file("result.json");
    for (unsigned status : {0x8000u, 0xFF00u, 0xFFFFu}) {
        for (const char* step : {"erase", "data"}) {
            unlink(result.c_str());
            RunOptions o;
            o.sim_args = {"--work-space=32", std::string("--status=") + step + "," + std::to_string(status)};
            o.cardup_extra = {"--result=" + result};
            Outcome r = run_download(*fw, o);
            const std::string what = std::string(step) + " " + std::to_string(status);
            EXPECT_EQ(r.status, 3) << what << "\n" << joined(r);
            EXPECT_EQ(verdict(r), FAILED) << joined(r);
            EXPECT_NE(r.out.find("\n**Error** Unknow Error Returned from NAC\n"), std::string::npos) << joined(r);
            char hex[8];
            snprintf(hex, sizeof hex, "%04X", status);
            EXPECT_EQ(r.err, "cardup: the card answered with status " + std::to_string(status) + " (0x" + hex +
                                 "), which no message of this program names\n") << what;
            std::ifstream f(result);
            std::string line;
            ASSERT_TRUE(std::getline(f, line)) << what;
            const Json rec = parse_json(line);
            EXPECT_EQ(rec["code"].as_int(), (long long)status) << what;
            EXPECT_EQ(rec["class"].str, "card") << what;
            EXPECT_EQ(rec["exit_status"].as_int(), 3) << what;
            EXPECT_EQ(rec["message"].str, "Unknow Error Returned from NAC") << what;
        }
    }
}

// ---- Every way of being told to stop is the break key ---------------------------------------

// Runs cardup with the signals the test sends at their default action, as a
// terminal session starts it, whatever the test runner itself ignores.
const std::vector<std::string> SIGNALS_AT_DEFAULT = {
    "/usr/bin/env", "python3", "-c",
    "import os, signal, sys\n"
    "for s in (signal.SIGHUP, signal.SIGQUIT, signal.SIGINT, signal.SIGTERM):\n"
    "    signal.signal(s, signal.SIG_DFL)\n"
    "os.execv(sys.argv[1], sys.argv[1:])\n"};

const std::string ABORTED = "*** Program Aborted ***\n\nSoftware Download Unsuccessful!\n";

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A closed terminal (SIGHUP) or ctrl-\\ (SIGQUIT), while the card is being
// reached and while the flash is programmed: the abort line, the verdict,
// the port as it was found, status 255.
TEST(EndToEndSafety, HangUpAndQuitAbortTheRunAndPutThePortBack) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    const struct {
        int sig;
        const char* at;
    } cases[] = {
        {SIGHUP, "Establishing Communication"},
        {SIGHUP, "Downloading Operation Program: "},
        {SIGQUIT, "Establishing Communication"},
        {SIGQUIT, "Downloading Operation Program: "},
    };
    auto fw = make_firmware(firmware_spec(1, 1000, 20000));
    for (auto& c : cases) {
        RunOptions o;
        o.sim_args = {"--work-space=32", "--delay=100"};
        o.launcher = SIGNALS_AT_DEFAULT;
        o.break_at = c.at;
        o.break_signal = c.sig;
        o.check_port_restored = true;
        Outcome r = run_download(*fw, o);
        EXPECT_EQ(r.status, 255) << c.sig << " at " << c.at << "\n" << joined(r);
        EXPECT_TRUE(ends_with(r.out, ABORTED)) << c.sig << " at " << c.at << "\n" << joined(r);
        EXPECT_EQ(r.out.find("**Error**"), std::string::npos) << joined(r);
        EXPECT_TRUE(r.port_set_during) << c.sig << " at " << c.at;
        EXPECT_TRUE(r.port_restored) << c.sig << " at " << c.at;
    }
}

// Started with hang-ups ignored (nohup), the run outlives its terminal.
TEST(EndToEndSafety, HangUpIgnoredFromTheStartLetsTheRunFinish) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    auto fw = make_firmware(firmware_spec(1, 1000, 6000));
    RunOptions o;
    o.sim_args = {"--work-space=32", "--delay=100"};
    o.launcher = {"/usr/bin/env", "python3", "-c",
                  "import os, signal, sys\n"
                  "signal.signal(signal.SIGHUP, signal.SIG_IGN)\n"
                  "os.execv(sys.argv[1], sys.argv[1:])\n"};
    o.break_at = "Downloading Operation Program: ";
    o.break_signal = SIGHUP;
    Outcome r = run_download(*fw, o);
    EXPECT_EQ(r.status, 0) << joined(r);
    EXPECT_EQ(verdict(r), "Software Download Successful!") << joined(r);
    EXPECT_EQ(r.flash, fw->flash_expected);
}

// ---- Standard descriptors closed at the start ---------------------------------------------

// The bytes the card took that were neither frames nor wake-up calls.
long long stray_bytes(const Outcome& r) {
    long long n = 0;
    const Json& sessions = r.report["sessions"];
    for (size_t s = 0; s < sessions.size(); ++s) n += sessions[s]["wire"]["host_other_bytes"].as_int();
    return n;
}

// Started with standard output (and the others) closed, the program must not
// take the port or the trace as its console: nothing of the console text
// reaches the card or the trace, and the run succeeds.
TEST(EndToEndSafety, ClosedStandardDescriptorsNeverBecomeThePortOrTheTrace) {
    const struct {
        const char* closed;  // the descriptors closed, as Python's list
        bool trace;
    } cases[] = {{"[1]", false}, {"[1]", true}, {"[0, 1, 2]", false}, {"[0, 1, 2]", true}};
    auto fw = make_firmware(firmware_spec(1, 1000, 6000));
    const std::string trace = fw->dir.file("wire.trace");
    for (auto& c : cases) {
        RunOptions o;
        o.sim_args = {"--work-space=32"};
        o.launcher = {"/usr/bin/env", "python3", "-c",
                      std::string("import os, sys\nfor fd in ") + c.closed +
                          ":\n    os.close(fd)\nos.execv(sys.argv[1], sys.argv[1:])\n"};
        if (c.trace) o.cardup_extra = {"--trace=" + trace};
        Outcome r = run_download(*fw, o);
        const std::string what = std::string("closed ") + c.closed + (c.trace ? " with a trace" : "");
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.out, "") << what;
        ASSERT_TRUE(r.report_read) << what;
        EXPECT_EQ(stray_bytes(r), 0) << what;
        EXPECT_EQ(r.flash, fw->flash_expected) << what;
        if (!c.trace) continue;
        std::ifstream f(trace, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(" tx "), std::string::npos) << what << ": no frames in the trace";
        for (const char* console : {"CARDUP", "Software Download", "Establishing"})
            EXPECT_EQ(text.find(console), std::string::npos) << what << ": console text in the trace";
    }
}

// ---- A console that takes nothing --------------------------------------------------------

// cardup's standard output is a pipe that is full but for 1000 bytes (the
// banner and the first lines of the run, about a third of its output) and
// that nobody reads (cardup holds the reading end itself): the console
// blocks once the run is under way, as behind ctrl-S or a stalled ssh.
const std::vector<std::string> UNREAD_PIPE = {
    "/usr/bin/env", "python3", "-c",
    "import os, sys\n"
    "r, w = os.pipe()\n"
    "os.set_blocking(w, False)\n"
    "for chunk in (4096, 1):\n"
    "    try:\n"
    "        while True:\n"
    "            os.write(w, b'.' * chunk)\n"
    "    except BlockingIOError:\n"
    "        pass\n"
    "os.read(r, 4096)\n"
    "os.set_blocking(w, True)\n"
    "os.write(w, b'.' * (4096 - 1000))\n"
    "os.set_inheritable(r, True)\n"
    "os.dup2(w, 1)\n"
    "os.execv(sys.argv[1], sys.argv[1:])\n"};

std::string proc_text(int pid, const char* what) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + what);
    std::string s;
    std::getline(f, s);
    return s;
}

// cardup itself (not its launcher) sleeps in a write to the full pipe.
bool blocked_on_the_console(int pid) {
    const std::string wchan = proc_text(pid, "wchan");  // pipe_write, anon_pipe_write
    return proc_text(pid, "comm") == "cardup" && wchan.size() >= 10 &&
           wchan.compare(wchan.size() - 10, 10, "pipe_write") == 0;
}

// ctrl-C or SIGTERM while the console takes nothing ends the run all the
// same: the port is put back and the status is the break's, though the
// abort line and the verdict cannot be written.
TEST(EndToEndSafety, BreakWhileTheConsoleIsBlockedStillEndsTheRun) {
    auto fw = make_firmware(firmware_spec(1, 1000, 60000));
    for (int sig : {SIGINT, SIGTERM}) {
        RunOptions o;
        o.sim_args = {"--work-space=32", "--persist"};
        o.launcher = UNREAD_PIPE;
        o.break_when = blocked_on_the_console;
        o.break_signal = sig;
        o.check_port_restored = true;
        o.cardup_timeout_ms = 15000;
        Outcome r = run_download(*fw, o);
        EXPECT_EQ(r.status, 255) << "signal " << sig;
        EXPECT_TRUE(r.port_set_during) << "signal " << sig << ": never blocked on the console";
        EXPECT_TRUE(r.port_restored) << "signal " << sig;
    }
}

// ---- The file sent is the file checked ----------------------------------------------------

// Once both files are checked (the card is being reached), the operation
// code file is replaced: by a damaged copy, or by another valid file, also
// one of the same size written into the same file with its time of
// modification put back (only its change time tells). The
// download refuses it before anything is erased, with a file error and a
// line on standard error (here sent to the captured output).
TEST(EndToEndSafety, AnOperationCodeFileSwappedAfterItsCheckIsNotSent) {
    cardfw::SetSpec spec = firmware_spec(1, 1000, 6000);
    auto fw = make_firmware(spec);
    spec.base = 0x1000;  // another valid file: the same program elsewhere
    auto other = make_firmware(spec);
    const std::string name = "op010200.NAC";
    const std::string path = fw->dir.file(name);
    std::ifstream f(path, std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::ifstream g(other->dir.file(name), std::ios::binary);
    const std::string valid((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(good.empty());
    ASSERT_FALSE(valid.empty());
    std::string damaged_copy = good;
    damaged_copy[40] = char(damaged_copy[40] ^ 0x01);
    const std::string& damaged = damaged_copy;
    ASSERT_NE(valid, good);
    ASSERT_EQ(valid.size(), good.size());
    const struct {
        const std::string* swap_in;
        bool in_place;  // rewritten in the same file, its time of modification put back
    } swaps[] = {{&damaged, false}, {&valid, false}, {&valid, true}};
    for (const auto& swap : swaps) {
        const std::string* swap_in = swap.swap_in;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << good;
        RunOptions o;
        o.sim_args = {"--work-space=32", "--delay=50"};
        o.launcher = {"/usr/bin/env", "python3", "-c",
                      "import os, sys\nos.dup2(1, 2)\nos.execv(sys.argv[1], sys.argv[1:])\n"};
        o.break_at = "Establishing Communication";
        o.break_signal = 0;
        o.at_break = [&] {
            if (!swap.in_place) {
                std::ofstream(path + ".new", std::ios::binary) << *swap_in;
                rename((path + ".new").c_str(), path.c_str());
                return;
            }
            struct stat before;
            ASSERT_EQ(stat(path.c_str(), &before), 0);
            std::ofstream(path, std::ios::binary | std::ios::trunc) << *swap_in;
            const timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        };
        Outcome r = run_download(*fw, o);
        EXPECT_EQ(r.status, 251) << joined(r);
        EXPECT_EQ(verdict(r), FAILED) << joined(r);
        EXPECT_NE(r.out.find("\n**Error** File I/O Error\n"), std::string::npos) << joined(r);
        EXPECT_NE(r.out.find("cardup: " + path + ": changed after it was checked"), std::string::npos)
            << joined(r);
        ASSERT_TRUE(r.report_read);
        const Json& sessions = r.report["sessions"];
        for (size_t s = 0; s < sessions.size(); ++s)
            EXPECT_EQ(sessions[s]["erases"].size(), 0u) << "the flash was erased for a file never checked";
    }
}

// ---- The trace file -----------------------------------------------------------------------

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// --trace at a planted symbolic link, at the run's own loader file, or at a
// FIFO: the run warns, goes on without a trace and programs the card; the
// link's target and the loader are as they were, and the FIFO does not
// hold the start.
TEST(EndToEndSafety, ATraceThatCannotBeTakenSafelyIsWarnedOfAndTheRunGoesOn) {
    auto fw = make_firmware(firmware_spec(1, 1000, 6000));
    const std::string victim = fw->dir.file("victim");
    const std::string loader = fw->dir.file("ld010100.SDL");
    std::ofstream(victim) << "not yours\n";
    const std::string loader_bytes = slurp(loader);
    ASSERT_FALSE(loader_bytes.empty());
    ASSERT_EQ(symlink(victim.c_str(), fw->dir.file("planted").c_str()), 0);
    ASSERT_EQ(mkfifo(fw->dir.file("fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {fw->dir.file("planted"), "it is a symbolic link"},
        {loader, "it is a firmware file of this run"},
        {fw->dir.file("fifo"), "it is not a regular file"},
    };
    for (auto& c : cases) {
        RunOptions o;
        o.sim_args = {"--work-space=32"};
        o.cardup_extra = {"--trace=" + c.path};
        o.cardup_timeout_ms = 20000;
        Outcome r = run_download(*fw, o);
        EXPECT_EQ(r.status, 0) << c.path << "\n" << joined(r);
        EXPECT_NE(r.out.find("\n**Warning** Cannot open " + c.path + ": " + c.reason), std::string::npos)
            << joined(r);
        EXPECT_EQ(r.flash, fw->flash_expected) << c.path;
        EXPECT_TRUE(slurp(victim) == "not yours\n") << c.path << ": the link's target was written";
        EXPECT_TRUE(slurp(loader) == loader_bytes) << c.path << ": the loader was changed";
    }
}

// A trace cut short (the file size limit, as a full disk) neither ends the
// run nor goes unnoticed: one line on standard error at the end.
TEST(EndToEndSafety, ATraceCutShortIsToldOnceOnStandardError) {
    auto fw = make_firmware(firmware_spec(1, 1000, 6000));
    const std::string trace = fw->dir.file("wire.log");
    RunOptions o;
    o.sim_args = {"--work-space=32"};
    o.cardup_extra = {"--trace=" + trace};
    o.launcher = file_size_limit(2000, true);
    Outcome r = run_download(*fw, o);
    EXPECT_EQ(r.status, 0) << joined(r);
    EXPECT_EQ(verdict(r), "Software Download Successful!") << joined(r);
    const std::string line = "cardup: the trace " + trace + " is cut short: File too large\n";
    const size_t at = r.out.find(line);
    EXPECT_NE(at, std::string::npos) << joined(r);
    EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << "told more than once";
    EXPECT_EQ(r.flash, fw->flash_expected);
    const std::string got = slurp(trace);
    EXPECT_GT(got.size(), 0u);
    EXPECT_LE(got.size(), 2000u);
}

}  // namespace
