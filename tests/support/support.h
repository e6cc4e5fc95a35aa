// Test support: child processes with captured output, pseudo-terminal
// pairs, scratch directories. Tests may allocate; the system may not.
#pragma once

#include <functional>
#include <string>
#include <vector>
#include <sys/types.h>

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

}  // namespace support
