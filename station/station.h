// The station: its ports, one cardup at a time on each, the state the page
// and the terminal show, and the database row of every run. One lock guards
// it all; the page's threads call the commands, the main thread runs loop().
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config.h"
#include "db.h"
#include "firmware.h"
#include "ports.h"
#include "runner.h"

namespace station {

struct Port {
    int index = 0;
    PortFound found;
    bool present = false;
    std::string tag;            // the port tag: its device, or port<index>
    std::string state = "idle"; // idle starting waiting loading erasing programming checking
                                // rebooting stopping passed failed stopped
    std::string phase;
    int percent = -1;
    double t_start = 0, t_end = 0;
    std::string serial;
    nlohmann::json record;      // the last run's record (null before one)
    std::string record_line;    // the same as cardup wrote it into the end event
    long long lost = 0;         // progress events cardup could not write (the end event's count)
    nlohmann::json card;
    std::string reason;         // for people: why it failed, or how it passed
    std::string log, trace, started;
    std::vector<std::string> warnings;
    bool stop_asked = false;
    double stop_at = 0;
    bool killed = false;
    long long result_offset = 0;
    std::unique_ptr<Runner> runner;
};

// Result of a command.
constexpr int CMD_OK = 0;
constexpr int CMD_NOT_FOUND = 1;  // no such port
constexpr int CMD_REFUSED = 2;    // not now (busy, gone, idle) or a bad serial; *why says

class Station {
public:
    Station(Config c, std::vector<FirmwareFile> fw, Db* db);
    ~Station();

    // Starts cardup on port `index` with `serial` ("" none) as its tag.
    int start(int index, const std::string& serial, std::string* why);
    // Starts every present port that is not running; `serials` by index.
    int start_all(const std::map<int, std::string>& serials, std::string* why);
    // The break key for the port's cardup.
    int stop(int index, std::string* why);

    // The whole state (see cardstation(1), GET /api/state).
    nlohmann::json state();
    // Waits up to `ms` for a state newer than `seen`; returns the current number.
    unsigned long long wait_change(unsigned long long seen, int ms);
    // Called (under the lock) for each port that changes state; for the
    // terminal's one-line-per-event view.
    void on_event(std::function<void(const Port&, const std::string&)> fn) { event_fn_ = std::move(fn); }

    // One round of the main loop: waits up to `ms` for progress or a
    // command, then reads events, reaps ended runs, looks for ports.
    void loop_once(int ms);
    // Ends every run with the break key and waits for them (up to the grace).
    void stop_everything();
    void wake();
    // The descriptor that wake() writes to (for a SIGCHLD handler).
    int wake_fd() const { return wake_[1]; }
    // Wakes every wait_change (the page is closing).
    void poke();
    bool any_running();
    // One port as state() shows it; for on_event's function (the lock is held).
    nlohmann::json port_json_locked(const Port& p) const;
    const Config& config() const { return cfg_; }
    const Db* db() const { return db_; }

private:
    Port* port_of(int index);
    int start_locked(Port& p, const std::string& serial, std::string* why);
    std::vector<std::string> run_argv(const Port& p, const std::string& run_dir) const;
    void apply_event(Port& p, const std::string& line);
    void finish_run(Port& p, int status);
    void rescan();
    void changed(Port& p, const std::string& what);
    nlohmann::json port_json(const Port& p, double now) const;

    Config cfg_;
    std::vector<FirmwareFile> fw_;
    Db* db_;
    std::string result_file_;
    std::vector<std::unique_ptr<Port>> ports_;
    std::mutex mu_;
    std::condition_variable cv_;
    unsigned long long version_ = 1;
    double last_scan_ = -1e9;
    int wake_[2] = {-1, -1};
    std::function<void(const Port&, const std::string&)> event_fn_;
};

// The station's page and terminal words for a failed or passed run.
std::string reason_of(const nlohmann::json& record, const std::string& outcome);

}  // namespace station
