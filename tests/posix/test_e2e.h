// End-to-end runs: the real cardup binary against the real cardsim binary
// over its pseudo-terminal, with firmware files made by cardfw's code.
#pragma once

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cardfw/cardfw.h"
#include "support/support.h"

namespace e2e {

// A small JSON reader for cardsim's report.
struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    double num = 0;
    std::string str;
    std::vector<Json> arr;
    std::map<std::string, Json> obj;

    // The member `key`, or a null value when absent.
    const Json& operator[](const std::string& key) const;
    const Json& operator[](size_t i) const;
    bool has(const std::string& key) const { return kind == Object && obj.count(key) > 0; }
    size_t size() const { return kind == Array ? arr.size() : obj.size(); }
    long long as_int() const { return (long long)num; }
};
// Throws std::runtime_error on malformed text.
Json parse_json(const std::string& text);

// The console as a terminal shows it: backspaces step back, later bytes
// overwrite, line feeds begin a new line.
std::vector<std::string> render_terminal(const std::string& bytes);

// The firmware of one run, written by cardfw::write_set under the names
// cardup looks for: the files' paths, the operation code's image, the flash
// the card must hold afterwards, and the options naming the files
// (-vSD.. -nSD.. [-vNA.. -nNA..]).
struct Firmware : cardfw::Set {
    support::TempDir dir;
};
// The firmware of a run of `group`: a loader of `loader_size` bytes and, in
// groups 1 and 2, an operation code of `opcode_size` bytes, in records of 32
// data bytes in group 1 and in the block form in group 2 (prefixes ld and
// op, the same bytes on every run).
cardfw::SetSpec firmware_spec(unsigned group, size_t loader_size, size_t opcode_size = 20000);
// Writes `spec` into a new scratch folder.
std::unique_ptr<Firmware> make_firmware(const cardfw::SetSpec& spec);

// One cardup run against a freshly started cardsim.
struct Outcome {
    int status = -1;                 // cardup's exit status
    std::string out;                 // cardup's standard output, raw bytes
    std::vector<std::string> lines;  // the same rendered
    std::vector<unsigned char> flash;
    Json report;
    bool report_read = false;
    std::string sim_out;             // cardsim's standard output
    std::string err;                 // cardup's standard error
    bool port_restored = false;      // with check_port_restored: as found before the run
    bool port_set_during = false;    // and set to another speed while cardup ran
    long ms_after_card_gone = -1;    // with card_gone_at: from the kill to cardup's end
    int first_status = -1;           // with rerun_after_ms: the first run's exit status
};
// Stands for the card's pseudo-terminal in RunOptions::cardup_extra.
constexpr const char* PORT_MARK = "@PORT@";
struct RunOptions {
    std::vector<std::string> sim_args;      // faults and card values
    std::vector<std::string> cardup_extra;  // e.g. -ignoreCardID; PORT_MARK in one becomes the card's pty
    // Sends break_signal to cardup once its output holds this text (empty: none).
    std::string break_at;
    int break_signal = SIGINT;
    // Or sends it once this says so of cardup's process (asked every 20 ms).
    std::function<bool(int pid)> break_when;
    // Run at that moment, before the signal (0: none is sent).
    std::function<void()> at_break;
    // cardup is started through this command, its own command line after it
    // (a wrapper that sets up its descriptors or signals); empty: directly.
    std::vector<std::string> launcher;
    // Kills cardsim once cardup's output holds this text (empty: never):
    // the line hangs up under cardup, as when an adapter is pulled out.
    std::string card_gone_at;
    // After the first run ends (broken by the signal above), the same
    // command again this many ms later against the same card (-1: none);
    // the Outcome is the second run's, first_status the first's.
    int rerun_after_ms = -1;
    // When breaking: the pty's termios before and after the run.
    bool check_port_restored = false;
    int cardup_timeout_ms = 60000;
    // -p names a symbolic link to the card's pty, as /dev/serial/by-id does.
    bool port_by_link = false;
    // cardup's standard output is a pipe whose reader is already gone (a
    // log reader or terminal that went away); nothing of it is captured.
    bool console_gone = false;
};
Outcome run_download(const Firmware& fw, const RunOptions& o);

// A RunOptions::launcher that gives cardup a file size limit of `bytes`, as
// a full disk would stop its writes, with the limit's signal at its default
// (a write past the limit would end the run); `joined_stderr` sends its
// standard error to its standard output.
std::vector<std::string> file_size_limit(size_t bytes, bool joined_stderr = false);

// Last non-empty rendered line.
std::string verdict(const Outcome& r);
// The rendered lines joined with '\n' (for failure messages).
std::string joined(const Outcome& r);

}  // namespace e2e
