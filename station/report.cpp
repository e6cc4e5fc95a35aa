/*
 * Groups and counts the rows of the runs table with SQL, gathers the results in one JSON object
 * and can lay that object out as plain text. On the command line, report_main reads the options,
 * opens the database, has report_figures run the queries and prints what report_text makes of
 * them. Each query gets its condition from where_of, so one filter holds for all figures. Filter
 * values travel beside the SQL as bound arguments, and only text fixed in this code is pasted into
 * the statements.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>

#include "text.h"

namespace station {

namespace {

using nlohmann::json;

// WHERE clause and its values for a filter.
struct Where {
    // Empty without conditions, else it starts with a space, so it can follow the table name
    // directly.
    std::string sql;
    // In the order of the question marks in `sql`; a new condition must add both together.
    std::vector<std::string> args;
};

// `more` goes into the SQL as it stands and brings no argument, so it must be fixed text without a
// question mark. With a lot, no `since` and "outcome = 'failed'" the result is " WHERE lot = ? AND
// outcome = 'failed'" with one argument.
Where where_of(const ReportFilter& f, const std::string& more = "") {
    Where w;
    std::vector<std::string> parts;
    if (!f.lot.empty()) {
        parts.push_back("lot = ?");
        w.args.push_back(f.lot);
    }
    if (!f.since.empty()) {
        parts.push_back("start >= ?");
        w.args.push_back(f.since);
    }
    if (!more.empty()) parts.push_back(more);
    for (size_t i = 0; i < parts.size(); i++) w.sql += (i ? " AND " : " WHERE ") + parts[i];
    return w;
}

// SUM gives NULL for a group without a single known outcome; that counts as 0 here.
long long num(const json& v) { return v.is_number() ? v.get<long long>() : 0; }
std::string str(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

// `key` becomes part of the statement, so it must be a column name or a quoted constant from the
// code, never input. GROUP BY 1 means the first selected column, which is `key`; runs where it is
// NULL form a group of their own.
json yield_by(const Db& db, const ReportFilter& f, const std::string& key) {
    Where w = where_of(f);
    std::string sql = "SELECT " + key +
                      ", COUNT(*), SUM(outcome='passed'), SUM(outcome='failed'), SUM(outcome='stopped')"
                      " FROM runs" + w.sql + " GROUP BY 1 ORDER BY 1";
    // Made an array at once, so that no rows give [] and not null.
    json out = json::array();
    for (const json& r : db.rows(sql, w.args))
        out.push_back({{"key", r[0]}, {"runs", num(r[1])}, {"passed", num(r[2])}, {"failed", num(r[3])},
                       {"stopped", num(r[4])}});
    return out;
}

// The most frequent failure comes first; equal counts are ordered by class, then phase, which
// keeps the output stable.
json failures(const Db& db, const ReportFilter& f) {
    Where w = where_of(f, "outcome = 'failed'");
    json out = json::array();
    for (const json& r : db.rows("SELECT class, phase, COUNT(*) FROM runs" + w.sql +
                                     " GROUP BY 1, 2 ORDER BY 3 DESC, 1, 2",
                                 w.args))
        out.push_back({{"class", r[0]}, {"phase", r[1]}, {"runs", num(r[2])}});
    return out;
}

// Works on its own copy because it sorts. 1, 3, 10 give 3; 1, 3, 10, 20 give (3 + 10) / 2 = 6.5;
// no values give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median is worked out here, from rows sorted by port and lot: each group is one unbroken
// stretch, and a change of key closes it. Without that ORDER BY a group would come out in pieces.
// The NOT NULL condition is needed too, as get<double>() throws on null.
json durations(const Db& db, const ReportFilter& f) {
    Where w = where_of(f, "outcome = 'passed' AND duration_s IS NOT NULL");
    json out = json::array();
    // Null before the first row, so that row counts as a change; flush then finds no values and
    // adds nothing.
    json group;
    std::vector<double> values;
    auto flush = [&] {
        if (!values.empty())
            out.push_back({{"port", group[0]}, {"lot", group[1]}, {"runs", values.size()},
                           {"median_s", median(values)}});
        values.clear();
    };
    for (const json& r : db.rows("SELECT station_port, lot, duration_s FROM runs" + w.sql + " ORDER BY 1, 2",
                                 w.args)) {
        json key = {r[0], r[1]};
        if (key != group) flush();
        group = key;
        values.push_back(r[2].get<double>());
    }
    // No further row follows the last group to close it.
    flush();
    return out;
}

json last_runs(const Db& db, const ReportFilter& f) {
    Where w = where_of(f);
    json out = json::array();
    for (const json& r : db.rows("SELECT id, start, station_port, lot, serial, outcome, class, phase, message,"
                                 " duration_s FROM runs" + w.sql + " ORDER BY id DESC LIMIT 50",
                                 w.args))
        out.push_back({{"id", r[0]}, {"start", r[1]}, {"port", r[2]}, {"lot", r[3]}, {"serial", r[4]},
                       {"outcome", r[5]}, {"class", r[6]}, {"phase", r[7]}, {"message", r[8]},
                       {"duration_s", r[9]}});
    return out;
}

json series(const Db& db, const ReportFilter& f) {
    Where w = where_of(f);
    json out = json::array();
    auto rows = db.rows("SELECT start, duration_s, outcome FROM runs" + w.sql + " ORDER BY id DESC LIMIT 2000",
                        w.args);
    // The query has to sort newest first for LIMIT to keep the latest 2000; the reader wants them
    // oldest first.
    std::reverse(rows.begin(), rows.end());
    for (const json& r : rows) out.push_back({{"start", r[0]}, {"duration_s", r[1]}, {"outcome", r[2]}});
    return out;
}

// 47 of 50 gives "94.0 %"; a whole of 0 gives "0.0 %" instead of a division by zero.
std::string pct(long long part, long long whole) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f %%", whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return b;
}

// Header and rows share the same column widths, so change both formats together. A key longer than
// 40 characters is not cut but pushes its numbers to the right.
std::string yield_table(const std::string& title, const json& rows) {
    std::string out = "\n" + title + "\n";
    char line[512];
    std::snprintf(line, sizeof line, "  %-40s %6s %6s %6s %7s %8s\n", "", "runs", "passed", "failed", "stopped", "yield");
    out += line;
    for (const json& r : rows) {
        std::string key = r["key"].is_null() ? "(none)" : terminal_safe(str(r["key"]));
        std::snprintf(line, sizeof line, "  %-40s %6lld %6lld %6lld %7lld %8s\n", key.c_str(), num(r["runs"]),
                      num(r["passed"]), num(r["failed"]), num(r["stopped"]),
                      pct(num(r["passed"]), num(r["runs"])).c_str());
        out += line;
    }
    return out;
}

}  // namespace

json report_figures(const Db& db, const ReportFilter& f) {
    json out;
    // Grouping by a constant puts all matching runs into one row, so the totals are counted by the
    // same query as the tables.
    json all = yield_by(db, f, "'all'");
    // With no matching run there is no group either, hence the zeros.
    json total = all.empty() ? json{{"runs", 0}, {"passed", 0}, {"failed", 0}, {"stopped", 0}} : all[0];
    for (const char* k : {"runs", "passed", "failed", "stopped"}) out[k] = total[k];
    out["by_port"] = yield_by(db, f, "station_port");
    out["by_lot"] = yield_by(db, f, "lot");
    out["by_day"] = yield_by(db, f, "day");
    out["failures"] = failures(db, f);
    out["durations"] = durations(db, f);
    out["last"] = last_runs(db, f);
    out["series"] = series(db, f);
    return out;
}

// `f` only words the heading; it must be the filter `g` was made with, or the heading names the
// wrong scope. The "last" and "series" lists are not printed.
std::string report_text(const json& g, const ReportFilter& f) {
    std::string out;
    char line[512];
    std::string scope = f.lot.empty() ? "all lots" : "lot " + terminal_safe(f.lot);
    if (!f.since.empty()) scope += ", since " + f.since;
    // Stopped runs stay in the divisor: 90 passed, 6 failed and 4 stopped are a yield of 90.0 %.
    long long runs = num(g["runs"]), passed = num(g["passed"]);
    std::snprintf(line, sizeof line, "Runs: %lld (%s)\nYield: %lld of %lld (%s): %lld passed, %lld failed, %lld stopped\n",
                  runs, scope.c_str(), passed, runs, pct(passed, runs).c_str(), passed, num(g["failed"]),
                  num(g["stopped"]));
    out += line;
    out += yield_table("Yield per port", g["by_port"]);
    out += yield_table("Yield per lot", g["by_lot"]);
    out += yield_table("Yield per day", g["by_day"]);
    out += "\nFailures by class and phase\n";
    std::snprintf(line, sizeof line, "  %-14s %-10s %6s\n", "class", "phase", "runs");
    out += line;
    for (const json& r : g["failures"]) {
        std::snprintf(line, sizeof line, "  %-14s %-10s %6lld\n", terminal_safe(str(r["class"])).c_str(),
                      terminal_safe(str(r["phase"])).c_str(), num(r["runs"]));
        out += line;
    }
    out += "\nMedian duration of passed runs per port and lot\n";
    std::snprintf(line, sizeof line, "  %-40s %-16s %6s %10s\n", "port", "lot", "runs", "median_s");
    out += line;
    for (const json& r : g["durations"]) {
        std::snprintf(line, sizeof line, "  %-40s %-16s %6lld %10.3f\n", terminal_safe(str(r["port"])).c_str(),
                      terminal_safe(str(r["lot"])).c_str(), num(r["runs"]), r["median_s"].get<double>());
        out += line;
    }
    return out;
}

// Exit status 2 means a wrong command line, 1 a database that did not open, 0 a printed report. An
// option given twice keeps its last value.
int report_main(int argc, char** argv) {
    std::string db_path;
    ReportFilter f;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        // rfind from position 0 can match only at the start, so this is a prefix test; the number
        // in substr is the prefix's length.
        if (a.rfind("--db=", 0) == 0) db_path = a.substr(5);
        else if (a.rfind("--lot=", 0) == 0) f.lot = a.substr(6);
        else if (a.rfind("--since=", 0) == 0) f.since = a.substr(8);
        else {
            std::fprintf(stderr, "cardstation report: unknown option %s\n", terminal_safe(a).c_str());
            return 2;
        }
    }
    if (db_path.empty() || (!f.since.empty() && !date_ok(f.since))) {
        std::fprintf(stderr, "cardstation report: give --db=FILE, and --since as YYYY-MM-DD[THH:MM[:SS]]\n");
        return 2;
    }
    Db db;
    std::string why;
    if (!db.open(db_path, &why, true)) {
        std::fprintf(stderr, "cardstation report: %s\n", terminal_safe(why).c_str());
        return 1;
    }
    std::fputs(report_text(report_figures(db, f), f).c_str(), stdout);
    return 0;
}

}  // namespace station
