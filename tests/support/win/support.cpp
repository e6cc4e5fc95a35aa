// Test support on Windows. There is no fork: run_in_child runs the function
// in this process with standard output caught in a temporary file. A
// function that ends the process (exit, _exit: the test binary is linked
// with --wrap for both) is brought back to run_in_child with its status, as
// a child's end would be. What the function changed in memory stays changed,
// unlike in a forked child. Pseudo-terminals and programs started beside the
// test stay on POSIX; their helpers here fail the calling test plainly.
#include "support/support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

namespace support {

namespace fs = std::filesystem;

static std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

static std::string scratch_name(const char* what) {
    static unsigned seq = 0;
    char name[64];
    snprintf(name, sizeof name, "cardup-%s-%d-%u", what, _getpid(), seq++);
    return (fs::temp_directory_path() / name).string();
}

// The way back from an exit inside run_in_child. __builtin_longjmp restores
// the registers and unwinds nothing: what the function had on its stack is
// abandoned (a test's leak, not a fault of the code under test).
static void* child_jmp[5];
static bool in_child = false;
static int child_status = 0;

}  // namespace support

extern "C" {
[[noreturn]] void __real_exit(int status);
[[noreturn]] void __real__exit(int status);

[[noreturn]] void __wrap_exit(int status) {
    if (!support::in_child) __real_exit(status);
    support::child_status = status;
    fflush(stdout);
    __builtin_longjmp(support::child_jmp, 1);
}

[[noreturn]] void __wrap__exit(int status) {
    if (!support::in_child) __real__exit(status);
    support::child_status = status;
    __builtin_longjmp(support::child_jmp, 1);
}
}

namespace support {

static void run_caught(const std::function<void()>& fn) {
    in_child = true;
    child_status = 0;
    if (__builtin_setjmp(child_jmp) == 0) fn();
    in_child = false;
}

Output run_in_child(const std::function<void()>& fn) {
    std::string path = scratch_name("out");
    fflush(stdout);
    // Text mode, as the run-time gives standard output at program start.
    int fd = _open(path.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_TEXT, _S_IREAD | _S_IWRITE);
    if (fd < 0) return {};
    int saved = _dup(1);
    _dup2(fd, 1);
    _close(fd);
    run_caught(fn);
    fflush(stdout);
    _dup2(saved, 1);
    _close(saved);
    Output o;
    o.status = child_status & 0xFF;
    o.out = read_whole(path);
    std::error_code ec;
    fs::remove(path, ec);
    return o;
}

[[noreturn]] static void posix_only(const char* what) {
    throw std::runtime_error(std::string(what) + " needs a POSIX host; this test belongs to the Linux run");
}

Output run_program(const std::vector<std::string>&, const std::string&, const std::string&) { posix_only("run_program"); }
Child start_program(const std::vector<std::string>&, const std::string&, const std::string&) {
    posix_only("start_program");
}
std::string Child::read_line(int) { posix_only("Child"); }
int Child::finish(int) { posix_only("Child"); }
void Child::kill_now(int) { posix_only("Child"); }
Child::~Child() {}

Pty::Pty() { posix_only("Pty"); }
Pty::~Pty() {}
void Pty::write(const std::vector<unsigned char>&) const { posix_only("Pty"); }
std::vector<unsigned char> Pty::read(int, size_t) const { posix_only("Pty"); }

TempDir::TempDir() {
    path = scratch_name("dir");
    fs::create_directories(path);
}

}  // namespace support
