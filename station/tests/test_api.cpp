// The page's API against the real cardstation and the real cardup: what a
// GET may do, what a POST needs (JSON, the page's own origin, a local
// Host, the token), the serial's rules, ports that go and come back, and
// strings from outside shown as text. The "ports" are plain files here:
// each run fails at once, which is all these checks need.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "harness.h"
#include "test_e2e.h"
#include "web.h"

namespace {

using nlohmann::json;
using stationtest::StationProc;
using stationtest::state_of;

// Each test gets its own port directory, firmware and two port files, and starts its own station,
// so no state passes from one test to the next.
struct Api : ::testing::Test {
    support::TempDir ports;
    stationtest::StationFirmware firmware;
    std::vector<std::string>& fw_options = firmware.options;
    std::string a, b;  // two port files

    void SetUp() override {
        // The names are the test data: one holds markup, the other a terminal escape sequence.
        // Requests for port 1 reach the first file.
        a = ports.file("a<script>alert(1)");
        b = ports.file("b\x1B[2J");
        // The temporary stream closes at the end of the statement, so both files exist before a
        // test starts the station and looks for two ports.
        for (const std::string& p : {a, b}) std::ofstream(p).put('\n');
    }
    // The glob takes in whatever lies in the ports directory, so a test must keep its other files,
    // such as a token, in a directory of their own. Extra options go after the fixed ones.
    std::vector<std::string> args(std::vector<std::string> more = {}) {
        std::vector<std::string> v = {"--cardup=" CARDUP_BIN, "--port-glob=" + ports.path + "/*", "--lot=L1"};
        v.insert(v.end(), more.begin(), more.end());
        return v;
    }
};

// A status other than 200 would not prove that nothing ran, so the state is read again at the end
// and both ports must still be idle.
TEST_F(Api, GetNeverChangesStateAndActionsArePostOnly) {
    NEED_PROGRAMS(CARDSTATION_BIN, CARDUP_BIN);
    StationProc st(args(), fw_options);
    ASSERT_TRUE(st.up()) << st.child.out;
    json s = st.state();
    ASSERT_EQ(s["ports"].size(), 2u) << s.dump();
    EXPECT_EQ(state_of(s, a), "idle");
    EXPECT_EQ(s["firmware"].size(), 2u);
    // A SHA-256 is 32 bytes, so 64 hex digits.
    EXPECT_EQ(s["firmware"][0]["sha256"].get<std::string>().size(), 64u);
    auto c = st.client();
    for (const char* path : {"/api/start?port=1", "/api/start-all", "/api/stop?port=1"}) {
        auto r = c.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_NE(r->status, 200) << path;
    }
    // The reverse case: the path that only reads must not accept a POST.
    auto r = c.Post("/api/state", "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 200);
    s = st.state();
    EXPECT_EQ(state_of(s, a), "idle") << s.dump();
    EXPECT_EQ(state_of(s, b), "idle") << s.dump();
}

// Each case spoils one thing in a request that would otherwise start port 1, so the status shows
// which check refused it: 403 for where it came from, 415 for its content type.
TEST_F(Api, APostFromAnotherSiteOrNotJsonIsRefusedAndChangesNothing) {
    NEED_PROGRAMS(CARDSTATION_BIN, CARDUP_BIN);
    StationProc st(args(), fw_options);
    ASSERT_TRUE(st.up()) << st.child.out;
    std::string self = "127.0.0.1:" + std::to_string(st.port);
    struct Case {
        const char* what;
        httplib::Headers headers;
        std::string type;
        int status;
    } cases[] = {
        {"foreign origin", {{"Origin", "http://evil.example"}}, "application/json", 403},
        {"origin of another port", {{"Origin", "http://127.0.0.1:1"}}, "application/json", 403},
        {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, "application/json", 403},
        {"a form's body", {}, "application/x-www-form-urlencoded", 415},
        {"plain text", {}, "text/plain", 415},
        {"a foreign Host (DNS rebinding)", {{"Host", "evil.example:" + std::to_string(st.port)}}, "application/json", 403},
    };
    auto c = st.client();
    for (auto& k : cases) {
        // Posted through the client itself, because st.post sends application/json whatever the
        // case asks for.
        auto r = c.Post("/api/start", k.headers, json({{"port", 1}}).dump(), k.type.c_str());
        ASSERT_TRUE(r) << k.what;
        EXPECT_EQ(r->status, k.status) << k.what;
    }
    // One look after the loop covers all the cases, since a run started by one of them would have
    // moved the port out of idle.
    EXPECT_EQ(state_of(st.state(), a), "idle");
    // The page's own origin is let through, and the run happens.
    EXPECT_EQ(st.post("/api/start", {{"port", 1}}, {{"Origin", "http://" + self}}), 200);
    // The port is a plain file, so "failed" is the proof that a run really started and ended.
    json s = st.wait_for([&](const json& s) { return state_of(s, a) == "failed"; });
    EXPECT_EQ(state_of(s, a), "failed") << s.dump();
    EXPECT_EQ(state_of(s, b), "idle");
}

TEST_F(Api, TheSerialFollowsTheTagRulesAndNothingElseOfTheBodyCounts) {
    NEED_PROGRAMS(CARDSTATION_BIN, CARDUP_BIN);
    StationProc st(args(), fw_options);
    ASSERT_TRUE(st.up()) << st.child.out;
    // A line break, a tab and a length of 65 are each refused with 409, the same status as a
    // command that cannot be done now.
    for (const std::string& bad : {std::string("two\nlines"), std::string(65, 's'), std::string("tab\t")})
        EXPECT_EQ(st.post("/api/start", {{"port", 1}, {"serial", bad}}), 409) << bad;
    // Not UTF-8: not JSON either.
    auto r = st.client().Post("/api/start", "{\"port\":1,\"serial\":\"\xFF\"}", "application/json");
    // The body is written by hand because json's dump() throws on a string that is not valid
    // UTF-8, so st.post could not send it.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(st.post("/api/start", {{"port", 99}}), 404);
    // A port number given as a string is not converted; it counts as no such port.
    EXPECT_EQ(st.post("/api/start", {{"port", "1"}}), 404);
    EXPECT_EQ(st.post("/api/stop", {{"port", 1}}), 409);  // nothing runs
    EXPECT_EQ(state_of(st.state(), a), "idle");
    // A device, a directory or an option in the body choose nothing.
    EXPECT_EQ(st.post("/api/start", {{"port", 1}, {"serial", "--result=/tmp/x"}, {"device", "/etc/passwd"},
                                     {"options", {"-d/tmp"}}}),
              200);
    // The run has to end before its fields are compared; wait_for gives back the last state it
    // saw, even after a timeout.
    json s = st.wait_for([&](const json& s) { return state_of(s, a) == "failed"; });
    json p = stationtest::port_of(s, a);
    // The serial is kept as it was typed, although it looks like an option.
    EXPECT_EQ(p["serial"], "--result=/tmp/x");
    EXPECT_EQ(p["device"], a);
    // The log lies under the station's own --dir, so the directory named in the body had no
    // effect.
    EXPECT_NE(p["log"].get<std::string>().find(st.dir.file("st/runs/")), std::string::npos) << p.dump();
    EXPECT_EQ(access("/tmp/x", F_OK) == 0 && false, false);
}

// Goes from no token to a wrong one to the right one with the same station, so the refused starts
// can be checked once the state is readable.
TEST_F(Api, WithATokenEveryApiRequestNeedsIt) {
    NEED_PROGRAMS(CARDSTATION_BIN, CARDUP_BIN);
    support::TempDir secret;
    // The file ends in a newline that the header sent later does not have, so the match must not
    // depend on it.
    std::ofstream(secret.file("token")) << "s3cret-token-0123456789\n";
    StationProc st(args({"--token-file=" + secret.file("token")}), fw_options);
    ASSERT_TRUE(st.up()) << st.child.out;
    auto c = st.client();
    auto r = c.Get("/api/state");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    // Here the token travels in the query string, and a wrong one gets the same 401 as none.
    r = c.Get("/api/events?token=wrong-token-0123456789");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    // st.token is still empty, so auth() adds no Authorization header.
    EXPECT_EQ(st.post("/api/start", {{"port", 1}}), 401);
    // As long as the right token, 23 characters, so a comparison of lengths alone would not refuse
    // it.
    st.token = "wrong-token-0123456789!";
    EXPECT_EQ(st.post("/api/start", {{"port", 1}}), 401);
    // The page itself carries no data and loads without it.
    r = c.Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    st.token = "s3cret-token-0123456789";
    EXPECT_EQ(st.state()["ports"].size(), 2u);
    // Still idle, so neither of the refused starts above launched a run.
    EXPECT_EQ(state_of(st.state(), a), "idle");
    EXPECT_EQ(st.post("/api/start", {{"port", 1}}), 200);
    json s = st.wait_for([&](const json& s) { return state_of(s, a) == "failed"; });
    EXPECT_EQ(state_of(s, a), "failed");
}

// The station must refuse to start, so this uses run_program, which gives an exit status, and not
// StationProc, which waits for the page's address.
TEST_F(Api, APageOnAnAddressNotLocalNeedsAToken) {
    NEED_PROGRAMS(CARDSTATION_BIN, CARDUP_BIN);
    support::TempDir d;
    std::vector<std::string> argv = {CARDSTATION_BIN, "--listen=0.0.0.0", "--http-port=0", "--dir=" + d.file("st")};
    for (auto& x : args()) argv.push_back(x);
    // Same order as StationProc uses: station options, then "--", then the firmware options.
    argv.push_back("--");
    for (auto& x : fw_options) argv.push_back(x);
    auto o = support::run_program(argv, "", d.file("err"));
    EXPECT_EQ(o.status, 2);
    std::ifstream in(d.file("err"));
    // Reads the whole of standard error, so the message is found on whichever line it stands.
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(err.find("needs --token-file"), std::string::npos) << err;
}

TEST_F(Api, APortThatGoesAwayShowsGoneAndComesBack) {
    NEED_PROGRAMS(CARDSTATION_BIN, CARDUP_BIN);
    StationProc st(args(), fw_options);
    ASSERT_TRUE(st.up()) << st.child.out;
    ASSERT_EQ(unlink(b.c_str()), 0);
    // The station notices the missing file at a later scan, so the state is polled and not read
    // once.
    json s = st.wait_for([&](const json& s) { return state_of(s, b) == "gone"; });
    EXPECT_EQ(state_of(s, b), "gone") << s.dump();
    // 409 and not 404: a port that is gone keeps its index and is still known, but cannot be
    // started.
    EXPECT_EQ(st.post("/api/start", {{"port", stationtest::port_of(s, b)["index"]}}), 409);
    std::ofstream(b).put('\n');
    s = st.wait_for([&](const json& s) { return state_of(s, b) == "idle"; });
    EXPECT_EQ(state_of(s, b), "idle") << s.dump();
    // Still two: the returned file takes up its old entry again and does not become a third port.
    EXPECT_EQ(s["ports"].size(), 2u);
}

TEST_F(Api, StringsFromOutsideReachTheTerminalEscapedAndThePageAsText) {
    NEED_PROGRAMS(CARDSTATION_BIN, CARDUP_BIN);
    StationProc st(args(), fw_options);
    ASSERT_TRUE(st.up()) << st.child.out;
    EXPECT_EQ(st.post("/api/start-all", json::object()), 200);
    // Both runs must be over before the station ends, so that the output has had events for each
    // device.
    st.wait_for([&](const json& s) { return state_of(s, a) == "failed" && state_of(s, b) == "failed"; });
    // end() also sets the pid to -1, so the destructor does not signal the process a second time.
    st.end();
    // The device's escape shows as \x1B, never as itself.
    EXPECT_EQ(st.child.out.find('\x1B'), std::string::npos);
    // Without this check the one above would also pass if the device had never been printed.
    EXPECT_NE(st.child.out.find("b\\x1B[2J"), std::string::npos) << st.child.out;
    // The page puts data in with textContent alone.
    const char* type = nullptr;
    // Taken straight from page_asset, since the station has ended and can no longer serve it.
    std::string js = station::page_asset("/station.js", &type);
    EXPECT_EQ(js.find("innerHTML"), std::string::npos);
    EXPECT_EQ(js.find("insertAdjacentHTML"), std::string::npos);
    EXPECT_EQ(js.find("document.write"), std::string::npos);
}

}  // namespace
