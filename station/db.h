// The station's database: one row per run, the record's members as columns
// and the record's JSON line whole, each run written in its own transaction
// into an SQLite file in WAL mode (a crash or power loss loses at most the
// run being written, never an earlier one).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct sqlite3;

namespace station {

// JSON text of `j`; a string that is not valid UTF-8 (a path or USB string
// from outside) gets U+FFFD for its bad bytes instead of failing.
inline std::string json_text(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What the station adds to cardup's record for a row.
struct RunRow {
    std::string outcome;      // passed, failed, stopped
    std::string station_port; // the port as the station names it
    std::string log;          // cardup's output of the run
    int firmware_match = -1;  // 1: the record's hashes are the station's; 0: not; -1: unknown
    nlohmann::json record;    // cardup's record (null when cardup left none)
    std::string line;         // the record's JSON line as cardup wrote it ("" when none)
    // When cardup left no record: what the station knows.
    std::string start, end, class_, message, phase;
    double duration_s = 0;
    std::string lot, serial, station, operator_name;
};

class Db {
public:
    Db() = default;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();
    // Opens (creating when missing) the file, WAL mode, the table. Returns
    // true, or false with `why` set.
    bool open(const std::string& path, std::string* why, bool read_only = false);
    // One run in one transaction. Returns true, or false with `why` set.
    bool insert(const RunRow& row, std::string* why);

    // A query's rows as JSON arrays of values (text, number or null);
    // `args` bound in order. Empty on an error (`why` set when given).
    std::vector<nlohmann::json> rows(const std::string& sql, const std::vector<std::string>& args,
                                     std::string* why = nullptr) const;
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace station
