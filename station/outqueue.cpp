#include "outqueue.h"

#include <cstdio>

namespace station {

namespace {
// About a screenful of events a port for 32 ports.
constexpr size_t MAX_LINES = 2000;
}  // namespace

OutQueue::OutQueue() : thread_([this] { run(); }) {}

OutQueue::~OutQueue() {
    {
        std::lock_guard<std::mutex> g(mu_);
        ending_ = true;
    }
    cv_.notify_one();
    thread_.join();
}

void OutQueue::line(const std::string& text) {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (lines_.size() >= MAX_LINES) {
            dropped_++;
            return;
        }
        lines_.push_back(text + "\n");
    }
    cv_.notify_one();
}

void OutQueue::frame(const std::string& text) {
    {
        std::lock_guard<std::mutex> g(mu_);
        frame_ = text;
        has_frame_ = true;
    }
    cv_.notify_one();
}

void OutQueue::run() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
        cv_.wait(g, [&] { return ending_ || has_frame_ || !lines_.empty(); });
        std::string out;
        if (dropped_) {
            out = "(" + std::to_string(dropped_) + " lines not shown: the output was held)\n";
            dropped_ = 0;
        }
        while (!lines_.empty()) {
            out += lines_.front();
            lines_.pop_front();
        }
        if (has_frame_) out += frame_;
        has_frame_ = false;
        bool last = ending_;
        g.unlock();
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        g.lock();
        if (last && lines_.empty() && !has_frame_) return;
    }
}

}  // namespace station
