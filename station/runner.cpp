#include "runner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace station {

namespace {

// Signals the station ignores or catches go back to their defaults in
// cardup (an ignored SIGPIPE or SIGINT would be inherited across exec).
bool spawn_attrs(posix_spawnattr_t* a) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
    return posix_spawnattr_init(a) == 0 && posix_spawnattr_setsigmask(a, &none) == 0 &&
           posix_spawnattr_setsigdefault(a, &defaults) == 0 && posix_spawnattr_setpgroup(a, 0) == 0 &&
           posix_spawnattr_setflags(a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                           POSIX_SPAWN_SETPGROUP) == 0;
}

bool spawn_files(posix_spawn_file_actions_t* f, const std::string& log) {
    return posix_spawn_file_actions_init(f) == 0 &&
           posix_spawn_file_actions_addopen(f, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(f, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644) == 0 &&
           posix_spawn_file_actions_adddup2(f, 1, 2) == 0 &&
           // Nothing else of the station (sockets, the database, other
           // runs' FIFOs) reaches cardup.
           posix_spawn_file_actions_addclosefrom_np(f, 3) == 0;
}

}  // namespace

Runner::~Runner() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close_fifo();
}

void Runner::close_fifo() {
    if (fifo_fd_ >= 0) close(fifo_fd_);
    if (hold_fd_ >= 0) close(hold_fd_);
    fifo_fd_ = hold_fd_ = -1;
    if (!fifo_path_.empty()) unlink(fifo_path_.c_str());
    fifo_path_.clear();
}

bool Runner::start(const std::vector<std::string>& argv, const std::string& fifo, const std::string& log,
                   std::string* why) {
    unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        *why = "cannot make the progress FIFO " + fifo + ": " + std::strerror(errno);
        return false;
    }
    fifo_path_ = fifo;
    fifo_fd_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    hold_fd_ = fifo_fd_ < 0 ? -1 : open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (hold_fd_ < 0) {
        *why = "cannot open the progress FIFO " + fifo + ": " + std::strerror(errno);
        close_fifo();
        return false;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attrs;
    posix_spawn_file_actions_t files;
    bool ready = spawn_attrs(&attrs) && spawn_files(&files, log);
    int rc = ready ? posix_spawn(&pid_, args[0], &files, &attrs, args.data(), environ) : errno;
    posix_spawnattr_destroy(&attrs);
    posix_spawn_file_actions_destroy(&files);
    if (!ready || rc != 0) {
        pid_ = -1;
        *why = "cannot start " + argv[0] + ": " + std::strerror(rc ? rc : EINVAL);
        close_fifo();
        return false;
    }
    partial_.clear();
    return true;
}

void Runner::read_lines(std::vector<std::string>* lines) {
    if (fifo_fd_ < 0) return;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fifo_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial_.append(buf, static_cast<size_t>(n));
    }
    size_t at = 0;
    for (size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', at)) {
        lines->push_back(partial_.substr(at, nl - at));
        at = nl + 1;
    }
    partial_.erase(0, at);
    // A line that never ends is not an event: do not let it grow without bound.
    if (partial_.size() > (1u << 20)) partial_.clear();
}

bool Runner::ended(int* status, std::vector<std::string>* lines) {
    if (pid_ <= 0) return false;
    pid_t r = waitpid(pid_, status, WNOHANG);
    if (r != pid_) return false;
    pid_ = -1;
    // cardup wrote its last event before it ended: it is in the FIFO now.
    read_lines(lines);
    close_fifo();
    return true;
}

void Runner::signal(int sig) const {
    // The whole group: a cardup started through a wrapper stops too.
    if (pid_ > 0) kill(-pid_, sig);
}

}  // namespace station
