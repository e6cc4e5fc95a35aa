// Standard output written by a thread of its own: a terminal held with
// ctrl-S, or a pipe nobody reads, stalls that thread alone, never the
// station (its lock, its page, its runs). Lines that do not fit while it is
// stalled are dropped and counted; a table frame replaces the one waiting.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace station {

class OutQueue {
public:
    OutQueue();
    ~OutQueue();  // writes what is waiting, then ends the thread
    // A line (without its line break) in order after the others.
    void line(const std::string& text);
    // A whole screen, drawn in place of any frame not yet written.
    void frame(const std::string& text);

private:
    void run();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    std::string frame_;
    bool has_frame_ = false, ending_ = false;
    unsigned long long dropped_ = 0;
    std::thread thread_;
};

}  // namespace station
