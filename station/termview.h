// The terminal's view of the station: a table redrawn in place on a
// terminal, or one line per event when standard output is not one.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace station {

// The table of every port (device, state, percent, elapsed, serial, reason),
// each string made terminal-safe, lines cut at `width` columns.
std::string term_table(const nlohmann::json& state, int width);

// One line for an event of a port: "TIME port N DEVICE: STATE ...".
std::string term_event_line(const nlohmann::json& port, const std::string& what);

}  // namespace station
