// The diagnostics on standard error: one short line each, saying which file
// and which check, which card, why a rate is refused, what to check when the
// card does not answer. Standard output keeps its own text: none of these
// lines ever shows there.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cardfw/cardfw.h"
#include "files/pcfile.h"
#include "test_e2e.h"
#include "ui/pcui.h"

using namespace e2e;

namespace {

std::unique_ptr<Firmware> firmware() { return make_firmware(firmware_spec(2, 1000, 3000)); }

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Rewrites the firmware file `name` of `fw` through `change`.
void damage(const Firmware& fw, const std::string& name, const std::function<void(cardfw::Bytes&)>& change) {
    const std::string path = fw.dir.file(name);
    cardfw::Bytes b = fw.dir.read(name);
    change(b);
    cardfw::write_file(path, b);
}

void expect_stdout_clean(const Outcome& r) {
    EXPECT_EQ(r.out.find("cardup:"), std::string::npos) << "a diagnostic on standard output";
}

const char* const LOADER = "ld010100.SDL";
const char* const OPCODE = "op010200.NAC";

}  // namespace

TEST(Diagnostics, AFirmwareFileThatFailsNamesItsPathAndTheCheck) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    struct Case {
        const char* what;
        const char* file;
        std::function<void(cardfw::Bytes&)> change;   // null: the file is removed
        const char* check;
    };
    // Each change breaks one thing, so that one check alone can speak. The edits at bytes 10, 14
    // and 15 must be reported as version, group and prefix, not as a CRC error, while the flipped
    // bit at byte 200 must be.
    const Case cases[] = {
        {"missing", OPCODE, nullptr, "cannot be opened (No Such File or Directory)"},
        {"crc", LOADER, [](cardfw::Bytes& b) { b[200] ^= 1; }, "fails its CRC check (data and trailer do not match) (File CRC Error)"},
        {"short", OPCODE, [](cardfw::Bytes& b) { b.resize(b.size() - 5); },
         "cannot be read to the end (shorter than its header or than the byte count the header gives) "
         "(File I/O Error)"},
        {"marker", LOADER, [](cardfw::Bytes& b) { b[0] = 9; },
         "is no firmware file (its first bytes are not 01 02 03) (Invalid File Type)"},
        {"version", OPCODE, [](cardfw::Bytes& b) { b[10] = 7; }, "holds version 1.2.7, not the 1.2.0 asked for"},
        {"prefix", LOADER, [](cardfw::Bytes& b) { b[15] = 'x'; }, "names the prefix 'xd' in its header, not 'ld'"},
        {"group", OPCODE, [](cardfw::Bytes& b) { b[14] = 1; }, "is of group 1, the loader of group 2"},
    };
    for (const Case& c : cases) {
        // The damage stays on disk, so every case builds its own firmware.
        auto fw = firmware();
        // An empty std::function tests false; calling it would throw, so the missing-file case
        // takes the other branch.
        if (c.change) damage(*fw, c.file, c.change);
        else std::filesystem::remove(fw->dir.file(c.file));
        RunOptions o;
        o.sim_args = {"--work-space=32"};
        Outcome r = run_download(*fw, o);
        EXPECT_NE(r.status, 0) << c.what;
        // Comparing the whole text also proves that no second diagnostic follows the first.
        EXPECT_EQ(r.err, "cardup: " + fw->dir.file(c.file) + ": " + c.check + "\n") << c.what;
        expect_stdout_clean(r);
    }
}

TEST(Diagnostics, ARelativeDirectoryIsShownAsAFullPath) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    auto fw = firmware();
    std::filesystem::remove(fw->dir.file(OPCODE));
    const std::filesystem::path dir(fw->dir.path);
    // A bare pseudo-terminal serves as the port, with no simulator behind it. The run must stop at
    // the missing file; the exact comparison below would also catch a line about a card that does
    // not answer.
    support::Pty line;
    std::vector<std::string> argv = {CARDUP_BIN, "-p" + line.path, "-r9600",
                                     "-d" + dir.filename().string()};
    argv.insert(argv.end(), fw->options.begin(), fw->options.end());
    const std::string err = fw->dir.file("stderr.txt");
    support::Output o = support::run_program(argv, dir.parent_path().string(), err);
    EXPECT_EQ(o.status, 255) << o.out;
    EXPECT_EQ(slurp(err), "cardup: " + fw->dir.file(OPCODE) + ": cannot be opened (No Such File or Directory)\n");
}

TEST(Diagnostics, AWrongCardNamesItsIdentifierTheFilesListAndTheWayAround) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    auto fw = firmware();
    RunOptions o;
    // The firmware lists card 4 only, so identifier 9 cannot match.
    o.sim_args = {"--work-space=32", "--card-id=9"};
    Outcome r = run_download(*fw, o);
    EXPECT_EQ(r.status, 233) << joined(r);
    EXPECT_NE(r.out.find("**Error** Wrong Card Type for Software Download"), std::string::npos);
    EXPECT_EQ(r.err, "cardup: the card reports identifier 9; the files are for cards 4 "
                     "(-ignoreCardID downloads anyway)\n");
    expect_stdout_clean(r);
}

TEST(Diagnostics, NicOptionsSayThatNoNicOperationCodeIsDownloaded) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    auto fw = firmware();
    // The same operation code options, as for a NIC.
    for (std::string& opt : fw->options) {
        // The search from position 0 is a prefix test, and the first four characters are replaced:
        // -vNA1.2.0 becomes -vNI1.2.0. The firmware object belongs to this test, so its options
        // may be changed in place.
        if (opt.rfind("-vNA", 0) == 0) opt = "-vNI" + opt.substr(4);
        if (opt.rfind("-nNA", 0) == 0) opt = "-nNI" + opt.substr(4);
    }
    RunOptions o;
    o.sim_args = {"--work-space=32"};
    Outcome r = run_download(*fw, o);
    // The run has to fail: without -vNA and -nNA there is no operation code to download, and the
    // NIC options do not stand in for them.
    EXPECT_EQ(r.status, 255) << joined(r);
    // A search, not a full comparison, leaves room for further diagnostics in the same run.
    EXPECT_NE(r.err.find("cardup: this version downloads no NIC operation code (no procedure names software "
                         "type 1): -vNI and -nNI are accepted and not used; give -vNA and -nNA\n"),
              std::string::npos)
        << r.err;
    expect_stdout_clean(r);
}

TEST(Diagnostics, ARefusedRateSaysWhy) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    struct Case { const char* rate; const char* prefix; const char* line; };
    // The prefix is given in lower case and must still count as T1 or ST. The 9601 case uses a
    // neutral prefix, so only the list of rates can refuse it. An empty line marks a rate that is
    // accepted: T1 at 38400.
    const Case cases[] = {
        {"-r57600", "-nSDt1", "cardup: 57600 bit/s is not for T1 cards (the prefix T1 or ST names one): use 38400 or less\n"},
        {"-r57600", "-nSDst", "cardup: 57600 bit/s is not for T1 cards (the prefix T1 or ST names one): use 38400 or less\n"},
        {"-r9601", "-nSDab", "cardup: the rate must be 2400, 9600, 19200, 38400 or 57600 bit/s\n"},
        {"-r38400", "-nSDt1", ""},
    };
    support::TempDir dir;
    for (const Case& c : cases) {
        const std::string err = dir.file("stderr.txt");
        // /dev/null is no directory, so this port can never be opened; a run whose rate is
        // accepted still ends without touching a real line.
        support::Output o = support::run_program({CARDUP_BIN, "-p/dev/null/none", c.rate, "-vSD1.1.0", c.prefix,
                                                  "-d" + dir.path}, "", err);
        const std::string said = slurp(err);
        if (c.line[0] != '\0') {
            EXPECT_EQ(said, c.line) << c.rate << " " << c.prefix;
            // A refused rate ends the run with status 2.
            EXPECT_EQ(o.status, 2) << o.out;
        } else {
            // The accepted run still fails later, for want of a port and firmware, so other
            // diagnostics are allowed; only the words about the rate must be absent.
            EXPECT_EQ(said.find("bit/s"), std::string::npos) << "a rate that is taken: " << said;
        }
        EXPECT_EQ(o.out.find("cardup:"), std::string::npos);
    }
}

TEST(Diagnostics, ACardThatDoesNotAnswerAtOnceGetsOneLineOfWhatToCheck) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    auto fw = firmware();
    RunOptions o;
    // Three triggers unanswered: one attempt of three sends fails, the next succeeds.
    o.sim_args = {"--work-space=32", "--ignore-triggers=6"};
    Outcome r = run_download(*fw, o);
    // The line is a hint and not an error: the run goes on trying and ends in success.
    EXPECT_EQ(r.status, 0) << joined(r);
    EXPECT_EQ(r.err, "cardup: no answer from the card yet: check that it is in loader mode, that the cable "
                     "carries RTS and CTS, that -r is the loader's rate; --trace=FILE shows the line\n")
        << "once, and no retries line: the card was not ready yet, the line was good";
    expect_stdout_clean(r);
}

TEST(Diagnostics, HelpSaysThatNicOptionsAreNotUsed) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    support::Output o = support::run_program({CARDUP_BIN, "--help"});
    // Asking for help is no failure, so the status is 0 and the text goes to standard output, with
    // neither port nor firmware given.
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("--result=FILE"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("no NIC operation code"), std::string::npos) << o.out;
}
