// One cardup process: started with an argument vector (never a shell), its
// progress read from a FIFO of the station, its end seen by waitpid.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace station {

class Runner {
public:
    Runner() = default;
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;
    ~Runner();

    // Makes the FIFO `fifo`, opens it, and starts `argv` (argv[0] the
    // program's path) in a process group of its own with standard input
    // from /dev/null and standard output and error into `log`. Returns
    // true, or false with `why` set (nothing left running).
    bool start(const std::vector<std::string>& argv, const std::string& fifo, const std::string& log,
               std::string* why);

    // The FIFO's descriptor to poll for input (-1 when none).
    int fd() const { return fifo_fd_; }
    // Reads what the FIFO holds; whole lines go into `lines`.
    void read_lines(std::vector<std::string>* lines);
    // True once the process has ended; `status` is then its wait status and
    // the FIFO's last lines are in `lines` (the FIFO is then removed).
    bool ended(int* status, std::vector<std::string>* lines);
    void signal(int sig) const;
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

private:
    void close_fifo();
    pid_t pid_ = -1;
    int fifo_fd_ = -1;
    int hold_fd_ = -1;  // a writer kept open: no end of file between cardup's opens
    std::string fifo_path_;
    std::string partial_;
};

}  // namespace station
