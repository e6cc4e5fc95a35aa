// Test support: child processes with captured output, pseudo-terminal
// pairs, scratch directories. Tests may allocate; the system may not.
#pragma once

#include <functional>
#include <string>
#include <vector>
#include <sys/types.h>

// The programs the tests start, as the build names them; "" for one that is
// not built in this tree, and the tests that start it are then skipped,
// visibly (NEED_PROGRAMS).
#ifndef CARDUP_BIN
#define CARDUP_BIN ""
#endif
#ifndef CARDSIM_BIN
#define CARDSIM_BIN ""
#endif
#ifndef CARDFW_BIN
#define CARDFW_BIN ""
#endif

// First line of a test that starts programs: skips it when one is not built.
#define NEED_PROGRAMS(...)                                                        \
    do {                                                                          \
        for (const char* bin_ : {__VA_ARGS__})                                    \
            if (bin_[0] == '\0') GTEST_SKIP() << "not built here: " #__VA_ARGS__; \
    } while (0)

namespace support {

struct Output {
    int status = -1;      // exit status, or 128 + signal number
    std::string out;      // everything written to standard output
};

// Runs `fn` in a forked child whose standard output is captured. The child
// ends with status 0 when `fn` returns.
Output run_in_child(const std::function<void()>& fn);

// Runs a program; `cwd` empty keeps the current directory. `err_file`
// non-empty: the program's standard error goes to that file.
Output run_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                   const std::string& err_file = "");

// A program started in the background with its standard output on a pipe.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    std::string out;  // what read_line / finish have collected
    // Reads up to the next line break (or `timeout_ms`); returns the line
    // without it, or "" on time-out or end of output.
    std::string read_line(int timeout_ms = 10000);
    // Waits for the child to end, collecting its remaining output.
    int finish(int timeout_ms = 60000);
    void kill_now(int sig);
    ~Child();
};
Child start_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                    const std::string& err_file = "");

// A raw pseudo-terminal pair; the slave stays open here so that the line
// neither echoes nor hangs up while the code under test opens and closes it.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
    Pty();
    ~Pty();
    void write(const std::vector<unsigned char>& bytes) const;
    // Reads what arrives within `timeout_ms` (stops early once `want`
    // bytes are in, when `want` is above 0).
    std::vector<unsigned char> read(int timeout_ms, size_t want = 0) const;
};

// A scratch directory, removed with its files at the end of the test.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::vector<unsigned char>& bytes) const;
    std::vector<unsigned char> read(const std::string& name) const;
};

std::vector<unsigned char> hex(const std::string& text);  // "32 32 02" -> bytes

// Every module of the system back to program start: ports and trace closed,
// timer unhooked, ticks from the clock, link and its counts, steps, run
// settings and the run's record reset, no file open, remembered or checked,
// no file failure armed, the console undecided and not forced raw. The test
// main runs it before each test (tests/support/main.cpp).
void reset_modules();

}  // namespace support
