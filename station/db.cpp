#include "db.h"

#include <sqlite3.h>

namespace station {

namespace {

// The record's members that become columns, in the record's order.
const char* const RECORD_COLUMNS[] = {
    "program", "version", "start", "end", "duration_s", "host", "port", "device", "rate",
    "card_id", "ram_bytes", "loader_version", "hardware_revision", "files", "code", "message",
    "exit_status", "class", "retries", "timeouts", "discarded", "bytes_sent", "bytes_received",
    "bytes_skipped", "tags", "phase", "percent", "flash_erased", "forced", "trace"};

const char SCHEMA[] =
    "CREATE TABLE IF NOT EXISTS runs ("
    " id INTEGER PRIMARY KEY,"
    " outcome TEXT NOT NULL, station_port TEXT, station TEXT, lot TEXT, operator TEXT, serial TEXT,"
    " day TEXT, log TEXT, firmware_match INTEGER, sdl_sha256 TEXT, nac_sha256 TEXT,"
    " program TEXT, version TEXT, start TEXT, \"end\" TEXT, duration_s REAL, host TEXT, port INTEGER,"
    " device TEXT, rate INTEGER, card_id INTEGER, ram_bytes INTEGER, loader_version TEXT,"
    " hardware_revision INTEGER, files TEXT, code INTEGER, message TEXT, exit_status INTEGER,"
    " class TEXT, retries INTEGER, timeouts INTEGER, discarded INTEGER, bytes_sent INTEGER,"
    " bytes_received INTEGER, bytes_skipped INTEGER, tags TEXT, phase TEXT, percent INTEGER,"
    " flash_erased INTEGER, forced INTEGER, trace TEXT,"
    " record TEXT);"
    "CREATE INDEX IF NOT EXISTS runs_start ON runs(start);"
    "CREATE INDEX IF NOT EXISTS runs_lot ON runs(lot);";

struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

void bind_json(sqlite3_stmt* s, int i, const nlohmann::json& v) {
    if (v.is_null()) sqlite3_bind_null(s, i);
    else if (v.is_boolean()) sqlite3_bind_int(s, i, v.get<bool>() ? 1 : 0);
    else if (v.is_number_integer()) sqlite3_bind_int64(s, i, v.get<long long>());
    else if (v.is_number()) sqlite3_bind_double(s, i, v.get<double>());
    else if (v.is_string()) sqlite3_bind_text(s, i, v.get<std::string>().c_str(), -1, SQLITE_TRANSIENT);
    else sqlite3_bind_text(s, i, json_text(v).c_str(), -1, SQLITE_TRANSIENT);
}

nlohmann::json text_or_null(const std::string& s) { return s.empty() ? nlohmann::json() : nlohmann::json(s); }

// The sha256 of the record's file of `type`, "" when none.
std::string file_hash(const nlohmann::json& rec, const std::string& type) {
    if (!rec.is_object() || !rec.contains("files") || !rec["files"].is_array()) return "";
    for (const auto& f : rec["files"])
        if (f.value("type", "") == type && f.contains("sha256") && f["sha256"].is_string())
            return f["sha256"].get<std::string>();
    return "";
}

// The record's member, or what the station knows when there is no record.
nlohmann::json member(const RunRow& r, const std::string& name) {
    if (r.record.is_object()) return r.record.contains(name) ? r.record[name] : nlohmann::json();
    if (name == "start") return text_or_null(r.start);
    if (name == "end") return text_or_null(r.end);
    if (name == "class") return text_or_null(r.class_);
    if (name == "message") return text_or_null(r.message);
    if (name == "phase") return text_or_null(r.phase);
    if (name == "duration_s") return r.duration_s;
    return nullptr;
}

}  // namespace

Db::~Db() { sqlite3_close(db_); }

bool Db::open(const std::string& path, std::string* why, bool read_only) {
    int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        *why = "cannot open the database " + path + ": " + sqlite3_errmsg(db_);
        return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    if (read_only) return true;
    // WAL, and a sync at each commit: a run's row is on disk once its
    // transaction ends, and a crash mid-write leaves the earlier rows whole.
    const char* setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;";
    char* err = nullptr;
    if (sqlite3_exec(db_, setup, nullptr, nullptr, &err) != SQLITE_OK ||
        sqlite3_exec(db_, SCHEMA, nullptr, nullptr, &err) != SQLITE_OK) {
        *why = "cannot set up the database " + path + ": " + (err ? err : "?");
        sqlite3_free(err);
        return false;
    }
    return true;
}

bool Db::insert(const RunRow& r, std::string* why) {
    std::string cols = "outcome, station_port, station, lot, operator, serial, day, log, firmware_match,"
                       " sdl_sha256, nac_sha256, record";
    std::string marks = "?,?,?,?,?,?,?,?,?,?,?,?";
    for (const char* c : RECORD_COLUMNS) {
        cols += std::string(", \"") + c + "\"";
        marks += ",?";
    }
    std::string sql = "INSERT INTO runs (" + cols + ") VALUES (" + marks + ")";
    Stmt st;
    std::string start = member(r, "start").is_string() ? member(r, "start").get<std::string>() : "";
    bool ok = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db_, sql.c_str(), -1, &st.s, nullptr) == SQLITE_OK;
    if (ok) {
        int i = 1;
        for (const std::string& v : {r.outcome, r.station_port, r.station, r.lot, r.operator_name, r.serial,
                                     start.substr(0, 10), r.log})
            bind_json(st.s, i++, text_or_null(v));
        bind_json(st.s, i++, r.firmware_match < 0 ? nlohmann::json() : nlohmann::json(r.firmware_match));
        bind_json(st.s, i++, text_or_null(file_hash(r.record, "SDL")));
        bind_json(st.s, i++, text_or_null(file_hash(r.record, "NAC")));
        bind_json(st.s, i++, text_or_null(r.line));
        for (const char* c : RECORD_COLUMNS) bind_json(st.s, i++, member(r, c));
        ok = sqlite3_step(st.s) == SQLITE_DONE;
    }
    if (ok) ok = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
        *why = std::string("cannot write the run into the database: ") + sqlite3_errmsg(db_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return ok;
}

std::vector<nlohmann::json> Db::rows(const std::string& sql, const std::vector<std::string>& args,
                                     std::string* why) const {
    std::vector<nlohmann::json> out;
    Stmt st;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) {
        if (why) *why = sqlite3_errmsg(db_);
        return out;
    }
    for (size_t i = 0; i < args.size(); i++)
        sqlite3_bind_text(st.s, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        nlohmann::json row = nlohmann::json::array();
        for (int c = 0; c < sqlite3_column_count(st.s); c++) {
            switch (sqlite3_column_type(st.s, c)) {
            case SQLITE_INTEGER: row.push_back(sqlite3_column_int64(st.s, c)); break;
            case SQLITE_FLOAT: row.push_back(sqlite3_column_double(st.s, c)); break;
            case SQLITE_NULL: row.push_back(nullptr); break;
            default: row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st.s, c)));
            }
        }
        out.push_back(row);
    }
    return out;
}

}  // namespace station
