// Test support on POSIX (support.h): child processes with their output and
// exit status caught, the real programs run beside a test, pseudo-terminal
// pairs, scratch directories.
#include "support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace support {

// Reads to end of file, which a pipe reports only once no process holds its write end. Callers
// therefore close their own copy first, or this would block for good. A read cut off by a signal
// is tried again; any other failure ends with what came so far.
static std::string drain(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) { s.append(buf, size_t(n)); continue; }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return s;
}

// Folds a wait status into one number: the exit code as it is, or 128 plus the signal, so a child
// killed by SIGKILL (9) gives 137.
static int decode(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// The function runs in a forked copy of the process, so variables it changes stay unchanged in the
// caller; only standard output and the status come back.
Output run_in_child(const std::function<void()>& fn) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return {};
    // Text still buffered here would be copied by the fork and turn up in the child's output as
    // well.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        fn();
        fflush(stdout);
        // Leaves without the exit handlers inherited from the parent, and so without stdio's own
        // flush, hence the explicit one before it.
        _exit(0);
    }
    close(p[1]);
    Output o;
    o.out = drain(p[0]);
    close(p[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    o.status = decode(ws);
    return o;
}

// Every pipe is close-on-exec, so that only the child's standard output
// holds its write end: a daemon a child starts (tmux) cannot keep it open.
static pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, int out_w,
                   const std::string& err_file) {
    pid_t pid = fork();
    if (pid == 0) {
        // The duplicate does not inherit close-on-exec, so descriptor 1 survives execv while the
        // pipe's own descriptors go.
        dup2(out_w, 1);
        if (!err_file.empty()) {
            // Opened before the chdir, so a relative name counts from the caller's directory.
            int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (e < 0) _exit(127);
            dup2(e, 2);
            close(e);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

Output run_program(const std::vector<std::string>& argv, const std::string& cwd, const std::string& err_file) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return {};
    pid_t pid = spawn(argv, cwd, p[1], err_file);
    close(p[1]);
    Output o;
    o.out = drain(p[0]);
    close(p[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    o.status = decode(ws);
    return o;
}

Child start_program(const std::vector<std::string>& argv, const std::string& cwd, const std::string& err_file) {
    int p[2];
    Child c;
    if (pipe2(p, O_CLOEXEC) != 0) return c;
    c.pid = spawn(argv, cwd, p[1], err_file);
    close(p[1]);
    c.out_fd = p[0];
    return c;
}

// Text after the newline stays buffered for the next call, and so does a partial line on a
// time-out. The time-out applies to each wait, and "" can also mean an empty line.
std::string Child::read_line(int timeout_ms) {
    std::string line;
    for (;;) {
        size_t nl = out.find('\n');
        if (nl != std::string::npos) {
            line = out.substr(0, nl);
            out.erase(0, nl + 1);
            return line;
        }
        pollfd pf{out_fd, POLLIN, 0};
        if (out_fd < 0 || poll(&pf, 1, timeout_ms) <= 0) return "";
        char buf[512];
        ssize_t n = ::read(out_fd, buf, sizeof buf);
        if (n <= 0) return "";
        out.append(buf, size_t(n));
    }
}

// Keeps reading while it waits, because a child blocked on a full pipe would never exit.
int Child::finish(int timeout_ms) {
    if (pid < 0) return -1;
    int waited = 0;
    int ws = 0;
    for (;;) {
        if (out_fd >= 0) {
            pollfd pf{out_fd, POLLIN, 0};
            if (poll(&pf, 1, 50) > 0) {
                char buf[4096];
                ssize_t n = ::read(out_fd, buf, sizeof buf);
                if (n > 0) out.append(buf, size_t(n));
                else { close(out_fd); out_fd = -1; }
            }
        } else {
            usleep(50000);
        }
        waited += 50;
        pid_t r = waitpid(pid, &ws, WNOHANG);
        if (r == pid) break;
        if (waited > timeout_ms) { ::kill(pid, SIGKILL); waitpid(pid, &ws, 0); break; }
    }
    // Output written just before the exit can still be in the pipe.
    if (out_fd >= 0) { out += drain(out_fd); close(out_fd); out_fd = -1; }
    // The number may be reused once reaped; -1 keeps kill_now and the destructor off it.
    pid = -1;
    return decode(ws);
}

void Child::kill_now(int sig) {
    if (pid > 0) ::kill(pid, sig);
}

Child::~Child() {
    if (pid > 0) { ::kill(pid, SIGKILL); int ws; waitpid(pid, &ws, 0); }
    if (out_fd >= 0) close(out_fd);
}

Pty::Pty() {
    char name[256] = {0};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
    termios t{};
    tcgetattr(slave, &t);
    // Raw mode lets bytes through unchanged, without echo or newline translation.
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    path = name;
}

Pty::~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
}

void Pty::write(const std::vector<unsigned char>& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0) done += size_t(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN) return;
    }
}

// With want 0 it reads until the line is quiet for timeout_ms. Otherwise want is a minimum: asked
// for 4 with 6 waiting, it returns all 6.
std::vector<unsigned char> Pty::read(int timeout_ms, size_t want) const {
    std::vector<unsigned char> got;
    for (;;) {
        pollfd pf{master, POLLIN, 0};
        if (poll(&pf, 1, timeout_ms) <= 0) break;
        unsigned char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
        if (want > 0 && got.size() >= want) break;
    }
    return got;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/cardup-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    path = p ? p : "/tmp";
}

}  // namespace support
