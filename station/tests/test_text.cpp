// The station's small rules: cardup's tag rules for the serial, the
// terminal's escaping, the report's dates, the page's request checks, and
// the words of a failure.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"

#include "station.h"
#include "termview.h"
#include "text.h"
#include "web.h"

namespace {

using station::tag_value_ok;

// The accepted and refused keys mark the edges of the rule: 1 to 32 characters, with letters,
// digits, '-', '_' and '.' among those allowed. A space, '=' and a letter outside ASCII are
// refused.
TEST(StationText, TagKeysAndValuesFollowCardupsRules) {
    struct Case {
        std::string key;
        bool ok;
    } keys[] = {{"serial", true}, {"a", true}, {"A-Z_0.9", true}, {std::string(32, 'k'), true},
                {"", false}, {std::string(33, 'k'), false}, {"a b", false}, {"a=b", false}, {"\xC3\xA9", false}};
    for (auto& c : keys) EXPECT_EQ(station::tag_key_ok(c.key), c.ok) << c.key;
    // Unlike a key, a value may be empty, hold spaces and go beyond ASCII. The literal is split
    // after \x9F because a hex escape takes every hex digit that follows, and the 'e' would become
    // part of it. C0 AF carries the bits of 0x2F in two bytes where one is enough, ED A0 80 would
    // decode to U+D800, and E2 82 lacks the third byte that makes it a euro sign.
    struct VCase {
        std::string value;
        bool ok;
    } values[] = {{"", true},
                  {"SN-0001", true},
                  {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", true},  // two- and three-byte sequences
                  {std::string(200, 'v'), true},
                  {std::string(201, 'v'), false},
                  {"a\nb", false},
                  {"tab\there", false},
                  {"del\x7F", false},
                  {"c1\xC2\x85", false},          // NEL, a C1 control
                  {"bad\xFF", false},             // not UTF-8
                  {"over\xC0\xAF", false},        // an overlong '/'
                  {"sur\xED\xA0\x80", false},     // a surrogate
                  {"cut\xE2\x82", false}};        // a sequence cut short
    for (auto& c : values) EXPECT_EQ(tag_value_ok(c.value), c.ok) << c.value;
}

// Each byte of a control character or of broken UTF-8 becomes \xNN, so C2 9B is written as two
// escapes. Valid text passes unchanged, and so does "<script>": markup means nothing to a
// terminal.
TEST(StationText, TerminalSafeWritesControlCharactersAndBadBytesAsHex) {
    struct Case {
        std::string in, out;
    } cases[] = {{"plain /dev/ttyUSB0", "plain /dev/ttyUSB0"},
                 {"\x1B[2Jcleared", "\\x1B[2Jcleared"},
                 {"bell\x07", "bell\\x07"},
                 {"cr\rlf\n", "cr\\x0Dlf\\x0A"},
                 {"c1\xC2\x9B" "31m", "c1\\xC2\\x9B31m"},  // CSI as a C1 control
                 {"\xFF\xFE", "\\xFF\\xFE"},
                 {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
                 {"<script>", "<script>"}};
    for (auto& c : cases) EXPECT_EQ(station::terminal_safe(c.in), c.out);
}

// The digits have fixed widths, 'T' is the only separator, and an hour needs its minutes while
// seconds may be left out. The trailing quote shows that the whole string has to match, not just
// its start.
TEST(StationText, ReportDatesAreIsoDaysWithAnOptionalTime) {
    for (const char* ok : {"2027-01-02", "2027-01-02T13:49", "2027-01-02T13:49:03"})
        EXPECT_TRUE(station::date_ok(ok)) << ok;
    for (const char* bad : {"", "2027-1-02", "02.01.2027", "2027-01-02 13:49", "2027-01-02T13", "2027-01-02'--"})
        EXPECT_FALSE(station::date_ok(bad)) << bad;
}

TEST(StationWeb, HostOriginAndTokenChecks) {
    struct HostCase {
        std::string host;
        int port;
        bool ok;
    } hosts[] = {{"127.0.0.1:8080", 8080, true}, {"localhost:8080", 8080, true}, {"[::1]:8080", 8080, true},
                 {"127.0.0.1:8081", 8080, false}, {"evil.example:8080", 8080, false},
                 {"127.0.0.1.evil.example:8080", 8080, false}, {"", 8080, false}, {"localhost", 80, true}};
    for (auto& c : hosts) EXPECT_EQ(station::host_allowed(c.host, c.port), c.ok) << c.host;
    EXPECT_TRUE(station::origin_allowed("", "127.0.0.1:8080"));  // a script, not a browser
    EXPECT_TRUE(station::origin_allowed("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(station::origin_allowed("http://evil.example", "127.0.0.1:8080"));
    // Browsers send the word "null" for a page without an origin of its own, such as a sandboxed
    // frame; it must not be taken for a missing header. The https case below differs in nothing
    // but the scheme.
    EXPECT_FALSE(station::origin_allowed("null", "127.0.0.1:8080"));
    EXPECT_FALSE(station::origin_allowed("https://127.0.0.1:8080", "127.0.0.1:8080"));
    // The token must match in full: a difference in case, a missing last character and an empty
    // token are all refused.
    EXPECT_TRUE(station::token_matches("0123456789abcdef", "0123456789abcdef"));
    EXPECT_FALSE(station::token_matches("0123456789abcdeF", "0123456789abcdef"));
    EXPECT_FALSE(station::token_matches("0123456789abcde", "0123456789abcdef"));
    EXPECT_FALSE(station::token_matches("", "0123456789abcdef"));
}

// The same record is changed step by step, so each check sees the changes made before it.
TEST(StationWords, AFailureSaysWhatWhereAndWhetherTheFlashWasErased) {
    nlohmann::json rec = {{"class", "card"}, {"message", "Flash CRC Error"}, {"phase", "crc"}, {"percent", 100},
                          {"code", 67}, {"flash_erased", true}, {"duration_s", 3.25}};
    EXPECT_EQ(station::reason_of(rec, "failed"),
              "Flash CRC Error, while checking the programmed code at 100 % (code 67); the flash was erased: "
              "the card needs a new download");
    // With percent null the "at 100 %" part is left out, the phase gives other words, and the
    // ending follows flash_erased.
    rec["flash_erased"] = false;
    rec["phase"] = "trigger";
    rec["percent"] = nullptr;
    EXPECT_EQ(station::reason_of(rec, "failed"),
              "Flash CRC Error, while waiting for the card (code 67); the flash was not touched");
    // A passed run gives its duration alone, whatever message or phase the record holds. 3.25 is
    // exact in binary and lies halfway, and printf's rounding to even makes it 3.2.
    EXPECT_EQ(station::reason_of(rec, "passed"), "passed in 3.2 s");
    rec["message"] = "Program Aborted";
    EXPECT_EQ(station::reason_of(rec, "stopped"), "stopped by the operator (Program Aborted)");
}

// Every long option that cardstation --help names is on its man page.
TEST(StationManPage, DocumentsEveryOptionOfHelp) {
    NEED_PROGRAMS(CARDSTATION_BIN);
    auto help = support::run_program({CARDSTATION_BIN, "--help"});
    EXPECT_EQ(help.status, 0);
    // The page is set 300 characters wide so that an option is not broken across lines, and the
    // options passed on to grotty turn off colour, bold and underlining. Without that, control
    // sequences or overstruck letters inside an option would defeat the plain search below.
    auto page = support::run_program(
        {"/bin/sh", "-c", std::string("groff -man -Tutf8 -rLL=300n -P-cbou '") + CARDUP_MAN_DIR + "/cardstation.1'"});
    if (page.status != 0) GTEST_SKIP() << "groff is not installed";
    // The match ends before a '=', so an option shown with a value is looked for by its name
    // alone. The regex needs a name of its own because the iterator keeps a pointer to it.
    std::regex option("--[a-z][a-z-]*");
    int seen = 0;
    for (std::sregex_iterator it(help.out.begin(), help.out.end(), option), end; it != end; ++it, ++seen)
        EXPECT_NE(page.out.find(it->str()), std::string::npos) << "cardstation.1 does not document " << it->str();
    // Counts matches, repeats included. It keeps the test from passing on a help text in which the
    // loop found nothing to check.
    EXPECT_GE(seen, 10) << help.out;
}

}  // namespace

namespace {

// The terminal's table: one line a port, every outside string escaped, cut
// at the terminal's width.
TEST(StationTerminal, TheTableShowsEachPortEscapedAndCut) {
    // The lot and the second device carry raw control bytes and the second reason is 300
    // characters long, so one table serves to test both the escaping and the cutting. percent is
    // null on the port that is not programming.
    nlohmann::json st = {{"version", "2.2.0"}, {"station", "s1"}, {"lot", "L\x1B[31m"}, {"operator", "ann"},
                         {"firmware", {{{"type", "SDL"}, {"path", "/fw/a.SDL"}, {"sha256", std::string(64, 'a')}}}},
                         {"ports",
                          {{{"index", 1}, {"device", "/dev/ttyUSB0"}, {"state", "programming"}, {"percent", 42},
                            {"elapsed_s", 3.5}, {"serial", "SN1"}, {"reason", ""}},
                           {{"index", 2}, {"device", "/dev/x\x07y"}, {"state", "failed"}, {"percent", nullptr},
                            {"elapsed_s", 1.0}, {"serial", ""}, {"reason", std::string(300, 'r')}}}}};
    std::string t = station::term_table(st, 100);
    // Holds for the whole table, so it must not contain colour sequences of its own either.
    EXPECT_EQ(t.find('\x1B'), std::string::npos);
    EXPECT_EQ(t.find('\x07'), std::string::npos);
    EXPECT_NE(t.find("lot L\\x1B[31m"), std::string::npos) << t;
    EXPECT_NE(t.find("/dev/ttyUSB0"), std::string::npos);
    EXPECT_NE(t.find("programming 42%"), std::string::npos) << t;
    EXPECT_NE(t.find("/dev/x\\x07y"), std::string::npos) << t;
    // Walks from newline to newline and measures each line in bytes. Port 2's 300-character reason
    // cannot fit into 100 and has to be cut.
    for (size_t at = 0, nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1)
        EXPECT_LE(nl - at, 100u) << t.substr(at, nl - at);
    nlohmann::json port = st["ports"][1];
    // The event line is made from a single port's object, without the state around it, and has to
    // escape the device name by itself.
    std::string line = station::term_event_line(port, "end");
    EXPECT_NE(line.find("port 2 /dev/x\\x07y: end failed: rrr"), std::string::npos) << line;
}

}  // namespace
