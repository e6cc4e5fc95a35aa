/*
 * Turns the station's JSON state into text, either a whole table or one line for one event. Device
 * names, serials, reasons and paths pass through terminal_safe before they are placed, and a table
 * line is cut last, so its padding counts toward the width. Both functions index a const json,
 * which adds no missing key, so the keys they read must exist.
 */
#include "termview.h"

#include <cstdio>

#include "text.h"

namespace station {

namespace {

using nlohmann::json;

// A null or a number gives "" here, where get would throw.
std::string s(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

std::string state_text(const json& p) {
    std::string st = s(p["state"]);
    // In other states a percent is left out. The longest text, "programming 100%", is 16
    // characters and just fills the table's state column.
    if (p["percent"].is_number() && (st == "programming" || st == "erasing"))
        st += " " + std::to_string(p["percent"].get<int>()) + "%";
    return st;
}

// Cut to `width` display columns, counting each UTF-8 sequence as one.
std::string cut(const std::string& line, int width) {
    int cols = 0;
    for (size_t i = 0; i < line.size(); i++) {
        // Continuation bytes (10xxxxxx) add no column and the cut falls before a lead byte, so no
        // sequence is split: width 3 turns "abéd" into "abé", 4 bytes.
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && ++cols > width) return line.substr(0, i);
    }
    return line;
}

}  // namespace

std::string term_table(const json& st, int width) {
    std::string out;
    char line[1024];
    std::snprintf(line, sizeof line, "cardstation %s  station %s  lot %s  operator %s",
                  s(st["version"]).c_str(), terminal_safe(s(st["station"])).c_str(),
                  terminal_safe(s(st["lot"])).c_str(), terminal_safe(s(st["operator"])).c_str());
    out += cut(line, width) + "\n";
    for (const json& f : st["firmware"]) {
        std::snprintf(line, sizeof line, "  %s %s sha256 %s", s(f["type"]).c_str(),
                      terminal_safe(s(f["path"])).c_str(), s(f["sha256"]).c_str());
        out += cut(line, width) + "\n";
    }
    std::snprintf(line, sizeof line, "%3s %-32s %-16s %8s %-12s %s", "#", "device", "state", "elapsed", "serial",
                  "result");
    out += cut(line, width) + "\n";
    for (const json& p : st["ports"]) {
        std::snprintf(line, sizeof line, "%3d %-32s %-16s %7.1fs %-12s %s", p["index"].get<int>(),
                      terminal_safe(s(p["device"])).c_str(), state_text(p).c_str(), p["elapsed_s"].get<double>(),
                      terminal_safe(s(p["serial"])).c_str(), terminal_safe(s(p["reason"])).c_str());
        out += cut(line, width) + "\n";
    }
    return out;
}

std::string term_event_line(const json& p, const std::string& what) {
    std::string line = utc_now() + " port " + std::to_string(p["index"].get<int>()) + " " +
                       terminal_safe(s(p["device"])) + ": " + what + " " + state_text(p);
    if (what == "end" || what == "gone" || what == "back") {
        std::string r = s(p["reason"]);
        // Only an end carries its reason, and an empty one adds no colon.
        if (!r.empty() && what == "end") line += ": " + terminal_safe(r);
    }
    return line;
}

}  // namespace station
