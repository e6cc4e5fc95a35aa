// cardstation report over a small database made here: the yield, the
// failures by class and phase, the median durations, and the filters.
#include <gtest/gtest.h>

#include "db.h"
#include "harness.h"
#include "report.h"

namespace {

using nlohmann::json;

// One run that left a record. The outcome is not given here: fill derives it from cls.
struct Fixture {
    const char* port;
    const char* lot;
    const char* start;
    double duration;
    const char* cls;
    const char* phase;
};

// Lot A: 3 passed (10, 20, 60 s on ttyA), a card CRC failure and a break;
// lot B the next day: one passed (30 s on ttyB), one link failure at the
// trigger, and one run that left no record.
const Fixture RUNS[] = {
    {"/dev/ttyA", "A", "2027-01-01T08:00:00.000Z", 10, "success", "reboot"},
    {"/dev/ttyA", "A", "2027-01-01T08:01:00.000Z", 60, "success", "reboot"},
    {"/dev/ttyA", "A", "2027-01-01T08:02:00.000Z", 20, "success", "reboot"},
    {"/dev/ttyB", "A", "2027-01-01T08:03:00.000Z", 15, "card", "crc"},
    {"/dev/ttyB", "A", "2027-01-01T08:04:00.000Z", 99, "break", "trigger"},
    {"/dev/ttyB", "B", "2027-01-02T09:00:00.000Z", 30, "success", "reboot"},
    {"/dev/ttyA", "B", "2027-01-02T09:01:00.000Z", 5, "link", "trigger"},
};

// Inserts the seven runs of RUNS and then an eighth without a record. It returns void because
// ASSERT_TRUE leaves the function with a plain return.
void fill(station::Db& db) {
    std::string why;
    for (const Fixture& f : RUNS) {
        station::RunRow r;
        // For these rows the start, duration, class and phase are given only inside the record;
        // the row's own members for them are not set, so the figures the tests expect rest on the
        // record.
        r.record = {{"program", "cardup"}, {"start", f.start}, {"duration_s", f.duration}, {"class", f.cls},
                    {"phase", f.phase}, {"tags", {{"lot", f.lot}, {"port", f.port}}}};
        r.line = r.record.dump();
        std::string cls = f.cls;
        // "success" is passed, "break" is stopped and every other class is failed. RUNS thus gives
        // 4 passed, 1 stopped and 2 failed, and the crash below makes it 3 failed.
        r.outcome = cls == "success" ? "passed" : cls == "break" ? "stopped" : "failed";
        r.station_port = f.port;
        r.lot = f.lot;
        ASSERT_TRUE(db.insert(r, &why)) << why;
    }
    // With no record to read from, the class, phase, start and duration are set on the row itself.
    station::RunRow crashed;
    crashed.outcome = "failed";
    crashed.class_ = "crash";
    crashed.phase = "program";
    crashed.start = "2027-01-02T09:02:00.000Z";
    crashed.duration_s = 7;
    crashed.station_port = "/dev/ttyB";
    crashed.lot = "B";
    ASSERT_TRUE(db.insert(crashed, &why)) << why;
}

struct ReportDb : ::testing::Test {
    support::TempDir dir;
    std::string path = dir.file("runs.db");
    // Builds the database anew for each test. db goes out of scope at the end, before the test
    // opens the same path for itself.
    void SetUp() override {
        station::Db db;
        std::string why;
        ASSERT_TRUE(db.open(path, &why)) << why;
        fill(db);
    }
};

TEST_F(ReportDb, FiguresOfAllRunsAndOfEachFilter) {
    station::Db db;
    std::string why;
    ASSERT_TRUE(db.open(path, &why, true)) << why;
    json all = station::report_figures(db, {});
    EXPECT_EQ(all["runs"], 8);
    EXPECT_EQ(all["passed"], 4);
    EXPECT_EQ(all["failed"], 3);
    EXPECT_EQ(all["stopped"], 1);
    json fails = all["failures"];
    // One entry each for card at crc, link at trigger and crash at program. The break was stopped,
    // not failed, and would be a fourth.
    ASSERT_EQ(fails.size(), 3u) << fails.dump();
    // Durations of passed runs: ttyA in lot A 10, 20, 60 (median 20).
    bool seen = false;
    for (const json& d : all["durations"])
        if (d["port"] == "/dev/ttyA" && d["lot"] == "A") {
            seen = true;
            EXPECT_EQ(d["runs"], 3);
            // The runs were inserted as 10, 60, 20: the mean would be 30 and the middle one
            // unsorted 60, so only a true median gives 20.
            EXPECT_DOUBLE_EQ(d["median_s"].get<double>(), 20);
        }
    EXPECT_TRUE(seen) << all["durations"].dump();
    EXPECT_EQ(all["by_day"].size(), 2u);
    // The newest run comes first: the crash at 09:02 on the second day.
    EXPECT_EQ(all["last"][0]["class"], "crash");
    // One point for each run, the one without a record included.
    EXPECT_EQ(all["series"].size(), 8u);

    // The filter's fields are lot and since, and an empty one does not restrict. since takes in
    // its own moment: from 08:02 on the first day there are three runs of that day and three of
    // the next, 6 in all, of which those at 08:02 and 09:00 passed. The last case must be taken as
    // a lot's name, which no run has; as part of the SQL it would match all 8.
    struct Case {
        station::ReportFilter f;
        int runs, passed;
    } cases[] = {{{"A", ""}, 5, 3}, {{"B", ""}, 3, 1}, {{"", "2027-01-02"}, 3, 1}, {{"A", "2027-01-02"}, 0, 0},
                 {{"", "2027-01-01T08:02"}, 6, 2}, {{"' OR 1=1 --", ""}, 0, 0}};
    for (auto& c : cases) {
        json g = station::report_figures(db, c.f);
        EXPECT_EQ(g["runs"], c.runs) << c.f.lot << " " << c.f.since;
        EXPECT_EQ(g["passed"], c.passed) << c.f.lot << " " << c.f.since;
    }
}

TEST_F(ReportDb, TheCommandPrintsYieldFailuresAndMedians) {
    NEED_PROGRAMS(CARDSTATION_BIN);
    auto o = support::run_program({CARDSTATION_BIN, "report", "--db=" + path});
    EXPECT_EQ(o.status, 0) << o.out;
    for (const char* must : {"Yield: 4 of 8 (50.0 %): 4 passed, 3 failed, 1 stopped", "Failures by class and phase",
                             "card           crc             1", "link           trigger         1",
                             "crash          program         1", "Median duration of passed runs per port and lot"})
        EXPECT_NE(o.out.find(must), std::string::npos) << must << " in:\n" << o.out;
    // ttyA in lot A: median 20 s of three runs.
    EXPECT_NE(o.out.find("/dev/ttyA                                A                     3     20.000"),
              std::string::npos) << o.out;
    // Lot B holds one pass, the link failure and the crash: 1 of 3 is 33.3 %.
    auto lot = support::run_program({CARDSTATION_BIN, "report", "--db=" + path, "--lot=B", "--since=2027-01-02"});
    EXPECT_NE(lot.out.find("Yield: 1 of 3 (33.3 %): 1 passed, 2 failed, 0 stopped"), std::string::npos) << lot.out;
    // Status 2 stands for a wrong command line: no --db, a date that is not one, an unknown
    // option. Status 1 is for a correct command whose database does not exist.
    struct Bad {
        std::vector<std::string> args;
        int status;
    } bad[] = {{{"report"}, 2}, {{"report", "--db=" + path, "--since=yesterday"}, 2},
               {{"report", "--db=" + path, "--bogus"}, 2}, {{"report", "--db=" + dir.file("none.db")}, 1}};
    for (auto& b : bad) {
        std::vector<std::string> argv = {CARDSTATION_BIN};
        argv.insert(argv.end(), b.args.begin(), b.args.end());
        EXPECT_EQ(support::run_program(argv).status, b.status) << argv.back();
    }
}

}  // namespace
