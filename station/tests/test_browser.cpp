// The page in a real browser: headless Chromium, driven through
// chromedriver's WebDriver HTTP API, against the real station, cardup and
// cardsim. It sees the tiles, presses Start, follows the run by the
// server-sent events alone (the page never polls), shows a device name
// holding markup as text, and leaves a screenshot in the build folder.
#include <gtest/gtest.h>

#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "test_e2e.h"

#ifndef CHROMIUM_EXE
#define CHROMIUM_EXE ""
#endif
#ifndef CHROMEDRIVER_EXE
#define CHROMEDRIVER_EXE ""
#endif

namespace {

using nlohmann::json;
using stationtest::StationProc;

// Gives a loopback port number that the kernel picked. sin_port stays 0 from the empty
// initialiser, which asks bind for an unused port, and getsockname reads back which one it was.
// The socket is closed before the return so that chromedriver can bind the number itself. The
// result is -1 if bind or getsockname fails.
int free_tcp_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// Gathers six bits a character in v and writes a byte whenever eight or more are waiting. For
// "TWFu", T is 19 and W is 22: after two characters v is 1238 with 12 bits, 1238 >> 4 is 77, an
// 'M', and 4 bits wait for the next character; the whole gives "Man".
std::string unbase64(const std::string& in) {
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : in) {
        size_t k = abc.find(c);
        // Padding and line breaks are not in the alphabet and are passed over. The bits they leave
        // behind, fewer than eight, are never written.
        if (k == std::string::npos) continue;
        v = (v << 6) | static_cast<unsigned>(k);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xFF);
        }
    }
    return out;
}

// A chromedriver with one headless Chromium session.
struct Browser {
    // Members are initialised in the order they stand here, so port has its value before driver's
    // command line is built from it. They are destroyed in reverse, so the profile directory
    // outlives the driver.
    int port = free_tcp_port();
    support::TempDir profile;
    support::Child driver;
    std::string session;

    Browser() : driver(support::start_program({CHROMEDRIVER_EXE, "--port=" + std::to_string(port)})) {
        std::vector<std::string> args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                         "--disable-background-networking", "--disable-component-update",
                                         "--disable-sync", "--user-data-dir=" + profile.path,
                                         "--window-size=1200,900"};
        if (geteuid() == 0) args.push_back("--no-sandbox");  // Chromium's sandbox refuses root
        json caps = {{"capabilities",
                      {{"alwaysMatch",
                        {{"browserName", "chrome"}, {"goog:chromeOptions", {{"binary", CHROMIUM_EXE}, {"args", args}}}}}}}};
        // chromedriver needs a moment before it listens. Until then call gives a null json,
        // contains is false, and the loop tries again after 100 ms, at most 100 times. If no try
        // succeeds session stays empty, which the test checks before it goes on.
        for (int i = 0; i < 100 && session.empty(); i++) {
            json r = call("POST", "/session", caps);
            if (r.contains("value") && r["value"].contains("sessionId")) session = r["value"]["sessionId"];
            else std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~Browser() {
        // The session goes first, while chromedriver still runs: deleting it is what closes
        // Chromium.
        if (!session.empty()) call("DELETE", "/session/" + session, nullptr);
        driver.kill_now(SIGTERM);
    }
    // Sends one WebDriver request. The body is used for POST alone. With no HTTP reply the result
    // is a null json; a reply that is not JSON gives a discarded value instead of an exception.
    json call(const std::string& method, const std::string& path, const json& body) {
        httplib::Client c("127.0.0.1", port);
        // Opening a page answers only once it has loaded, so a reply may be slow to come.
        c.set_read_timeout(60, 0);
        httplib::Result r = method == "GET"      ? c.Get(path.c_str())
                            : method == "DELETE" ? c.Delete(path.c_str())
                                                 : c.Post(path.c_str(), body.dump(), "application/json");
        return r ? json::parse(r->body, nullptr, false) : json();
    }
    // Posts to a path below the session and unwraps the "value" that WebDriver puts around its
    // results. When call got no reply, [] on the null json gives null again, so a comparison in
    // the test fails instead of throwing. The default body is {} because WebDriver wants a JSON
    // object even where a command has no parameters.
    json s(const std::string& path, const json& body = json::object()) {
        return call("POST", "/session/" + session + path, body)["value"];
    }
    // The script runs as the body of a function in the page: without a return statement the result
    // is null.
    json eval(const std::string& script) { return s("/execute/sync", {{"script", script}, {"args", json::array()}}); }
    // Polls `script` until it gives true (up to `ms`).
    bool until(const std::string& script, int ms = 60000) {
        // Only the pauses count towards ms, so the default means 600 tries and the requests' own
        // time comes on top. A null or any other value that is not true counts as not yet. The
        // script runs again on each try and must bear that.
        for (int waited = 0; waited < ms; waited += 100) {
            if (eval(script) == true) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

// A screenshot into the build folder (build/station/NAME).
void save_png(Browser& b, const std::string& name) {
    std::string png = unbase64(b.call("GET", "/session/" + b.session + "/screenshot", nullptr)["value"]);
    // The first byte of a PNG file is 0x89; the three letters follow it.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // An ofstream does not create missing directories.
    support::run_program({"/bin/mkdir", "-p", STATION_OUT_DIR});
    std::ofstream(std::string(STATION_OUT_DIR) + "/" + name, std::ios::binary) << png;
}

TEST(Browser, ThePageShowsTilesStartsARunAndFollowsItByEvents) {
    NEED_PROGRAMS(CARDSTATION_BIN, CARDUP_BIN, CARDSIM_BIN);
    if (CHROMIUM_EXE[0] == '\0' || CHROMEDRIVER_EXE[0] == '\0')
        GTEST_SKIP() << "chromium or chromium-driver is not installed";
    auto help = support::run_program({CARDUP_BIN, "--help"});
    if (help.out.find("--progress=") == std::string::npos) GTEST_SKIP() << "cardup has no --progress";
    support::TempDir ports;
    stationtest::StationFirmware firmware(60000);
    // Paced at the line's rate: the run lasts long enough to watch.
    const std::string marked = ports.file("card2<img src=x onerror=\"window.pwned=1\">");
    stationtest::Card card1(ports.file("card1"), {"--baud=57600"});
    // The name still begins with "card", so the station's glob finds it, and it sorts after card1:
    // the checks below expect it as port 2.
    stationtest::Card card2(marked, {"--baud=57600"});
    StationProc st({"--cardup=" CARDUP_BIN, "--port-glob=" + ports.path + "/card*", "--lot=web"}, firmware.options);
    ASSERT_TRUE(st.up()) << st.child.out;

    Browser b;
    ASSERT_FALSE(b.session.empty()) << "no browser session";
    b.s("/url", {{"url", "http://127.0.0.1:" + std::to_string(st.port) + "/"}});
    // Waits for both the tiles and the live event link, so that nothing below reads a page still
    // being built.
    ASSERT_TRUE(b.until("return document.querySelectorAll('.tile').length === 2 && "
                        "document.getElementById('link').textContent === 'live'"))
        << b.eval("return document.querySelectorAll('.tile').length + ' ' + document.getElementById('link').textContent + ' ' + location.href").dump() << st.state().dump();
    EXPECT_EQ(b.eval("return document.querySelector('#port-1').dataset.state"), "idle");
    // The device name with markup in it is text on the page.
    EXPECT_EQ(b.eval("return document.querySelector('#port-2 .dev').textContent"), marked);
    // Had the name been inserted as HTML, there would be an img element here, and its failing src
    // would have run the onerror that sets window.pwned.
    EXPECT_EQ(b.eval("return document.querySelectorAll('#tiles img').length"), 0);
    EXPECT_EQ(b.eval("return window.pwned === undefined"), true);
    EXPECT_NE(b.eval("return document.getElementById('firmware').textContent").get<std::string>().find(
                  "sha256 " + st.state()["firmware"][0]["sha256"].get<std::string>()),
              std::string::npos);

    json start = b.s("/element", {{"using", "css selector"}, {"value", "#port-1 button.start"}});
    ASSERT_TRUE(start.is_object() && !start.empty()) << start.dump();
    b.eval("document.querySelector('#port-1 input').value = 'SN-WEB-1'");
    // The element reply is an object with one entry whose value is the element's reference;
    // begin() fetches it without spelling out the key.
    b.s("/element/" + start.begin().value().get<std::string>() + "/click");
    // The states the tile goes through, and the bar's widths, as the
    // events bring them.
    EXPECT_TRUE(b.until("window.seen = window.seen || new Set(); window.widths = window.widths || new Set();"
                        "const t = document.querySelector('#port-1'); window.seen.add(t.dataset.state);"
                        "window.widths.add(t.querySelector('.progress div').style.width);"
                        "return t.dataset.state === 'passed';",
                        120000));
    // A Set does not come back through WebDriver as a list, so it is turned into an array first.
    json seen = b.eval("return Array.from(window.seen)");
    json widths = b.eval("return Array.from(window.widths)");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "programming"), seen.end()) << seen.dump();
    // An empty and a full bar would make only two widths; a third means that a value in between
    // was seen.
    EXPECT_GE(widths.size(), 3u) << widths.dump();  // the bar moved
    EXPECT_NE(b.eval("return document.querySelector('#port-1 .reason').textContent").get<std::string>().find("passed in"),
              std::string::npos);
    EXPECT_EQ(b.eval("return document.querySelector('#port-2').dataset.state"), "idle");

    save_png(b, "page.png");
    // The history view draws its chart from the database.
    b.s("/element/" + b.s("/element", {{"using", "css selector"}, {"value", "#show-history"}}).begin().value().get<std::string>() + "/click");
    EXPECT_TRUE(b.until("return document.querySelectorAll('#chart circle').length === 1"));
    EXPECT_TRUE(b.until("return document.getElementById('h-total').textContent.indexOf('Yield 1 of 1') === 0"));

    save_png(b, "history.png");
    EXPECT_EQ(st.client().Get("/api/state")->status, 200);
}

}  // namespace
