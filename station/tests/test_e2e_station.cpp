// The whole station end to end: the real cardstation running the real
// cardup against cardsim cards on pseudo-terminals, driven through its API.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <sys/stat.h>

#include "db.h"
#include "firmware.h"
#include "harness.h"
#include "test_e2e.h"

namespace {

using nlohmann::json;
using stationtest::port_of;
using stationtest::StationProc;
using stationtest::state_of;

// cardup of this tree has the production-line options (--progress, --tag,
// --wait) the station drives; skipped visibly where it has not.
bool cardup_has_line_options() {
    // Runs cardup on every call and searches the printed help, so the answer is about the program
    // under test and not about the headers it was built with.
    auto help = support::run_program({CARDUP_BIN, "--help"});
    return help.out.find("--progress=") != std::string::npos && help.out.find("--wait=") != std::string::npos;
}

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test body: inside a helper function it would leave only the helper. The do/while makes it a
// single statement.
#define NEED_LINE_OPTIONS()                                                                \
    do {                                                                                   \
        NEED_PROGRAMS(CARDSTATION_BIN, CARDUP_BIN, CARDSIM_BIN);                           \
        if (!cardup_has_line_options()) GTEST_SKIP() << "cardup has no --progress/--wait"; \
    } while (0)

// Each test gets its own directory of card links, which the station watches through its glob.
// cards is declared after ports and so is destroyed first: the simulated cards end before their
// directory object does.
struct Line : ::testing::Test {
    support::TempDir ports;
    stationtest::StationFirmware firmware;
    // These two are references into firmware, which therefore has to be declared above them.
    std::unique_ptr<e2e::Firmware>& fw = firmware.fw;
    std::vector<std::string>& fw_options = firmware.options;
    std::vector<std::unique_ptr<stationtest::Card>> cards;

    // Starts a simulated card and returns its path, which is also the device name the station
    // reports. The name must begin with "card" to match the glob in args(). After cards.clear()
    // the same name can be used again and gives the same path.
    std::string add_card(const std::string& name, const std::vector<std::string>& faults = {}) {
        cards.push_back(std::make_unique<stationtest::Card>(ports.file(name), faults));
        return ports.file(name);
    }
    std::vector<std::string> args() {
        return {"--cardup=" CARDUP_BIN, "--port-glob=" + ports.path + "/card*", "--lot=L7", "--operator=ann",
                "--station=line-1"};
    }
};

int count_state(const json& s, const std::string& state) {
    int n = 0;
    for (const json& p : s["ports"]) n += p["state"] == state;
    return n;
}

TEST_F(Line, EightPortsSixPassOneFailsItsCrcOneSilentIsStopped) {
    NEED_LINE_OPTIONS();
    std::vector<std::string> good;
    // good[0] is card1, the station's port 1; the serial sent below under the key "1" is looked
    // for there.
    for (int i = 1; i <= 6; i++) good.push_back(add_card("card" + std::to_string(i)));
    std::string bad = add_card("card7-crc", {"--status=crc:2,5"});
    // A number of ignored triggers far beyond what the test can reach, so this card never answers.
    std::string silent = add_card("card8-silent", {"--ignore-triggers=1000000"});
    StationProc st(args(), fw_options);
    ASSERT_TRUE(st.up()) << st.child.out;
    json s = st.wait_for([](const json& s) { return s["ports"].size() == 8; });
    ASSERT_EQ(s["ports"].size(), 8u) << s.dump();
    EXPECT_EQ(st.post("/api/start-all", {{"serials", {{"1", "SN-0001"}}}}), 200);
    // All three results are awaited in one state. The silent port never ends by itself, so
    // "waiting" is as far as it can be asked to get.
    s = st.wait_for([&](const json& s) {
        return count_state(s, "passed") == 6 && state_of(s, bad) == "failed" && state_of(s, silent) == "waiting";
    });
    ASSERT_EQ(count_state(s, "passed"), 6) << s.dump(1);
    json failed = port_of(s, bad);
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["record"]["class"], "card") << failed.dump();
    EXPECT_EQ(failed["record"]["phase"], "crc");
    EXPECT_NE(failed["reason"].get<std::string>().find("while checking the programmed code"), std::string::npos)
        << failed["reason"];
    EXPECT_NE(failed["reason"].get<std::string>().find("the flash was erased"), std::string::npos);
    EXPECT_EQ(port_of(s, good[0])["record"]["tags"]["serial"], "SN-0001");
    EXPECT_EQ(port_of(s, good[0])["record"]["tags"]["lot"], "L7");
    // The silent card waits until Stop: cardup's break key ends it cleanly.
    EXPECT_EQ(st.post("/api/stop", {{"port", port_of(s, silent)["index"]}}), 200);
    s = st.wait_for([&](const json& s) { return state_of(s, silent) == "stopped"; });
    json stopped = port_of(s, silent);
    EXPECT_EQ(stopped["state"], "stopped") << stopped.dump();
    EXPECT_EQ(stopped["record"]["class"], "break");
    // The log and trace of the failed run are kept.
    EXPECT_TRUE(std::ifstream(failed["log"].get<std::string>()).good()) << failed["log"];
    EXPECT_TRUE(std::ifstream(failed["trace"].get<std::string>()).good()) << failed["trace"];
    // The station is ended before its database is read, so the rows below are complete.
    st.end();

    station::Db db;
    std::string why;
    ASSERT_TRUE(db.open(st.db(), &why, true)) << why;
    auto rows = db.rows("SELECT outcome, class, sdl_sha256, nac_sha256, firmware_match, record, serial, lot"
                        " FROM runs ORDER BY station_port", {});
    ASSERT_EQ(rows.size(), 8u);
    // The hashes are taken afresh from the files on disk, so the rows are compared with the
    // firmware itself and not with what the station says of it.
    std::string sdl = station::file_sha256(fw->dir.file("ld010100.SDL"));
    std::string nac = station::file_sha256(fw->dir.file("op010200.NAC"));
    // The indices follow the SELECT: 0 outcome, 1 class, 2 and 3 the SDL and NAC hashes, 4
    // firmware_match, 5 the record as JSON text, 7 lot. A change to the column list has to be
    // carried over here.
    for (const json& r : rows) {
        EXPECT_EQ(r[2], sdl) << r.dump();
        EXPECT_EQ(r[4], 1) << r.dump();
        EXPECT_EQ(r[7], "L7");
        json rec = json::parse(r[5].get<std::string>());
        EXPECT_EQ(rec["class"], r[1]);
        // The stopped run never got past waiting for its card, so no NAC hash is asked of it.
        if (r[0] != "stopped") {
            EXPECT_EQ(r[3], nac) << r.dump();
        }
    }
    auto rep = support::run_program({CARDSTATION_BIN, "report", "--db=" + st.db()});
    // Stopped runs count in the total: 6 of 6 + 1 + 1 is 75.0 %.
    EXPECT_NE(rep.out.find("Yield: 6 of 8 (75.0 %): 6 passed, 1 failed, 1 stopped"), std::string::npos) << rep.out;
    EXPECT_NE(rep.out.find("card           crc             1"), std::string::npos) << rep.out;
}

TEST_F(Line, APortThatGoesAwayShowsGoneComesBackAndRunsAgain) {
    NEED_LINE_OPTIONS();
    std::string port = add_card("card1");
    StationProc st(args(), fw_options);
    ASSERT_TRUE(st.up()) << st.child.out;
    json s = st.wait_for([&](const json& s) { return state_of(s, port) == "idle"; });
    ASSERT_EQ(state_of(s, port), "idle") << s.dump();
    // Kept to show below that the port has the same number after it comes back.
    int index = port_of(s, port)["index"];
    cards.clear();  // the adapter pulled out: cardsim ends and its link goes
    // A link left behind could point at the next pseudo-terminal made under
    // the same number, and the port would never be seen gone.
    struct stat st_link;
    // lstat looks at the link itself. stat would follow it and also fail on a link whose
    // pseudo-terminal has gone, and so could not tell a dangling link from a removed one.
    ASSERT_NE(lstat(port.c_str(), &st_link), 0) << port << " is still there";
    s = st.wait_for([&](const json& s) { return state_of(s, port) == "gone"; });
    EXPECT_EQ(state_of(s, port), "gone") << s.dump();
    // A port that is gone refuses a start with 409, a conflict with its state.
    EXPECT_EQ(st.post("/api/start", {{"port", index}}), 409);
    // The same name gives the same path, by which the station must know the port again.
    add_card("card1");
    s = st.wait_for([&](const json& s) { return state_of(s, port) == "idle"; });
    EXPECT_EQ(state_of(s, port), "idle") << s.dump();
    EXPECT_EQ(port_of(s, port)["index"], index);
    EXPECT_EQ(st.post("/api/start", {{"port", index}, {"serial", "SN-9"}}), 200);
    s = st.wait_for([&](const json& s) { return state_of(s, port) == "passed"; });
    EXPECT_EQ(state_of(s, port), "passed") << s.dump();
    // The port holds its result: nothing starts it again by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Asks the station anew: s dates from before the pause.
    EXPECT_EQ(state_of(st.state(), port), "passed");
}

TEST_F(Line, EndingTheStationStopsItsRunsAndKeepsTheirRecords) {
    NEED_LINE_OPTIONS();
    std::string port = add_card("card1", {"--ignore-triggers=1000000"});
    StationProc st(args(), fw_options);
    ASSERT_TRUE(st.up()) << st.child.out;
    // start-all is sent only once the port is known and idle; sent earlier it could find no port
    // to start.
    st.wait_for([&](const json& s) { return state_of(s, port) == "idle"; });
    EXPECT_EQ(st.post("/api/start-all", json::object()), 200);
    json s = st.wait_for([&](const json& s) { return state_of(s, port) == "waiting"; });
    ASSERT_EQ(state_of(s, port), "waiting") << s.dump();
    // The run is still waiting for its card at this point and no Stop was posted, so the row read
    // below must come from the station ending its own run.
    EXPECT_EQ(st.end(), 0);
    station::Db db;
    std::string why;
    ASSERT_TRUE(db.open(st.db(), &why, true)) << why;
    auto rows = db.rows("SELECT outcome, class FROM runs", {});
    ASSERT_EQ(rows.size(), 1u);
    // Two plain strings in braces make a JSON array, the same shape as a row. The values are those
    // of a run stopped by the operator.
    EXPECT_EQ(rows[0], json({"stopped", "break"}));
}

}  // namespace
