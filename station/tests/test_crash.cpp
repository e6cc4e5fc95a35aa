// A cardup that crashes or hangs costs only its own port. The station runs
// a small wrapper as its cardup: on a port named "crash" it dies of
// SIGSEGV, on one named "hang" it ignores the break key, elsewhere it
// becomes the real cardup.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "db.h"
#include "harness.h"

namespace {

using nlohmann::json;
using stationtest::port_of;
using stationtest::StationProc;
using stationtest::state_of;

TEST(StationFaults, ACrashedOrHungCardupCostsOnlyItsPort) {
    NEED_PROGRAMS(CARDSTATION_BIN, CARDUP_BIN);
    support::TempDir d;
    const std::string wrapper = d.file("cardup-wrapper");
    std::ofstream(wrapper) << "#!/bin/sh\n"
                              "case \"$1\" in\n"
                              "  *crash*) kill -SEGV $$ ;;\n"
                              "  *hang*) trap '' INT; exec sleep 600 ;;\n"
                              "esac\n"
                              "exec '" CARDUP_BIN "' \"$@\"\n";
    chmod(wrapper.c_str(), 0755);
    const std::string crash = d.file("port-crash"), hang = d.file("port-hang"), plain = d.file("port-plain");
    for (const std::string& p : {crash, hang, plain}) std::ofstream(p).put('\n');
    stationtest::StationFirmware firmware;
    StationProc st({"--cardup=" + wrapper, "--port-glob=" + d.path + "/port-*", "--stop-grace=1"}, firmware.options);
    ASSERT_TRUE(st.up()) << st.child.out;
    EXPECT_EQ(st.post("/api/start-all", json::object()), 200);
    json s = st.wait_for([&](const json& s) {
        return state_of(s, crash) == "failed" && state_of(s, plain) == "failed" && state_of(s, hang) == "starting";
    });
    json crashed = port_of(s, crash);
    EXPECT_EQ(crashed["state"], "failed") << s.dump(1);
    EXPECT_NE(crashed["reason"].get<std::string>().find("signal 11"), std::string::npos) << crashed["reason"];
    EXPECT_EQ(state_of(s, hang), "starting");
    // The hung one does not end on the break key: it is killed after the grace.
    EXPECT_EQ(st.post("/api/stop", {{"port", port_of(s, hang)["index"]}}), 200);
    s = st.wait_for([&](const json& s) { return state_of(s, hang) == "stopped"; });
    EXPECT_EQ(state_of(s, hang), "stopped") << s.dump(1);
    EXPECT_NE(port_of(s, hang)["reason"].get<std::string>().find("killed"), std::string::npos);
    // And the station goes on: the crashed port starts again.
    EXPECT_EQ(st.post("/api/start", {{"port", crashed["index"]}}), 200);
    st.end();
    station::Db db;
    std::string why;
    ASSERT_TRUE(db.open(st.db(), &why, true)) << why;
    auto rows = db.rows("SELECT station_port, outcome, class FROM runs ORDER BY id", {});
    ASSERT_EQ(rows.size(), 4u);
    int crashes = 0, killed = 0;
    for (const json& r : rows) {
        crashes += r[0] == crash && r[2] == "crash";
        killed += r[0] == hang && r[1] == "stopped" && r[2] == "killed";
    }
    EXPECT_EQ(crashes, 2);
    EXPECT_EQ(killed, 1);
}

}  // namespace

namespace {

// An output nobody reads (a pipe, a terminal held with ctrl-S) stalls the
// station's printing alone: the page answers and every run is recorded.
TEST(StationFaults, AnOutputNobodyReadsStallsNothing) {
    NEED_PROGRAMS(CARDSTATION_BIN, CARDUP_BIN);
    support::TempDir d;
    // Long names: each event line is some 300 bytes; the pipe holds 64 KiB.
    std::vector<std::string> ports;
    for (char c : {'a', 'b', 'c', 'd'}) {
        ports.push_back(d.file(std::string(1, c) + std::string(230, 'x')));
        std::ofstream(ports.back()).put('\n');
    }
    stationtest::StationFirmware firmware;
    // The harness reads standard output up to the page's line, then never again.
    StationProc st({"--cardup=" CARDUP_BIN, "--port-glob=" + d.path + "/*"}, firmware.options);
    ASSERT_TRUE(st.up()) << st.child.out;
    const int rounds = 40;  // 4 ports x 2 lines x 300 bytes x 40: 96 KB
    for (int r = 0; r < rounds; r++) {
        ASSERT_EQ(st.post("/api/start-all", json::object()), 200) << "round " << r;
        json s = st.wait_for([&](const json& s) {
            for (const json& p : s["ports"])
                if (p["running"] == true) return false;
            return true;
        }, 30000);
        ASSERT_TRUE(s.is_object()) << "the page stopped answering in round " << r;
    }
    station::Db db;
    std::string why;
    ASSERT_TRUE(db.open(st.db(), &why, true)) << why;
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM runs", {})[0][0], 4 * rounds);
}

}  // namespace
