// The station's command line: everything is fixed for the station's life;
// nothing the page sends changes it.
#pragma once

#include <string>
#include <vector>

namespace station {

struct Config {
    // Ports: device paths, glob patterns (e.g. /dev/serial/by-id/usb-FTDI*)
    // and USB vendor:product ids (lower-case hex), as given.
    std::vector<std::string> devices, globs, usb_ids;
    std::string dir = "station";   // result file, per-run logs and traces
    std::string db;                // default <dir>/station.db
    std::string station;           // default the host's name
    std::string lot, operator_name;
    std::string listen = "127.0.0.1";
    int http_port = 8080;          // 0: a free port
    bool page = true;              // --no-page: none
    std::string token_file;        // the access token, read at start
    std::string token;
    std::string cardup;            // default: beside cardstation, else on PATH
    std::string view = "auto";     // auto, table, lines, none
    int stop_grace_s = 10;         // after Stop, SIGKILL when cardup has not ended
    std::vector<std::string> firmware;  // cardup's options after "--"
};

// Result of parse_config.
constexpr int CONFIG_RUN = 0;
constexpr int CONFIG_DONE = 1;     // --help or --version printed
constexpr int CONFIG_REFUSED = 2;  // *why says what

// Reads the station's options. Returns CONFIG_RUN with `c` filled,
// CONFIG_DONE, or CONFIG_REFUSED with `why` set.
int parse_config(int argc, char** argv, Config* c, std::string* why);

// True when `addr` is a loopback address (127.0.0.0/8, ::1, localhost).
bool loopback_address(const std::string& addr);

// The usage text of --help.
const char* station_help();

}  // namespace station
