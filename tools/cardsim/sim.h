// The simulator's run: the line, the card's link layer (sequence bits, the
// saved response), the faults, the pacing, and the outputs.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "cardsim/card.h"
#include "cardsim/frames.h"
#include "cardsim/line.h"
#include "cardsim/options.h"
#include "cardsim/report.h"

namespace cardsim {

class Sim {
public:
    explicit Sim(const Config& cfg);

    // Opens the line. Returns "" or the reason.
    std::string open();
    const std::string& path() const { return line_.path; }
    // Serves until the end and returns the exit status.
    int run();

    // Async-signal-safe: asks run() to end (outputs written).
    static void request_stop();

private:
    struct OutJob {
        Bytes bytes;
        size_t noise = 0;      // leading noise bytes
        double not_before = 0;
        double arrived = 0;    // when the card got the record it answers
        double busy = 0;       // --slow: seconds the card works on it, one at a time
        double begin = -1;     // when its first byte went on the wire
        size_t sent = 0;
        bool trigger = false;  // the record it answers: a trigger or a request
        size_t session = 0;    // the session of that record: a trigger may start
        size_t rec = 0;        // a new one while an old answer is still going out
        bool reboot = false;   // the reboot answer: the session ends once it is out
        long stall_ms = 0;
    };

    double now() const;
    void log(const char* fmt, ...) const;
    Session& cur() { return sessions_.back(); }
    void new_session(const char* end);

    void read_line(double t);
    double release_input(double t);
    void take_events(double t);
    void on_trigger(double t);
    void on_frame(const Bytes& f, double t);
    // Applies the reply faults that select this request; returns false when
    // the reply is dropped.
    bool reply_faults(unsigned number, Kind kind, unsigned of_kind, OutJob& job,
                      std::vector<std::string>& applied) const;
    // The extra delay of the answer to a new request (or trigger) the late
    // fault selects, 0 for the others.
    long late_ms(unsigned number, Kind kind, unsigned of_kind, std::vector<std::string>& applied) const;
    // The earliest time the job's first byte may go.
    double ready_at(const OutJob& job) const;
    // A fresh job for the record that arrived at `t`.
    OutJob job_for(double t) const;
    void pump_output(double t);
    void job_done(OutJob& job, double t);
    double next_wake(double t) const;
    bool last_byte_near(double t, double w) const;
    bool request_near(double t) const;
    void watch_for_request();
    bool write_outputs();

    const Config& cfg_;
    double tb_ = 0;  // seconds a byte takes on the wire, 0 without pacing
    double t0_ = 0;
    Line line_;
    Card card_;
    RxParser rx_;
    std::vector<Session> sessions_;

    // Input not yet on the wire's far end (pacing).
    Bytes inq_;
    double inq_t0_ = 0;
    double last_host_ = 0;

    std::deque<OutJob> outq_;
    double out_free_ = 0;
    bool out_blocked_ = false;
    double stall_until_ = -1;

    // The card's link state.
    int last_seq_ = -1;
    WORD des_ = 0, src_ = 0;
    Bytes saved_;
    int saved_status_ = -1;

    unsigned triggers_seen_ = 0;
    unsigned requests_seen_ = 0;
    unsigned arrivals_[KIND_COUNT] = {};
    unsigned executed_[KIND_COUNT] = {};

    double finish_at_ = -1;  // single run: the reboot answer is out, drain until then
    double drain_from_ = -1;
};

}  // namespace cardsim
