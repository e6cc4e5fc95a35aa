/*
 * Keeps the list of ports, runs one cardup process at a time on each, and turns what the process
 * reports into tile states, reasons and database rows. Commands such as start and stop only launch
 * or signal a process; loop_once, which has to be called again and again, reads the progress,
 * notices the end and hands over to apply_event and finish_run. The ports and the version counter
 * are shared between threads under mu_. Every visible change goes through changed, which raises
 * the counter that wait_change waits on and state hands out as "seq".
 */
#include "station.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "text.h"

namespace station {

namespace {

using nlohmann::json;

// What each of cardup's steps looks like on a tile.
struct PhaseWords {
    const char* phase;
    const char* state;   // the tile's state while it runs
    const char* doing;   // "while ..." in a failure's reason
};
// A phase that is not in this table leaves the tile's state as it was and adds no "while ..." to a
// failure's reason.
const PhaseWords PHASES[] = {
    {"args", "starting", "reading the command line"},
    {"files", "starting", "checking the firmware files"},
    {"trigger", "waiting", "waiting for the card"},
    {"loader", "loading", "loading the loader"},
    {"start", "loading", "starting the loader"},
    {"erase", "erasing", "erasing the flash"},
    {"program", "programming", "programming the flash"},
    {"crc", "checking", "checking the programmed code"},
    {"reboot", "rebooting", "rebooting the card"},
};

const PhaseWords* phase_words(const std::string& phase) {
    for (const PhaseWords& w : PHASES)
        if (phase == w.phase) return &w;
    return nullptr;
}

// A missing key, another type and a value that is no object all give "". That includes the
// discarded value of a failed parse, so callers need not test for it first.
std::string str(const json& j, const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

// 0 for a file that does not exist yet: the first run's record is then searched from the start.
long long file_size(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// The last record in the result file after `offset` whose port tag is `tag`:
// for a run whose end event did not reach the station.
std::string record_line_from_file(const std::string& file, long long offset, const std::string& tag) {
    // All ports append to the same file. The offset skips what was there before the run, the tag
    // skips the other ports' records.
    std::ifstream in(file);
    in.seekg(offset);
    std::string line, found;
    while (std::getline(in, line)) {
        // With false as third argument a broken line gives a discarded value instead of an
        // exception, and is passed over.
        json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("tags") && str(j["tags"], "port") == tag) found = line;
    }
    return found;
}

// `status` comes from a waitpid without WUNTRACED, so a process that no signal ended has exited
// and WEXITSTATUS applies.
std::string signal_words(int status) {
    if (WIFSIGNALED(status))
        return "cardup ended by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
               ") without a record";
    return "cardup ended with status " + std::to_string(WEXITSTATUS(status)) + " without a record";
}

// Everything but "success" and "break" counts as failed, a record without a class too.
std::string outcome_of(const json& rec) {
    std::string cls = str(rec, "class");
    return cls == "success" ? "passed" : cls == "break" ? "stopped" : "failed";
}

// 1 when every file of the record has the station's hash, 0 when one differs.
int firmware_match(const json& rec, const std::vector<FirmwareFile>& fw) {
    if (!rec.is_object() || !rec.contains("files") || !rec["files"].is_array()) return -1;
    // -1 stays when no file carries a hash: there was nothing to compare, which is not a mismatch.
    int match = -1;
    for (const json& f : rec["files"]) {
        std::string h = str(f, "sha256");
        if (h.empty()) continue;
        // The first hash lifts -1 to 1, and a later difference sets 0 for good: a known, an
        // unknown and a known file go 1, 0, 0.
        match = match < 0 ? 1 : match;
        bool known = false;
        // Type and hash must agree in the same entry; the right content under another type does
        // not count.
        for (const FirmwareFile& mine : fw) known = known || (mine.type == str(f, "type") && mine.sha256 == h);
        if (!known) match = 0;
    }
    return match;
}

}  // namespace

// `rec` must be an object, since value() throws on anything else. A failure's text grows by what
// the record holds: message "no answer", phase "erase", percent 40 and code 7 give "no answer,
// while erasing the flash at 40 % (code 7)".
std::string reason_of(const json& rec, const std::string& outcome) {
    if (outcome == "passed") {
        char b[64];
        std::snprintf(b, sizeof b, "passed in %.1f s", rec.value("duration_s", 0.0));
        return b;
    }
    std::string msg = str(rec, "message");
    if (outcome == "stopped") return "stopped by the operator" + (msg.empty() ? "" : " (" + msg + ")");
    std::string out = msg.empty() ? "failed" : msg;
    const PhaseWords* w = phase_words(str(rec, "phase"));
    if (w) out += std::string(", while ") + w->doing;
    if (rec.contains("percent") && rec["percent"].is_number()) out += " at " + std::to_string(rec["percent"].get<int>()) + " %";
    if (rec.contains("code") && rec["code"].is_number()) out += " (code " + std::to_string(rec["code"].get<int>()) + ")";
    // Without this member nothing is said about the flash, as its condition is not known.
    if (rec.contains("flash_erased") && rec["flash_erased"].is_boolean())
        out += rec["flash_erased"].get<bool>() ? "; the flash was erased: the card needs a new download"
                                               : "; the flash was not touched";
    return out;
}

Station::Station(Config c, std::vector<FirmwareFile> fw, Db* db)
    : cfg_(std::move(c)), fw_(std::move(fw)), db_(db) {
    make_dirs(cfg_.dir + "/runs");
    result_file_ = cfg_.dir + "/results.jsonl";
    // Non-blocking at both ends: a write to a full pipe returns, and the draining read in
    // loop_once stops when the pipe is empty. If there is no pipe, poll skips the negative
    // descriptor and the loop goes by its timeout alone.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    // rescan expects mu_ to be held, here as in loop_once.
    std::lock_guard<std::mutex> g(mu_);
    rescan();
}

Station::~Station() {
    for (int fd : wake_)
        if (fd >= 0) close(fd);
}

// Makes a waiting poll return. It takes no lock and only writes, so it can be called from a signal
// handler and also while mu_ is held.
void Station::wake() {
    if (wake_[1] >= 0 && write(wake_[1], "x", 1) < 0) {
        // Full: the loop is awake already.
    }
}

// Lets every wait_change return although no port changed. It locks mu_ itself, so it must not be
// called with the lock held.
void Station::poke() {
    std::lock_guard<std::mutex> g(mu_);
    version_++;
    cv_.notify_all();
}

// Call with mu_ held. ports_ holds pointers, so a Port keeps its address when rescan makes the
// vector grow.
Port* Station::port_of(int index) {
    for (auto& p : ports_)
        if (p->index == index) return p.get();
    return nullptr;
}

// Runs with mu_ held, and so does event_fn_: a callback that called start, stop or state would
// lock the same mutex again and hang.
void Station::changed(Port& p, const std::string& what) {
    version_++;
    cv_.notify_all();
    if (event_fn_) event_fn_(p, what);
}

std::vector<std::string> Station::run_argv(const Port& p, const std::string& run_dir) const {
    std::vector<std::string> v = {cfg_.cardup, "-p" + p.found.device};
    v.insert(v.end(), cfg_.firmware.begin(), cfg_.firmware.end());
    v.push_back("--wait=0");
    v.push_back("--progress=" + run_dir + "/progress.fifo");
    v.push_back("--result=" + result_file_);
    v.push_back("--trace=" + run_dir + "/trace.log");
    v.push_back("--tag=station=" + cfg_.station);
    if (!cfg_.lot.empty()) v.push_back("--tag=lot=" + cfg_.lot);
    if (!cfg_.operator_name.empty()) v.push_back("--tag=operator=" + cfg_.operator_name);
    v.push_back("--tag=port=" + p.tag);
    if (!p.serial.empty()) v.push_back("--tag=serial=" + p.serial);
    return v;
}

// Call with mu_ held. The checks come before anything is changed, so a refused command leaves the
// last run's result on the tile.
int Station::start_locked(Port& p, const std::string& serial, std::string* why) {
    if (!p.present) {
        *why = "the port is gone";
        return CMD_REFUSED;
    }
    if (p.runner) {
        *why = "a run is going on";
        return CMD_REFUSED;
    }
    if (!tag_value_ok(serial) || serial.size() > 64) {
        *why = "the serial must be up to 64 printable characters";
        return CMD_REFUSED;
    }
    std::string stamp = utc_now();
    for (char& ch : stamp)
        if (ch == ':') ch = '-';
    // The index keeps apart the directories of ports that start_all starts within the same second.
    std::string run_dir = cfg_.dir + "/runs/p" + std::to_string(p.index) + "-" + stamp;
    make_dirs(run_dir);
    p.serial = serial;
    p.log = run_dir + "/cardup.log";
    p.trace = run_dir + "/trace.log";
    // Must be taken before cardup starts, or its record could lie before the offset and be missed.
    p.result_offset = file_size(result_file_);
    // Goes into the port only after a successful start: p.runner being set is what marks a run
    // everywhere else.
    auto r = std::make_unique<Runner>();
    if (!r->start(run_argv(p, run_dir), run_dir + "/progress.fifo", p.log, why)) return CMD_REFUSED;
    p.runner = std::move(r);
    p.state = "starting";
    p.phase.clear();
    // No percentage yet; port_json shows it as null.
    p.percent = -1;
    p.t_start = mono_now();
    p.t_end = 0;
    p.started = stamp;
    p.reason.clear();
    p.card = nullptr;
    p.record = nullptr;
    p.record_line.clear();
    p.lost = 0;
    p.warnings.clear();
    p.stop_asked = p.killed = false;
    changed(p, "start");
    // A poll already waiting does not know the new FIFO; this makes the loop come round and
    // include it.
    wake();
    return CMD_OK;
}

int Station::start(int index, const std::string& serial, std::string* why) {
    std::lock_guard<std::mutex> g(mu_);
    Port* p = port_of(index);
    if (!p) {
        *why = "no such port";
        return CMD_NOT_FOUND;
    }
    return start_locked(*p, serial, why);
}

// Ports that are absent or busy are passed over, and those without an entry in `serials` start
// with an empty serial. One started port is enough for CMD_OK; `why` may then still tell why
// another did not start. Pass `why` in empty, as it is tested at the end.
int Station::start_all(const std::map<int, std::string>& serials, std::string* why) {
    std::lock_guard<std::mutex> g(mu_);
    // All serials are checked before the first start, so one bad entry starts nothing.
    for (auto& [index, serial] : serials)
        if (!port_of(index) || !tag_value_ok(serial) || serial.size() > 64) {
            *why = "a serial names no port or is not up to 64 printable characters";
            return CMD_REFUSED;
        }
    int started = 0;
    for (auto& p : ports_) {
        if (!p->present || p->runner) continue;
        auto it = serials.find(p->index);
        std::string ignored;
        if (start_locked(*p, it == serials.end() ? "" : it->second, &ignored) == CMD_OK) started++;
        else *why = ignored;
    }
    if (started == 0 && why->empty()) *why = "no port is ready";
    return started > 0 ? CMD_OK : CMD_REFUSED;
}

// Only asks: the run goes on until loop_once sees the process end, and is killed there if that
// takes longer than stop_grace_s.
int Station::stop(int index, std::string* why) {
    std::lock_guard<std::mutex> g(mu_);
    Port* p = port_of(index);
    if (!p) {
        *why = "no such port";
        return CMD_NOT_FOUND;
    }
    if (!p->runner) {
        *why = "nothing runs on the port";
        return CMD_REFUSED;
    }
    // cardup's break key: it puts the port back and writes its record.
    p->runner->signal(SIGINT);
    // Only the first request sets the time, so repeated stops do not put off the kill. Asked at
    // 100 s and again at 104 s with a grace of 10 s, cardup is killed after 110 s, not 114 s.
    if (!p->stop_asked) p->stop_at = mono_now();
    p->stop_asked = true;
    p->state = "stopping";
    changed(*p, "stop");
    return CMD_OK;
}

// Takes one line of the FIFO, with mu_ held. A line that is not JSON or has an unknown kind
// returns without raising the version.
void Station::apply_event(Port& p, const std::string& line) {
    json ev = json::parse(line, nullptr, false);
    std::string kind = str(ev, "event");
    if (kind == "phase") {
        p.phase = str(ev, "phase");
        const PhaseWords* w = phase_words(p.phase);
        // After a stop the tile keeps "stopping", whatever phases cardup still goes through.
        if (w && !p.stop_asked) p.state = w->state;
    } else if (kind == "percent" && ev["percent"].is_number()) {
        p.percent = ev["percent"].get<int>();
    } else if (kind == "card") {
        // Keeps the card's own members and drops the two that belong to the event.
        p.card = ev;
        p.card.erase("event");
        p.card.erase("t");
    } else if (kind == "warning") {
        // Bounds the list for a run that warns without end; the first 20 are kept.
        if (p.warnings.size() < 20) p.warnings.push_back(str(ev, "text"));
    } else if (kind == "end" && ev.contains("record")) {
        // The record as cardup wrote it: the end event's last member.
        p.record = ev["record"];
        p.lost = ev.contains("lost") && ev["lost"].is_number_integer() ? ev["lost"].get<long long>() : 0;
        // Cuts the record out of the line to keep its text exactly as written. The 9 skipped
        // characters are the key with its colon, the tenth is the event's closing brace:
        // {"event":"end","record":{"a":1}} leaves {"a":1}. If the line does not have that form,
        // the parsed record is written out again.
        size_t at = line.rfind("\"record\":");
        p.record_line = at == std::string::npos || line.back() != '}' ? json_text(p.record)
                                                                       : line.substr(at + 9, line.size() - at - 10);
        // Listeners get "record" here, because "end" is what finish_run reports once the row is
        // complete.
        kind = "record";
    } else {
        return;
    }
    changed(p, kind);
}

// Runs under mu_ after the last events were applied, since p.record_line and p.phase may come from
// them. Dropping the runner frees the port for the next start.
void Station::finish_run(Port& p, int status) {
    p.runner.reset();
    p.t_end = mono_now();
    RunRow row;
    row.station_port = p.tag;
    row.log = p.log;
    row.station = cfg_.station;
    row.lot = cfg_.lot;
    row.operator_name = cfg_.operator_name;
    row.serial = p.serial;
    // The result file's line when it is there (the end event may have
    // been lost to a stalled reader), else the end event's.
    row.line = record_line_from_file(result_file_, p.result_offset, p.tag);
    // The record from the file also replaces the one of the event, so the tile and the database
    // show the same.
    if (!row.line.empty()) p.record = json::parse(row.line, nullptr, false);
    else row.line = p.record_line;
    if (p.record.is_object()) {
        row.record = p.record;
        row.outcome = outcome_of(p.record);
        p.reason = reason_of(p.record, row.outcome);
    } else {
        // No record: cardup crashed, or hung and was killed after Stop.
        row.outcome = p.killed ? "stopped" : "failed";
        row.class_ = p.killed ? "killed" : "crash";
        row.phase = p.phase;
        row.message = p.killed ? "cardup did not end after Stop and was killed" : signal_words(status);
        row.start = p.started;
        row.end = utc_now();
        // Without a record the station's own clock gives the duration.
        row.duration_s = p.t_end - p.t_start;
        p.reason = row.message + (p.phase.empty() ? "" : " (in phase " + p.phase + ")");
        p.record = nullptr;
    }
    row.firmware_match = firmware_match(p.record, fw_);
    if (row.firmware_match == 0) p.reason += "; a firmware file is not the one the station started with";
    std::string why;
    // A run that could not be stored still finishes; the error is added to the reason, where the
    // operator sees it. Without a database this step is skipped.
    if (db_ && !db_->insert(row, &why)) p.reason += "; " + why;
    p.state = row.outcome;
    changed(p, "end");
}

// Call with mu_ held. Ports are matched by device path and never taken out of ports_, only marked
// absent, so an index keeps meaning the same port. by_device points into `now`, which has to live
// as long.
void Station::rescan() {
    std::vector<PortFound> now = ports_present(cfg_);
    std::map<std::string, const PortFound*> by_device;
    for (const PortFound& f : now) by_device[f.device] = &f;
    for (auto& p : ports_) {
        bool present = by_device.count(p->found.device) > 0;
        if (present) p->found = *by_device[p->found.device];
        // What is left in the map after this loop are the devices not seen before.
        by_device.erase(p->found.device);
        if (present != p->present) {
            p->present = present;
            changed(*p, present ? "back" : "gone");
        }
    }
    for (auto& [device, f] : by_device) {
        auto p = std::make_unique<Port>();
        // Counts from 1: with two ports known, the next gets 3. This stays unique only because no
        // port is ever removed.
        p->index = static_cast<int>(ports_.size()) + 1;
        p->found = *f;
        p->present = true;
        // Set once and kept, as records are found by it. A path that cannot be a tag value is
        // replaced, for example by "port3".
        p->tag = tag_value_ok(device) ? device : "port" + std::to_string(p->index);
        ports_.push_back(std::move(p));
        changed(*ports_.back(), "found");
    }
}

// Waits without the lock, so commands go through meanwhile. The FIFOs in the poll set are closed
// only further down in this method, so no two threads may run it at once.
void Station::loop_once(int ms) {
    std::vector<pollfd> fds;
    {
        std::lock_guard<std::mutex> g(mu_);
        fds.push_back({wake_[0], POLLIN, 0});
        for (auto& p : ports_)
            if (p->runner && p->runner->fd() >= 0) fds.push_back({p->runner->fd(), POLLIN, 0});
    }
    // An ended run wakes the loop through wake() (cardstation's SIGCHLD
    // handler), or is seen within `ms` at the latest.
    int ready = poll(fds.data(), fds.size(), ms);
    // Progress comes in bursts from many ports: taking it every 100 ms
    // reads each FIFO once for many events (the page and the terminal
    // show no more than that; a FIFO holds 64 KiB, some 2000 events, and
    // cardup never waits for us).
    if (ready > 0 && !(fds[0].revents & POLLIN)) usleep(100000);
    char drain[64];
    // Emptied before the ports are looked at: a wake that comes later leaves its byte in the pipe
    // and the next poll returns at once.
    while (read(wake_[0], drain, sizeof drain) > 0) {
    }
    std::lock_guard<std::mutex> g(mu_);
    double now = mono_now();
    for (auto& p : ports_) {
        if (!p->runner) continue;
        std::vector<std::string> lines;
        // Every running port is read, whether poll reported it or not, because poll may have
        // returned for another one.
        p->runner->read_lines(&lines);
        int status = 0;
        bool ended = p->runner->ended(&status, &lines);
        // ended has added the last lines to the same list; they must be applied before finish_run,
        // which uses the record they may carry.
        for (const std::string& l : lines) apply_event(*p, l);
        if (ended) {
            finish_run(*p, status);
        } else if (p->stop_asked && !p->killed && now - p->stop_at > cfg_.stop_grace_s) {
            // A cardup that does not end costs only its own port.
            p->runner->signal(SIGKILL);
            // Keeps the signal from being sent again, and tells finish_run that a missing record
            // means "stopped" and not a crash.
            p->killed = true;
        }
    }
    // The port list from sysfs every two seconds: a port pulled out shows
    // gone within that, at a small cost when nothing happens.
    if (now - last_scan_ >= 2.0) {
        last_scan_ = now;
        rescan();
    }
}

bool Station::any_running() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& p : ports_)
        if (p->runner) return true;
    return false;
}

// The lock is given up before the waiting, since any_running and loop_once take it themselves. The
// wait does not hang on a process that ignores SIGINT, because loop_once kills it after the grace
// time.
void Station::stop_everything() {
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& p : ports_)
            if (p->runner) {
                p->runner->signal(SIGINT);
                p->stop_asked = true;
                // The grace time starts anew here, also for a port that was asked to stop before.
                p->stop_at = mono_now();
            }
    }
    while (any_running()) loop_once(100);
}

// Compares numbers instead of relying on the notification, so a change between two calls is not
// missed: with `seen` 41 and version_ at 43 it returns 43 at once. After `ms` without a change it
// returns `seen` itself.
unsigned long long Station::wait_change(unsigned long long seen, int ms) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return version_ != seen; });
    return version_;
}

// Takes no lock, so it can be used where mu_ is already held, such as inside event_fn_.
json Station::port_json_locked(const Port& p) const { return port_json(p, mono_now()); }

json Station::port_json(const Port& p, double now) const {
    bool run = p.runner != nullptr;
    // 0 for a port that never ran, the time so far during a run, and the last run's length after
    // it: started at 100 and ended at 112.5 gives 12.5.
    double elapsed = p.t_start == 0 ? 0 : (run ? now : p.t_end) - p.t_start;
    // A port that vanishes during a run keeps the run's state until the process has ended, and
    // only then shows "gone".
    return {{"index", p.index},
            {"device", p.found.device},
            {"by_id", p.found.by_id},
            {"usb_id", p.found.usb_id},
            {"manufacturer", p.found.manufacturer},
            {"product", p.found.product},
            {"usb_serial", p.found.serial},
            {"present", p.present},
            {"state", !p.present && !run ? "gone" : p.state},
            {"running", run},
            {"phase", p.phase},
            {"percent", p.percent < 0 ? json() : json(p.percent)},
            {"elapsed_s", elapsed},
            {"serial", p.serial},
            {"reason", p.reason},
            {"card", p.card},
            {"warnings", p.warnings},
            {"lost", p.lost},
            {"log", p.log},
            {"trace", p.trace},
            {"record", p.record}};
}

json Station::state() {
    // Held for the whole snapshot, so "seq" belongs to exactly these port states and can be given
    // to wait_change as `seen`.
    std::lock_guard<std::mutex> g(mu_);
    json fw = json::array();
    for (const FirmwareFile& f : fw_) fw.push_back({{"type", f.type}, {"path", f.path}, {"sha256", f.sha256}, {"size", f.size}});
    json ports = json::array();
    double now = mono_now();
    for (auto& p : ports_) ports.push_back(port_json(*p, now));
    return {{"station", cfg_.station}, {"lot", cfg_.lot}, {"operator", cfg_.operator_name},
            {"version", CARDUP_VERSION_STRING}, {"cardup", cfg_.cardup}, {"firmware", fw},
            {"options", cfg_.firmware}, {"ports", ports}, {"seq", version_}};
}

}  // namespace station
