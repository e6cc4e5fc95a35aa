// The figures of the database: yield, failures by class and phase, median
// durations. `cardstation report` prints them; the page's history view
// shows the same JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "db.h"

namespace station {

struct ReportFilter {
    std::string lot;    // "" all lots
    std::string since;  // "" all time; else runs that started at or after it (UTC)
};

// { "runs", "passed", "failed", "stopped",
//   "by_port"/"by_lot"/"by_day": [{key, runs, passed, failed, stopped}],
//   "failures": [{class, phase, runs}],
//   "durations": [{port, lot, runs, median_s}]   (passed runs)
//   "last": [{id, start, port, lot, serial, outcome, class, phase, message, duration_s}] (newest first, 50)
//   "series": [{start, duration_s, outcome}] (oldest first, the last 2000) }
nlohmann::json report_figures(const Db& db, const ReportFilter& f);

// The figures as `cardstation report` prints them.
std::string report_text(const nlohmann::json& figures, const ReportFilter& f);

// `cardstation report ...`: argv after "report". Returns the exit status.
int report_main(int argc, char** argv);

}  // namespace station
