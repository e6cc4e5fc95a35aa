// The man pages: clean roff that man renders, and true to the programs they
// describe (the exit status table against the error printer, the options
// against each program's --help).
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "errors/pcermsg.h"
#include "platform/platform_seams.h"
#include "support/support.h"
#include "ui/pcui.h"

namespace {

std::string page(const std::string& name) {
    return std::string(CARDUP_MAN_DIR) + "/" + name + ".1";
}

support::Output shell(const std::string& cmd) {
    return support::run_program({"/bin/sh", "-c", cmd});
}

bool have(const std::string& tool) {
    return shell("command -v " + tool + " >/dev/null").status == 0;
}

// Plain text of a page, on lines long enough that no entry wraps.
std::string plain(const std::string& name) {
    auto o = shell("groff -man -Tutf8 -rLL=300n -P-cbou '" + page(name) + "' 2>/dev/null");
    EXPECT_EQ(o.status, 0) << name;
    return o.out;
}

// The message of the first error line in `out`.
std::string error_message(const std::string& out) {
    const std::string tag = "**Error** ";
    size_t at = out.find(tag);
    size_t end = at == std::string::npos ? at : out.find('\n', at);
    if (end == std::string::npos) return "(no error line in: " + out + ")";
    return out.substr(at + tag.size(), end - at - tag.size());
}

// What the system prints for `fn`, without the "\n" and "**Error** " around it.
std::string message_of(const std::function<void()>& fn) {
    auto o = support::run_in_child([&] {
        plat_con_force_raw(true);
        fn();
        plat_con_flush();
    });
    return error_message(o.out);
}

// True when `text` has a line whose tag is `tag` followed by `body`.
bool has_entry(const std::string& text, const std::string& tag, const std::string& body) {
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string ln = text.substr(at, end - at);
        size_t t = ln.find_first_not_of(' ');
        if (t != std::string::npos && ln.compare(t, tag.size(), tag) == 0) {
            size_t b = ln.find_first_not_of(' ', t + tag.size());
            if (b > t + tag.size() && b != std::string::npos && ln.compare(b, body.size(), body) == 0)
                return true;
        }
        at = end + 1;
    }
    return false;
}

// The "--name" words of a text (an "=VALUE" after them left off).
std::set<std::string> long_options(const std::string& text) {
    std::set<std::string> out;
    auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
        if (at + 2 >= text.size() || text[at + 2] < 'a' || text[at + 2] > 'z') continue;
        size_t end = at + 2;
        while (end < text.size() && word(text[end])) ++end;
        out.insert(text.substr(at, end - at));
    }
    return out;
}

}  // namespace

TEST(ManPages, CleanUnderGroffWarningsAndRenderWithMan) {
    if (!have("groff")) GTEST_SKIP() << "groff is not installed";
    for (const char* name : {"cardup", "cardsim", "cardfw"}) {
        auto lint = shell("groff -ww -man -Tutf8 -z '" + page(name) + "' 2>&1");
        EXPECT_EQ(lint.status, 0) << name;
        EXPECT_EQ(lint.out, "") << name << ".1 warns:\n" << lint.out;
        if (!have("man")) continue;
        auto shown = shell("MANWIDTH=80 man -l '" + page(name) + "' 2>/dev/null");
        EXPECT_EQ(shown.status, 0) << name;
        for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                    "EXAMPLES", "SEE ALSO"})
            EXPECT_NE(shown.out.find(std::string("\n") + section + "\n"), std::string::npos)
                << name << ".1 has no section " << section;
        auto said = shell("MANWIDTH=80 man -l '" + page(name) + "' 2>&1 >/dev/null");
        EXPECT_EQ(said.out, "") << "man -l " << name << ".1 complains:\n" << said.out;
    }
}

// Each page's header names the version the programs were built with.
TEST(ManPages, HeadersCarryTheBuiltVersion) {
    for (const char* name : {"cardup", "cardsim", "cardfw"}) {
        auto head = shell("head -n1 '" + page(name) + "'");
        EXPECT_NE(head.out.find(std::string("\"cardup ") + cardup_version + "\""), std::string::npos)
            << name << ".1: " << head.out;
    }
}

// Every coded error has its exit status and its message, as ERMSG prints
// it, in cardup(1).
TEST(ManPages, CardupExitStatusTableMatchesTheMessages) {
    if (!have("groff")) GTEST_SKIP() << "groff is not installed";
    const std::string text = plain("cardup");
    std::vector<int16_t> codes = {5, 19, 60};
    for (int16_t c = 62; c <= 74; ++c) codes.push_back(c);
    for (int16_t c = -11; c >= -24; --c) codes.push_back(c);
    for (int16_t c = -51; c >= -57; --c) codes.push_back(c);
    for (int16_t code : codes) {
        std::string msg = message_of([code] { ERMSG(code); });
        std::string status = std::to_string(code & 0xFF);
        EXPECT_TRUE(has_entry(text, status, msg))
            << "cardup.1 lacks the entry \"" << status << "  " << msg << "\" (code " << code << ")";
    }
    // The file I/O codes take their message from the system's reason.
    for (int dos_errno : {2, 4, 5, 6, 12, 19, 0}) {
        std::string msg = message_of([dos_errno] { FILE_IO_ERMSG(dos_errno); });
        EXPECT_NE(text.find(msg), std::string::npos) << "cardup.1 lacks \"" << msg << "\"";
    }
    for (int16_t code : {ERR_CMD_COM_PORT, ERR_CMD_BAUD_RATE, ERR_CMD_VERSION, ERR_CMD_CARD_TYPE,
                         ERR_CMD_DIRECTORY, ERR_CMD_PREFIX, ERR_CMD_MISSING, ERR_CMD_TOO_FEW,
                         ERR_CMD_INVALID}) {
        std::string msg = message_of([code] { CMD_LINE_ERMSG(code); });
        EXPECT_NE(text.find(msg), std::string::npos) << "cardup.1 lacks \"" << msg << "\"";
    }
}

// The status a failed run gets when its code's low 8 bits are 0 is in the
// table under the number the program exits with.
TEST(ManPages, CardupExitStatusOfACodeWhoseLowByteIsZero) {
    if (!have("groff")) GTEST_SKIP() << "groff is not installed";
    const std::string text = plain("cardup");
    for (int code : {0x0100, 0x4600, -256})
        EXPECT_TRUE(has_entry(text, std::to_string(exit_status(code)), "A code that is not 0"))
            << "cardup.1 lacks the status of code " << code;
}

// Each refused command line ends with the status the page gives next to the
// message the program printed.
TEST(ManPages, CardupCommandLineStatusesAreTheProgramsOwn) {
    NEED_PROGRAMS(CARDUP_BIN);
    if (!have("groff")) GTEST_SKIP() << "groff is not installed";
    const std::string text = plain("cardup");
    const std::vector<std::vector<std::string>> lines = {
        {"-p9", "-r38400", "-vSD1.1.0", "-nSDt1"},
        {"-p1", "-r1200", "-vSD1.1.0", "-nSDt1"},
        {"-p1", "-r38400", "-vSD1.2", "-nSDt1"},
        {"-p1", "-r38400", "-cT1", "-nSDt1"},
        {"-p1", "-r38400", "-vSD1.1.0", "-nSDt1", "-da b"},
        {"-p1", "-r38400", "-vSD1.1.0", "-nXYab"},
        {"-p1", "-r38400", "-vSD1.1.0", "-vNA1.1.0"},
        {"-p1", "-r38400"},
        {"-p1", "-r38400", "-vSD1.1.0", "-nSDt1", "x"},
        {"--no-such-option", "-p1", "-r38400", "-vSD1.1.0", "-nSDt1"},
    };
    std::set<std::string> seen;
    for (auto args : lines) {
        args.insert(args.begin(), CARDUP_BIN);
        auto run = support::run_program(args);
        std::string msg = error_message(run.out);
        seen.insert(msg);
        EXPECT_NE(run.status, 0) << msg;
        EXPECT_TRUE(has_entry(text, std::to_string(run.status), msg))
            << "cardup.1 lacks the entry \"" << run.status << "  " << msg << "\"";
        EXPECT_EQ(run.out.find("\nSoftware Download Unsuccessful!"), std::string::npos)
            << "a verdict after a refused command line:\n" << run.out;
    }
    EXPECT_EQ(seen.size(), 9u) << "every command-line message is tried once";
}

// cardup --help: the usage text, then the host's own options and notes.
TEST(ManPages, CardupHelpCoversTheHostOptionsAndPorts) {
    NEED_PROGRAMS(CARDUP_BIN);
    auto help = support::run_program({CARDUP_BIN, "--help"});
    EXPECT_EQ(help.status, 0);
    const char* usage =
        "\nCommand Line Options:\n"
        "cardup -pPort -rRate -vSDn.n.n -v<NA/NI>n.n.n -nSD?? -n<NA/NI>??\n"
        "      [-dDirectory]\n"
        " -pPort <Required> = COM Port: 1, 2, 3 or 4\n";
    EXPECT_NE(help.out.find(usage), std::string::npos) << help.out;
    for (const char* must : {"--help", "--version", "--trace=FILE", "-p/dev/", "/dev/ttyS0", "/dev/ttyS3",
                             "COM1", "COM4", "xit status"})
        EXPECT_NE(help.out.find(must), std::string::npos) << "--help does not mention " << must << ":\n"
                                                         << help.out;
    if (!have("groff")) return;
    const std::string text = plain("cardup");
    for (const std::string& opt : long_options(help.out))
        EXPECT_NE(text.find(opt), std::string::npos) << "cardup.1 does not document " << opt;
}

// Every long option a tool's --help names is documented on its page.
TEST(ManPages, ToolPagesDocumentEveryOptionOfTheirHelp) {
    if (!have("groff")) GTEST_SKIP() << "groff is not installed";
    std::vector<std::pair<std::string, std::string>> tools;
    if (CARDFW_BIN[0] != '\0') tools.push_back({"cardfw", CARDFW_BIN});
    if (CARDSIM_BIN[0] != '\0') tools.push_back({"cardsim", CARDSIM_BIN});
    if (tools.empty()) GTEST_SKIP() << "no tool is built";
    for (auto& [name, bin] : tools) {
        auto help = support::run_program({bin, "--help"});
        EXPECT_EQ(help.status, 0) << name;
        auto opts = long_options(help.out);
        EXPECT_FALSE(opts.empty()) << name << " --help names no option:\n" << help.out;
        const std::string text = plain(name);
        for (const std::string& opt : opts)
            EXPECT_NE(text.find(opt), std::string::npos) << name << ".1 does not document " << opt;
    }
}

// Every member of a real record (here of a refused command line, which
// has them all) is in RESULT RECORD, with the members of a file and the
// names of the phases; every event is in PROGRESS EVENTS.
TEST(ManPages, CardupNamesEveryMemberOfTheRecordAndEveryEvent) {
    NEED_PROGRAMS(CARDUP_BIN);
    if (!have("groff")) GTEST_SKIP() << "groff is not installed";
    const std::string text = plain("cardup");
    const size_t record_at = text.find("\nRESULT RECORD\n");
    const size_t events_at = text.find("\nPROGRESS EVENTS\n");
    const size_t after = text.find("\nDIAGNOSTICS\n");
    ASSERT_NE(record_at, std::string::npos);
    ASSERT_NE(events_at, std::string::npos);
    ASSERT_NE(after, std::string::npos);
    const std::string record = text.substr(record_at, events_at - record_at);
    const std::string events = text.substr(events_at, after - events_at);
    support::TempDir dir;
    support::run_program({CARDUP_BIN, "-p1", "--result=" + dir.file("r.json")});
    auto keys = shell("python3 -c 'import json, sys; print(\"\\n\".join(json.loads(open(sys.argv[1]).read())))' '" +
                      dir.file("r.json") + "'");
    ASSERT_EQ(keys.status, 0);
    std::vector<std::string> names;
    std::istringstream in(keys.out);
    for (std::string k; std::getline(in, k);) names.push_back(k);
    EXPECT_GE(names.size(), 30u);
    for (const char* k : {"type", "path", "size", "version", "byte_cnt", "sha256", "crc", "args", "files",
                          "trigger", "loader", "start", "erase", "program", "crc", "reboot"})
        names.push_back(k);
    for (const std::string& k : names) EXPECT_NE(record.find(k), std::string::npos) << "RESULT RECORD lacks " << k;
    for (const char* e : {"start", "phase", "card", "percent", "warning", "end", "lost", "record"})
        EXPECT_NE(events.find(e), std::string::npos) << "PROGRESS EVENTS lacks " << e;
}
