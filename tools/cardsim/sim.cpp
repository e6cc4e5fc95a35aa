#include "cardsim/sim.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include "protocol/pcmsg.h"
#include "protocol/pcomapi.h"

namespace cardsim {

namespace {

// At namespace scope because the static request_stop() has no Sim to reach it through; -1 until
// open() has made the pipe.
int stop_pipe[2] = {-1, -1};

constexpr double GAP_S = 0.2;           // a frame body that stops this long is given up
constexpr double DRAIN_MIN_S = 0.05;    // the pty hands written bytes on asynchronously
constexpr double DRAIN_MAX_S = 2.0;
constexpr size_t DEFAULT_NOISE = 16;
constexpr double NEVER = 1e300;
constexpr double LAST_BYTE_SPIN_S = 150e-6;
constexpr double NEXT_REQUEST_SPIN_S = 1e-3;
constexpr double REQUEST_LOOK_S = 10e-6;

// False starts (a lone 32, 32 32 00, 32 32 33) but never 32 32 02, also
// across the wrap of the pattern.
const BYTE NOISE[] = {0x00, 0xFF, 0x32, 0x55, 0x32, 0x32, 0x00, 0xAA,
                      0x0D, 0x57, 0x41, 0x32, 0x32, 0x33, 0x7E, 0x80};

// Repeats the 16-byte pattern: 18 bytes are the whole pattern and then 00 FF again.
Bytes noise(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = NOISE[i % sizeof NOISE];
    return b;
}

// The first match in the list wins, so of two faults of one type on the same request only the
// earlier applies. The pointer leads into the Config's own list.
const Fault* find_fault(const std::vector<Fault>& list, unsigned number, Kind kind,
                        unsigned of_kind) {
    for (const Fault& f : list) {
        if (f.sel.matches(number, kind, of_kind)) return &f;
    }
    return nullptr;
}

// Writes beside the target and renames, so `path` holds either its old content or the complete new
// one. A failed write leaves it untouched.
bool write_file(const std::string& path, const std::string& data) {
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose() stands first so that it runs even after a short write; it can also report an error
    // that buffering had hidden.
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

// A byte is counted as 10 bit times: at 57600 baud tb_ is about 174 us, and rx_ gets 0.2 s plus 20
// of these, about 0.2035 s. Without a baud rate tb_ is 0, which turns pacing off.
Sim::Sim(const Config& cfg)
    : cfg_(cfg),
      tb_(cfg.baud ? 10.0 / cfg.baud : 0.0),
      card_(cfg),
      rx_(GAP_S + 20 * (cfg.baud ? 10.0 / cfg.baud : 0.0)) {
    // sessions_ is never empty from here on, which cur() relies on.
    sessions_.emplace_back();
}

void Sim::request_stop() {
    // Does nothing before open(). The pipe is non-blocking, so a full one cannot hang a signal
    // handler.
    if (stop_pipe[1] >= 0) {
        ssize_t r = write(stop_pipe[1], "x", 1);
        (void)r;
    }
}

double Sim::now() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9 - t0_;
}

void Sim::log(const char* fmt, ...) const {
    if (!cfg_.verbose) return;
    std::fprintf(stderr, "cardsim %10.6f ", now());
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

std::string Sim::open() {
    // t0_ is still 0 here, so now() gives the raw monotonic clock; every later time counts from
    // this moment.
    t0_ = now();
    if (pipe(stop_pipe) != 0) return "pipe failed";
    fcntl(stop_pipe[0], F_SETFL, O_NONBLOCK);
    fcntl(stop_pipe[1], F_SETFL, O_NONBLOCK);
    return line_.open(cfg_.link);
}

// Saves the card's state into the session being closed, so call it before anything changes the
// card. References from cur() may dangle afterwards, because sessions_ can reallocate.
void Sim::new_session(const char* end) {
    cur().end = end;
    cur().state = card_state_json(card_);
    unsigned index = cur().index;
    sessions_.emplace_back();
    cur().index = index + 1;
}

// Paced input: the bytes read are taken in one after the other, each a
// byte time after the one before, from when the line was last free.
void Sim::read_line(double t) {
    BYTE buf[4096];
    for (;;) {
        // The loop ends only when read() has nothing more to give, so the master must be
        // non-blocking.
        ssize_t r = read(line_.master, buf, sizeof buf);
        if (r <= 0) return;
        if (inq_.empty()) inq_t0_ = std::max(t, inq_t0_);
        inq_.insert(inq_.end(), buf, buf + r);
        last_host_ = t;
    }
}

// Returns when the last byte taken in finished crossing the wire: at or
// before `t`, since the wake-up that got here comes late (Linux overshoots
// a timer by tens of microseconds, more under load); `t` unpaced or when
// nothing was taken.
double Sim::release_input(double t) {
    if (inq_.empty()) return t;
    size_t k = inq_.size();
    if (tb_ > 0) k = std::min(k, static_cast<size_t>(std::floor((t - inq_t0_) / tb_ + 1e-9)));
    if (k == 0) return t;
    inq_t0_ += k * tb_;
    double end = tb_ > 0 ? std::min(t, inq_t0_) : t;
    rx_.feed(inq_.data(), k, end);
    inq_.erase(inq_.begin(), inq_.begin() + static_cast<std::ptrdiff_t>(k));
    return end;
}

void Sim::take_events(double t) {
    for (;;) {
        RxParser::Event ev = rx_.next(t);
        // Junk is counted before the event is handled, so bytes ahead of a trigger go to the old
        // session even when that trigger opens a new one.
        size_t junk = rx_.take_junk();
        if (junk) {
            cur().wire.host_other_bytes += junk;
            log("dropped %zu bytes", junk);
        }
        if (ev.type == RxParser::Event::None) return;
        if (ev.type == RxParser::Event::Trigger) on_trigger(t);
        else on_frame(ev.bytes, t);
    }
}

// The order of the steps matters. A stall is noted before a drop can return, so it also takes
// effect on a lost reply. The frame is rebuilt before it is corrupted, and noise comes last, so
// the corrupt position counts from the first byte of the frame.
bool Sim::reply_faults(unsigned number, Kind kind, unsigned of_kind, OutJob& job,
                       std::vector<std::string>& applied) const {
    if (const Fault* f = find_fault(cfg_.stall, number, kind, of_kind)) {
        job.stall_ms = f->param;
        applied.push_back("stall");
    }
    if (find_fault(cfg_.drop, number, kind, of_kind)) {
        applied.push_back("drop");
        return false;
    }
    if (const Fault* f = find_fault(cfg_.wrong_ctl, number, kind, of_kind)) {
        WORD ctl = frame_ctl(job.bytes);
        // With no value given, the code changes to CTL_DATA if it was CTL_CMD, and to CTL_CMD
        // otherwise.
        WORD code = f->param >= 0 ? static_cast<WORD>(f->param)
                                  : ((ctl & CTL_CODE_MASK) == CTL_CMD ? CTL_DATA : CTL_CMD);
        job.bytes = build_frame(frame_des(job.bytes), frame_src(job.bytes),
                                static_cast<WORD>((ctl & ~CTL_CODE_MASK) | code),
                                frame_info(job.bytes), frame_info_len(job.bytes));
        applied.push_back("wrong-ctl");
    }
    if (const Fault* f = find_fault(cfg_.corrupt, number, kind, of_kind)) {
        // The last byte is the default, and also the fallback for a position beyond the frame:
        // position 20 in a 12-byte frame flips byte 11.
        size_t at = job.bytes.size() - 1;
        if (f->param >= 0 && static_cast<size_t>(f->param) < job.bytes.size()) at = f->param;
        job.bytes[at] ^= 0xFF;
        applied.push_back("corrupt");
    }
    if (const Fault* f = find_fault(cfg_.noise, number, kind, of_kind)) {
        job.noise = f->param >= 0 ? static_cast<size_t>(f->param) : DEFAULT_NOISE;
        Bytes n = noise(job.noise);
        job.bytes.insert(job.bytes.begin(), n.begin(), n.end());
        applied.push_back("noise");
    }
    return true;
}

// A late answer holds up the answers queued behind it, as a busy card
// answers the copies that came meanwhile once it is done.
long Sim::late_ms(unsigned number, Kind kind, unsigned of_kind,
                  std::vector<std::string>& applied) const {
    const Fault* f = find_fault(cfg_.late, number, kind, of_kind);
    if (!f) return 0;
    applied.push_back("late");
    return f->param;
}

void Sim::on_trigger(double t) {
    unsigned n = ++triggers_seen_;
    if (!cur().requests.empty()) new_session("trigger");
    Session& s = cur();
    s.wire.host_trigger_bytes += trigger_wire().size();
    if (s.wire.first_trigger_t < 0) s.wire.first_trigger_t = t;
    TriggerRec rec;
    rec.n = n;
    rec.t = t;
    rec.bytes = trigger_wire().size();
    if (n <= cfg_.ignore_triggers) {
        rec.faults.push_back("ignored");
        s.triggers.push_back(rec);
        log("trigger %u ignored", n);
        return;
    }
    card_.wake();
    last_seq_ = -1;
    des_ = src_ = 0;
    saved_.clear();
    Bytes info = card_.trigger_info();
    OutJob job = job_for(t);
    job.bytes = build_frame(0, 0, CTL_SEQ_BIT | CTL_CMD, info.data(), info.size());
    job.not_before += late_ms(0, Kind::Trigger, n, rec.faults) / 1000.0;
    job.trigger = true;
    job.session = sessions_.size() - 1;
    job.rec = s.triggers.size();
    rec.answered = reply_faults(0, Kind::Trigger, n, job, rec.faults);
    if (!rec.answered) job.bytes.clear();
    s.triggers.push_back(rec);
    outq_.push_back(job);
    log("trigger %u%s", n, rec.answered ? "" : ", answer dropped");
}

void Sim::on_frame(const Bytes& f, double t) {
    Session& s = cur();
    s.wire.host_frame_bytes += f.size();
    WORD ctl = frame_ctl(f);
    if (!(ctl & CTL_REQUEST_BIT)) {
        log("dropped a response frame (ctl %04X)", ctl);
        return;
    }
    unsigned number = ++requests_seen_;
    int seq = (ctl & CTL_SEQ_BIT) ? 1 : 0;
    Request rq = card_.classify(static_cast<WORD>(ctl & CTL_CODE_MASK), frame_info(f),
                                frame_info_len(f));
    rq.number = number;
    int k = static_cast<int>(rq.kind);
    unsigned arrival = ++arrivals_[k];
    if (find_fault(cfg_.lose, number, rq.kind, arrival)) {
        s.wire.host_frame_bytes -= f.size();
        s.wire.host_lost_bytes += f.size();
        s.lost.push_back(number);
        log("request %u %s seq %d lost on the line", number, kind_name(rq.kind), seq);
        return;
    }

    RequestRec rec;
    rec.n = number;
    rec.t = t;
    rec.kind = rq.kind;
    rec.id = rq.id;
    rec.seq = seq;
    rec.info = rq.n;
    rec.frame = f.size();
    long late = 0;
    if (seq == last_seq_ && !saved_.empty()) {
        rec.repeat = true;
        rec.status = saved_status_;
        s.repeats.push_back(number);
    } else {
        last_seq_ = seq;
        des_ = frame_src(f);
        src_ = frame_des(f);
        unsigned executed = ++executed_[k];
        late = late_ms(number, rq.kind, executed, rec.faults);
        Answer a;
        if (const Fault* st = find_fault(cfg_.status, number, rq.kind, executed)) {
            a = card_.refuse(rq, static_cast<int>(st->param));
            rec.faults.push_back("status");
        } else {
            a = card_.execute(rq, s.card);
        }
        saved_ = build_frame(des_, src_, static_cast<WORD>(CTL_SEQ_BIT | (a.code & CTL_CODE_MASK)),
                             a.info.data(), a.info.size());
        saved_status_ = a.status;
        rec.status = a.status;
    }
    OutJob job = job_for(t);
    job.bytes = saved_;
    job.not_before += late / 1000.0;
    job.session = sessions_.size() - 1;
    job.rec = s.requests.size();
    if (!reply_faults(number, rq.kind, arrival, job, rec.faults)) job.bytes.clear();
    job.reboot = !job.bytes.empty() && card_.phase() == Card::Phase::Rebooted;
    log("request %u %s seq %d info %zu%s status %d%s", number, kind_name(rq.kind), seq, rq.n,
        rec.repeat ? " (repeat)" : "", rec.status, job.bytes.empty() ? ", reply dropped" : "");
    s.requests.push_back(rec);
    outq_.push_back(job);
}

Sim::OutJob Sim::job_for(double t) const {
    OutJob job;
    job.arrived = t;
    job.not_before = t + cfg_.delay_ms / 1000.0;
    job.busy = cfg_.slow_ms / 1000.0;
    return job;
}

// A slow card gets to a record once it has arrived and the answer before
// it is out.
double Sim::ready_at(const OutJob& job) const {
    if (job.busy <= 0) return job.not_before;
    return std::max(job.not_before, std::max(job.arrived, out_free_) + job.busy);
}

// Paced output: a job's byte i is written when it would have finished
// crossing the wire, (i + 1) byte times after the job began.
void Sim::pump_output(double t) {
    while (!outq_.empty()) {
        OutJob& job = outq_.front();
        if (job.begin < 0) {
            double ready = ready_at(job);
            if (t < ready) return;
            // Paced, the answer starts when the card is ready, not when this
            // wake-up came: the bytes already due go out at once.
            job.begin = std::max(tb_ > 0 ? ready : t, out_free_);
        }
        size_t due = job.bytes.size();
        if (tb_ > 0) due = std::min(due, static_cast<size_t>(std::floor((t - job.begin) / tb_ + 1e-9)));
        // A stall holds the host off before the reply's last byte goes out:
        // a host that has read the reply must find its next request held.
        if (job.stall_ms > 0 && due == job.bytes.size() && job.sent < due) line_.hold_host(true);
        while (job.sent < due) {
            ssize_t w = write(line_.master, job.bytes.data() + job.sent, due - job.sent);
            if (w < 0 && errno == EAGAIN) {
                out_blocked_ = true;
                return;
            }
            if (w <= 0) {
                job.sent = job.bytes.size();  // the line is gone; the rest is lost
                break;
            }
            job.sent += static_cast<size_t>(w);
        }
        out_blocked_ = false;
        if (job.sent < job.bytes.size()) return;
        double end = tb_ > 0 ? job.begin + job.bytes.size() * tb_ : t;
        out_free_ = end;
        OutJob done = job;
        outq_.pop_front();
        job_done(done, end);
    }
}

void Sim::job_done(OutJob& job, double t) {
    Session& s = sessions_[job.session];
    // Leading noise is counted apart, so the reply size in the record is that of the frame alone.
    size_t frame = job.bytes.size() - job.noise;
    s.wire.card_noise_bytes += job.noise;
    s.wire.card_frame_bytes += frame;
    if (!job.bytes.empty()) {
        if (job.trigger) {
            s.triggers[job.rec].reply = frame;
            s.triggers[job.rec].t_reply = t;
        } else {
            s.requests[job.rec].reply = frame;
            s.requests[job.rec].t_reply = t;
        }
    }
    if (job.stall_ms > 0) {
        // The stall runs from the end of this answer, so the answer itself is not held up.
        stall_until_ = t + job.stall_ms / 1000.0;
        line_.hold_host(true);
        log("holding the host off for %ld ms", job.stall_ms);
    }
    // The reboot answer of a session a trigger has already ended ends nothing.
    if (!job.reboot || job.session + 1 != sessions_.size()) return;
    s.wire.reboot_t = t;
    log("rebooted");
    if (cfg_.persist) {
        // The session is closed before wake(), so that its saved state shows the rebooted card and
        // not the fresh one. The outputs are rewritten at every reboot, as there may be no other
        // natural end.
        new_session("reboot");
        card_.wake();
        last_seq_ = -1;
        saved_.clear();
        write_outputs();
        return;
    }
    s.end = "reboot";
    // The process must not exit while the host still has bytes to read, so run() goes on for a
    // while after the last answer.
    drain_from_ = t;
    finish_at_ = t + DRAIN_MAX_S;
}

double Sim::next_wake(double t) const {
    double w = NEVER;
    if (!outq_.empty() && !out_blocked_) {
        const OutJob& job = outq_.front();
        if (job.begin < 0) w = std::max(ready_at(job), out_free_);
        else if (tb_ > 0) w = job.begin + (job.sent + 1) * tb_;
        else w = t;
    }
    if (!inq_.empty()) w = std::min(w, inq_t0_ + inq_.size() * tb_);
    w = std::min(w, rx_.deadline());
    if (stall_until_ >= 0) w = std::min(w, stall_until_);
    if (finish_at_ >= 0) w = std::min(w, t + 0.01);
    if (cfg_.idle_exit_ms && stall_until_ < 0) w = std::min(w, last_host_ + cfg_.idle_exit_ms / 1000.0);
    return w;
}

// An answer's last byte is what the host waits for: a wake-up for it from
// ppoll comes tens of microseconds late on a virtual machine (its CPU may
// be halted while idle), so the last LAST_BYTE_SPIN_S before it are spun
// out. The bytes before it only have to be on time on the whole.
bool Sim::last_byte_near(double t, double w) const {
    if (tb_ <= 0 || outq_.empty() || out_blocked_ || w - t > LAST_BYTE_SPIN_S) return false;
    const OutJob& job = outq_.front();
    return job.begin >= 0 && job.sent + 1 == job.bytes.size();
}

// A real card's UART takes a request's first byte as it crosses the wire;
// cardsim stamps it when it reads it, and on a pseudo-terminal a wake-up
// for it comes tens of microseconds after the bytes are in (a poll or a
// read that finds none first waits for the pty's hand-over, and is then
// woken). The host's next request follows an answer by a few hundred
// microseconds, so for NEXT_REQUEST_SPIN_S after an answer's end the line
// is watched without sleeping (FIONREAD does not wait).
bool Sim::request_near(double t) const {
    return tb_ > 0 && outq_.empty() && inq_.empty() && stall_until_ < 0 && finish_at_ < 0 &&
           t < out_free_ + NEXT_REQUEST_SPIN_S;
}

// FIONREAD takes the pty's termios lock, which its hand-over of the host's
// bytes also takes: asked without a pause it held that hand-over up by
// hundreds of microseconds. So it is asked every REQUEST_LOOK_S, and the CPU
// is yielded in between, should the hand-over be queued on this one.
void Sim::watch_for_request() {
    for (double t = now(); request_near(t); t = now()) {
        if (line_.arrived() > 0) {
            read_line(t);
            return;
        }
        const double next = t + REQUEST_LOOK_S;
        while (now() < next) sched_yield();
    }
}

int Sim::run() {
    last_host_ = now();
    for (;;) {
        double t = now();
        if (stall_until_ >= 0 && t >= stall_until_) {
            stall_until_ = -1;
            line_.hold_host(false);
            rx_.touch(t);
            last_host_ = t;
            log("letting the host go on");
        }
        take_events(release_input(t));
        pump_output(t);
        if (finish_at_ >= 0 && outq_.empty() &&
            ((t >= drain_from_ + DRAIN_MIN_S && line_.unread() == 0) || t >= finish_at_)) {
            return write_outputs() ? 0 : 1;
        }
        if (cfg_.idle_exit_ms && stall_until_ < 0 && outq_.empty() &&
            t >= last_host_ + cfg_.idle_exit_ms / 1000.0) {
            cur().end = "idle";
            return write_outputs() ? 3 : 1;
        }
        pollfd fds[2] = {{stop_pipe[0], POLLIN, 0}, {line_.master, 0, 0}};
        if (stall_until_ < 0) fds[1].events |= POLLIN;
        if (out_blocked_) fds[1].events |= POLLOUT;
        double w = next_wake(t);
        if (last_byte_near(t, w)) {
            while (now() < w) {}
            continue;
        }
        if (request_near(t)) {
            watch_for_request();
            continue;
        }
        // ppoll, not poll: a paced byte lasts 174 us at 57600 bit/s, and
        // rounding every wake-up up to a whole millisecond would add that
        // much line time to each exchange.
        timespec ts{};
        if (w < NEVER) {
            double d = std::max(0.0, w - t);
            ts.tv_sec = static_cast<time_t>(d);
            ts.tv_nsec = static_cast<long>((d - static_cast<double>(ts.tv_sec)) * 1e9);
        }
        int r = ppoll(fds, 2, w >= NEVER ? nullptr : &ts, nullptr);
        if (r < 0 && errno != EINTR) return 1;
        if (r > 0 && (fds[0].revents & POLLIN)) {
            if (cur().end == "open") cur().end = "signal";
            return write_outputs() ? 0 : 1;
        }
        if (r > 0 && (fds[1].revents & POLLOUT)) out_blocked_ = false;
        if (r > 0 && (fds[1].revents & POLLIN)) read_line(now());
    }
}

// Tries both files even if the first fails. The flash is fetched once, so the report gives the
// base and size of exactly the bytes written.
bool Sim::write_outputs() {
    DWORD base = 0;
    Bytes flash = card_.flash_out(&base);
    bool ok = true;
    if (!cfg_.flash_out.empty() &&
        !write_file(cfg_.flash_out, std::string(flash.begin(), flash.end()))) {
        std::fprintf(stderr, "cardsim: cannot write %s\n", cfg_.flash_out.c_str());
        ok = false;
    }
    if (!cfg_.report.empty() &&
        !write_file(cfg_.report, report_json(cfg_, sessions_, card_, base, flash.size()))) {
        std::fprintf(stderr, "cardsim: cannot write %s\n", cfg_.report.c_str());
        ok = false;
    }
    return ok;
}

}  // namespace cardsim
