// End-to-end: groups 1 to 4 from start to verdict, the requests the card
// saw, the flash it holds, the console a technician sees, and the errors
// that reach the operator. Scenarios that must wait for a real reply
// time-out carry the suffix RealTimeout in their names.
// Skipped, each test visibly, where cardup or cardsim is not built.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "cardfw/cardfw.h"
#include "test_e2e.h"
#include "ui/pcui.h"

using namespace e2e;

namespace {

// The card's side, in cardsim's option words. SEL: a request kind (load,
// crc, ws, exec, data, erase, program, reboot, trigger), KIND:K the K-th of
// that kind.
namespace card {
std::string ws_units(int u) { return "--work-space=" + std::to_string(u); }
std::string ram_units(int u) { return "--ram=" + std::to_string(u); }
std::string card_id(int id) { return "--card-id=" + std::to_string(id); }
std::string ignore_triggers(int n) { return "--ignore-triggers=" + std::to_string(n); }
std::string status_on(const std::string& sel, int st) {
    return "--status=" + sel + "," + std::to_string(st);
}
std::string drop_reply(const std::string& sel) { return "--drop=" + sel; }
std::string corrupt_reply(const std::string& sel) { return "--corrupt=" + sel; }
std::string wrong_ctl(const std::string& sel) { return "--wrong-ctl=" + sel; }
std::string delay_ms(int ms) { return "--delay=" + std::to_string(ms); }
// The selected new requests answered `ms` late, the copies sent meanwhile
// right behind them, as a busy card answers.
std::string late(const std::string& sel, int ms) { return "--late=" + sel + "," + std::to_string(ms); }
// A card that takes `ms` for everything, one request at a time.
std::string slow(int ms) { return "--slow=" + std::to_string(ms); }
// The selected host frames lost on the line: the card never sees them.
std::string lose(const std::string& sel) { return "--lose=" + sel; }
// `n` bytes of line noise ahead of the selected answers; with the line paced
// (`baud`), they hold the answer back by n byte times.
std::string noise(const std::string& sel, int n) { return "--noise=" + sel + "," + std::to_string(n); }
std::string baud(int rate) { return "--baud=" + std::to_string(rate); }
}  // namespace card

// The framed requests the card took, in order, as short words: "load 512"
// (loader data), "crc 0", "ws", "exec", "data 510", "eof" (an inserted
// end-of-file record), "erase 1", "program 1", "reboot". Repeats answered
// from the saved response are left out.
std::vector<std::string> requests(const Outcome& r) {
    std::vector<std::string> v;
    const Json& sessions = r.report["sessions"];
    for (size_t s = 0; s < sessions.size(); ++s) {
        const Json& ses = sessions[s];
        std::vector<long long> eofs;
        for (size_t i = 0; i < ses["eof_records"].size(); ++i)
            eofs.push_back(ses["eof_records"][i].as_int());
        const Json& list = ses["requests"];
        for (size_t i = 0; i < list.size(); ++i) {
            const Json& q = list[i];
            if (q["repeat"].b) continue;
            std::string k = q["kind"].str;
            if (std::count(eofs.begin(), eofs.end(), q["n"].as_int())) k = "eof";
            else if (k == "load" || k == "data") k += " " + std::to_string(q["info"].as_int());
            else if (k == "crc" || k == "erase" || k == "program")
                k += " " + std::to_string(q["id"].as_int());
            v.push_back(k);
        }
    }
    return v;
}

// Every framed request the card saw, repeats included, of all sessions.
std::vector<const Json*> all_requests(const Outcome& r) {
    std::vector<const Json*> v;
    const Json& sessions = r.report["sessions"];
    for (size_t s = 0; s < sessions.size(); ++s)
        for (size_t i = 0; i < sessions[s]["requests"].size(); ++i)
            v.push_back(&sessions[s]["requests"][i]);
    return v;
}

std::vector<std::string> repeat(size_t n, const std::string& s) {
    return std::vector<std::string>(n, s);
}
std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// The loader of `size` data bytes goes out in 512-byte blocks with the
// trailer in the last one.
std::vector<std::string> loader_blocks(size_t size) {
    size_t total = size + 2;
    auto v = repeat(total / 512, "load 512");
    if (total % 512) v.push_back("load " + std::to_string(total % 512));
    return v;
}

// One run of the firmware of `spec` (firmware_spec, adjusted) against a
// fresh card with `o`.
struct GroupRun {
    std::unique_ptr<Firmware> fw;
    Outcome r;
};
GroupRun run_group(const cardfw::SetSpec& spec, const RunOptions& o) {
    GroupRun g;
    g.fw = make_firmware(spec);
    g.r = run_download(*g.fw, o);
    return g;
}

// The options of a run that sets only the card's side.
RunOptions card_side(const std::vector<std::string>& sim_args) {
    RunOptions o;
    o.sim_args = sim_args;
    return o;
}

const std::string OK = "Software Download Successful!";
const std::string FAILED = "Software Download Unsuccessful!";

// A progress figure with the spinner's or the flasher's last character
// behind it (right behind the percent sign once a wider figure ran over the
// spinner's blank), and a text with the ticker's dots behind it, read as the
// text alone.
std::string settled(std::string l) {
    while (!l.empty() && (unsigned char)l.back() == 0xF9) l.pop_back();
    size_t pct = l.rfind('%');
    if (pct != std::string::npos && pct + 1 < l.size() && l.size() <= pct + 3) {
        std::string rest = l.substr(pct + 1);
        if (rest.size() == 2 && rest[0] == ' ') rest.erase(0, 1);
        unsigned char c = (unsigned char)rest[0];
        if (rest.size() == 1 && (c == 0xB3 || c == '/' || c == '-' || c == '\\' || c == 0xB0 || c == 0xB2))
            l.erase(pct + 1);
    }
    return l;
}

std::vector<std::string> settled_lines(const Outcome& r) {
    std::vector<std::string> v;
    for (auto& l : r.lines) v.push_back(settled(l));
    return v;
}

// The run stopped behind `last_line` (the open line of the failing step):
// "\n**Error** <message>\n", then "\nSoftware Download Unsuccessful!\n".
void expect_error(const Outcome& r, const std::string& last_line, const std::string& message,
                  int status) {
    EXPECT_EQ(r.status, status) << joined(r);
    auto v = settled_lines(r);
    ASSERT_GE(v.size(), 5u) << joined(r);
    EXPECT_EQ(v[v.size() - 5], last_line) << joined(r);
    EXPECT_EQ(v[v.size() - 4], "**Error** " + message) << joined(r);
    EXPECT_EQ(v[v.size() - 3], "");
    EXPECT_EQ(v[v.size() - 2], FAILED);
    EXPECT_EQ(v[v.size() - 1], "");
}

struct GroupCase {
    const char* name;
    unsigned group;
    bool with_opcode;
    bool records;
    size_t opcode_size;
    unsigned rec_len;
    int ws_units;
};
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class Groups : public ::testing::TestWithParam<GroupCase> {};

}  // namespace

TEST_P(Groups, RunToTheSuccessVerdictAndProgramTheImage) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    const GroupCase& c = GetParam();
    cardfw::SetSpec spec = firmware_spec(c.group, 3000, c.opcode_size);
    spec.with_opcode = c.with_opcode;
    spec.opcode_form = c.records ? FILE_TYP_RECORDS : FILE_TYP_IMAGE;
    spec.rec_len = c.rec_len;
    RunOptions o;
    o.sim_args = {card::ws_units(c.ws_units)};
    auto [fw, r] = run_group(spec, o);

    EXPECT_EQ(r.status, 0) << joined(r) << r.sim_out;
    EXPECT_EQ(settled(verdict(r)), OK);
    ASSERT_TRUE(r.report_read) << r.sim_out;
    EXPECT_EQ(r.report["sessions"][0]["triggers"].size(), 1u);
    auto q = requests(r);
    std::vector<std::string> head = loader_blocks(3000);
    if (c.group != 4) head.push_back("crc 0");
    if (c.with_opcode) head.push_back("ws");
    head.push_back("exec");
    ASSERT_GE(q.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(q.begin(), q.begin() + head.size()), head);
    if (!c.with_opcode) {
        EXPECT_EQ(q.size(), head.size());
        return;
    }
    EXPECT_EQ(r.flash, fw->flash_expected) << "flash of " << r.flash.size() << " bytes";

    auto tail = std::vector<std::string>(q.begin() + head.size(), q.end());
    ASSERT_GE(tail.size(), 3u);
    EXPECT_EQ(tail[tail.size() - 2], "crc 1");
    EXPECT_EQ(tail.back(), "reboot");
    tail.resize(tail.size() - 2);
    // One erase, before the first programming; the last request programs.
    EXPECT_EQ(std::count(tail.begin(), tail.end(), "erase 1"), 1);
    auto erase = std::find(tail.begin(), tail.end(), "erase 1");
    auto first_program = std::find(tail.begin(), tail.end(), "program 1");
    EXPECT_LT(erase, first_program);
    EXPECT_EQ(tail.back(), "program 1");
    // End-of-file records only where a full work space is closed.
    for (size_t i = 0; i < tail.size(); ++i) {
        if (tail[i] != "eof") continue;
        EXPECT_TRUE(c.records);
        ASSERT_LT(i + 1, tail.size());
        EXPECT_TRUE(tail[i + 1] == "erase 1" || tail[i + 1] == "program 1");
    }
    // All of the file's bytes behind the header went out as data.
    size_t sent = 0;
    for (auto& t : tail)
        if (t.rfind("data ", 0) == 0) sent += std::stoul(t.substr(5));
    size_t file_data = c.records ? 0 : c.opcode_size + 2;
    if (c.records) {
        auto records = cardfw::image_to_records(fw->opcode_image, 0, c.rec_len);
        file_data = records.size() + 2;
    }
    EXPECT_EQ(sent, file_data);
    bool fits = file_data <= (size_t)c.ws_units * 128 - 4;
    auto programs = std::count(tail.begin(), tail.end(), "program 1");
    EXPECT_EQ(programs == 1, fits);
    if (c.records) {
        // One programming per full work space, each after its end-of-file
        // record, and one at the end; whole records in every full block.
        EXPECT_EQ(programs, std::count(tail.begin(), tail.end(), "eof") + 1);
        std::vector<size_t> blocks;
        for (auto& t : tail)
            if (t.rfind("data ", 0) == 0) blocks.push_back(std::stoul(t.substr(5)));
        for (size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_EQ(blocks[i] % (c.rec_len + 4), 0u) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Groups,
    ::testing::Values(
        GroupCase{"Group1RecordsLargerThanWorkSpace", 1, true, true, 20000, 32, 32},
        GroupCase{"Group1RecordsFit", 1, true, true, 1500, 16, 32},
        GroupCase{"Group2BlocksLargerThanWorkSpace", 2, true, false, 20000, 0, 32},
        GroupCase{"Group2BlocksFit", 2, true, false, 3000, 0, 32},
        GroupCase{"Group3LoaderAlone", 3, false, false, 0, 0, 32},
        GroupCase{"Group4LoaderAloneWithoutCrc", 4, false, false, 0, 0, 32}),
    [](const ::testing::TestParamInfo<GroupCase>& i) { return std::string(i.param.name); });

namespace {

// The requests behind the start of the loader, for a run of group 1 or 2.
std::vector<std::string> opcode_requests(const Outcome& r) {
    auto q = requests(r);
    auto it = std::find(q.begin(), q.end(), "exec");
    return it == q.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, q.end());
}

}  // namespace

// A work space of 4096 bytes and records of 30 bytes, 17 to a block of 510:
// blocks 1 to 8 go straight out, block 9 needs the end-of-file record, the
// erase and the programming first, block 17 the end-of-file record and a
// programming; the end of the file brings the last programming.
TEST(EndToEnd, RecordFormClosesEachFullWorkSpaceWithAnEndOfFileRecord) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    cardfw::SetSpec spec = firmware_spec(1, 3000, 400 * 26);
    spec.rec_len = 26;
    RunOptions o;
    o.sim_args = {card::ws_units(32)};
    auto [fw, r] = run_group(spec, o);
    ASSERT_EQ(cardfw::image_to_records(fw->opcode_image, 0, 26).size(), 400u * 30 + 4);
    ASSERT_EQ(r.status, 0) << joined(r) << r.sim_out;
    auto expected = cat({repeat(8, "data 510"), {"eof", "erase 1", "program 1"},
                         repeat(8, "data 510"), {"eof", "program 1"},
                         repeat(7, "data 510"), {"data 276", "program 1", "crc 1", "reboot"}});
    EXPECT_EQ(opcode_requests(r), expected);
    EXPECT_EQ(r.flash, fw->flash_expected);
}

// The block form with the same work space: blocks 1 to 7 go out, the erase
// and the programming come before block 8, the next programming before
// block 15, no end-of-file records.
TEST(EndToEnd, BlockFormProgramsBeforeBlocksEightAndFifteen) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    RunOptions o;
    o.sim_args = {card::ws_units(32)};
    auto [fw, r] = run_group(firmware_spec(2, 3000, 10000), o);
    ASSERT_EQ(r.status, 0) << joined(r) << r.sim_out;
    auto expected = cat({repeat(7, "data 512"), {"erase 1", "program 1"},
                         repeat(7, "data 512"), {"program 1"},
                         repeat(5, "data 512"), {"data 274", "program 1", "crc 1", "reboot"}});
    EXPECT_EQ(opcode_requests(r), expected);
    EXPECT_EQ(r.flash, fw->flash_expected);
}

// What the technician sees of a group 1 run that needs three programmings.
TEST(EndToEnd, Group1ConsoleAsTheTerminalShowsIt) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    cardfw::SetSpec spec = firmware_spec(1, 3000, 400 * 26);
    spec.rec_len = 26;
    RunOptions o;
    o.sim_args = {card::ws_units(32)};
    Outcome r = run_group(spec, o).r;
    ASSERT_EQ(r.status, 0) << joined(r);
    auto v = settled_lines(r);
    ASSERT_GE(v.size(), 2u);
    EXPECT_NE(v[0].find(std::string("Software Download Program Version ") + cardup_version), std::string::npos) << v[0];

    // The figure each "Downloading Operation Program" line was opened with.
    std::vector<int> opened;
    const std::string label = "\nDownloading Operation Program: ";
    for (size_t at = r.out.find(label); at != std::string::npos; at = r.out.find(label, at + 1))
        opened.push_back(std::atoi(r.out.c_str() + at + label.size()));
    ASSERT_EQ(opened.size(), 3u) << joined(r);
    EXPECT_EQ(opened[0], 0);

    // The figure each progress line showed last.
    auto figure = [](const std::string& l) { return std::atoi(l.c_str() + l.rfind(": ") + 2); };
    std::vector<std::string> progress;
    for (auto& l : v)
        if (l.rfind("Downloading Operation Program: ", 0) == 0) progress.push_back(l);
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(opened[1], figure(progress[0]));
    EXPECT_EQ(opened[2], figure(progress[1]));
    EXPECT_GT(figure(progress[0]), 0);
    EXPECT_LT(figure(progress[0]), figure(progress[1]));

    std::vector<std::string> expected = {
        v[0],
        "",
        "Verifying Initialization Program File: 100 %",
        "Verifying Operation Program File: 100 %",
        "Establishing Communication... ",
        "Downloading Initialization Program: 100 %",
        "Initiating Software Download... ",
        progress[0],
        "Erasing Flash ROM... ",
        "Programming Flash ROM... ",
        progress[1],
        "Programming Flash ROM... ",
        "Downloading Operation Program: 100 %",
        "Programming Flash ROM... ",
        "Checking Downloaded Program CRC... ",
        OK,
        "",
    };
    EXPECT_EQ(v, expected) << joined(r);
}

// One-byte status values and a start answered with a status in flag form
// are read as the card means them.
TEST(EndToEnd, StatusesOfOneByteAndTheFlagFormOfTheStartAreUnderstood) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    RunOptions o;
    o.sim_args = {card::ws_units(32), "--status-width=1", "--exec-flag"};
    auto [fw, r] = run_group(firmware_spec(1, 1000, 6000), o);
    EXPECT_EQ(r.status, 0) << joined(r) << r.sim_out;
    EXPECT_EQ(r.flash, fw->flash_expected);
}

// ---- Recovery ----
// A lost or damaged reply to the work-space query (181 ticks, the shortest
// reply time-out of the framed requests) costs one real time-out.------------------------------------------------------------------------

// The card is deaf to the first three triggers; the group 2 table waits 9
// ticks for each, so the second attempt reaches it within seconds.
TEST(EndToEnd, CardThatIgnoresThreeTriggersIsReachedInTheSecondAttempt) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    RunOptions o;
    o.sim_args = {card::ws_units(32), card::ignore_triggers(3)};
    auto [fw, r] = run_group(firmware_spec(2, 1000, 2000), o);
    EXPECT_EQ(r.status, 0) << joined(r) << r.sim_out;
    auto v = settled_lines(r);
    EXPECT_EQ(std::count(v.begin(), v.end(), "Establishing Communication... "), 2) << joined(r);
    const Json& triggers = r.report["sessions"][0]["triggers"];
    ASSERT_EQ(triggers.size(), 4u) << "three sends of the first attempt, one of the second";
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(triggers[i]["answered"].b, i == 3);
    EXPECT_EQ(r.flash, fw->flash_expected);
}

namespace {

// The request whose reply went astray came again, once, with its bit.
void expect_repeat_with_same_bit(const Outcome& r, const std::string& kind) {
    auto list = all_requests(r);
    int repeats = 0;
    for (size_t i = 1; i < list.size(); ++i) {
        if (!(*list[i])["repeat"].b) continue;
        ++repeats;
        EXPECT_EQ((*list[i])["kind"].str, kind);
        EXPECT_EQ((*list[i - 1])["kind"].str, kind);
        EXPECT_EQ((*list[i])["seq"].as_int(), (*list[i - 1])["seq"].as_int());
    }
    EXPECT_EQ(repeats, 1) << "repeated requests in the card's report";
}

void recovery_case(const std::string& fault) {
    RunOptions o;
    o.sim_args = {card::ws_units(32), fault};
    auto [fw, r] = run_group(firmware_spec(2, 1000, 5000), o);
    EXPECT_EQ(r.status, 0) << joined(r) << r.sim_out;
    EXPECT_EQ(settled(verdict(r)), OK);
    expect_repeat_with_same_bit(r, "ws");
    EXPECT_EQ(r.flash, fw->flash_expected);
}

}  // namespace

TEST(EndToEnd, DroppedReplyBringsTheSameRequestAgainRealTimeout) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    recovery_case(card::drop_reply("ws:1"));
}

TEST(EndToEnd, CorruptedReplyBringsTheSameRequestAgainRealTimeout) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    recovery_case(card::corrupt_reply("ws:1"));
}

// ---- Late answers --------------------------------------------------------------------------
// A card that answers after the program has sent its request again answers
// every copy. The answers to the copies must not be taken for the requests
// that follow.

namespace {

// The copies of requests of `kind` the card got beyond the first: the
// repeats, or the triggers after the first.
int copies_sent_again(const Outcome& r, const std::string& kind) {
    if (kind == "trigger") return int(r.report["sessions"][0]["triggers"].size()) - 1;
    int n = 0;
    for (const Json* q : all_requests(r)) n += (*q)["kind"].str == kind && (*q)["repeat"].b;
    return n;
}

}  // namespace

// The erase answered after two erase time-outs (2 x 1090 ticks, 119.8 s),
// three answers for one request, in a run whose operation code fits one
// work space: the programming, the final CRC check and the reboot would
// each read an answer meant for the one before. The card's 71 from the CRC
// check must be the run's error.
TEST(EndToEnd, EraseAnsweredAfterTwoTimeOutsStillEndsWithTheCardsCrcStatusRealTimeout) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    RunOptions o;
    o.sim_args = {card::ws_units(32), card::late("erase", 121000), card::status_on("crc:2", 71)};
    o.cardup_timeout_ms = 200000;
    Outcome r = run_group(firmware_spec(1, 1000, 2000), o).r;
    expect_error(r, "Checking Downloaded Program CRC... ", "Bad CRC on Downloaded Code in ROM", 71);
    EXPECT_EQ(copies_sent_again(r, "erase"), 2);
}

namespace {

struct LateCase {
    const char* name;
    unsigned group;
    std::string fault;
    const char* kind;  // of the request answered late
};
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateAnswers : public ::testing::TestWithParam<LateCase> {};

}  // namespace

// The run succeeds and the flash holds the image.
TEST_P(LateAnswers, AreTakenOnceAndTheRunSucceeds) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    const LateCase& c = GetParam();
    GroupRun g = run_group(firmware_spec(c.group, 1000, 6000), card_side({card::ws_units(32), c.fault}));
    const Outcome& r = g.r;
    EXPECT_EQ(r.status, 0) << joined(r) << r.sim_out;
    EXPECT_EQ(settled(verdict(r)), OK);
    EXPECT_EQ(r.flash, g.fw->flash_expected);
    EXPECT_EQ(copies_sent_again(r, c.kind), 1) << "answered in the second wait";
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, LateAnswers,
    ::testing::Values(
        // Every trigger answered after 0.6 s: the group 2 wait is 9 ticks
        // (0.49 s), so the answer to the first copy comes in the second
        // wait and the second copy's answer after it.
        LateCase{"GroupTwoTriggerAfterSixTenthsOfASecond", 2, card::late("trigger", 600), "trigger"},
        // The third block answered 21 s late, after its 363-tick wait
        // (19.9 s), once the flash is erased.
        LateCase{"DataBlockAnsweredAfterItsTimeOutRealTimeout", 2, card::late("data:3", 21000), "data"}),
    [](const ::testing::TestParamInfo<LateCase>& i) { return std::string(i.param.name); });

// Stopped (ctrl-Z) for 21 s during the download, longer than any wait of a
// data block (363 ticks, 19.9 s), then let go on (fg): the answer that came
// meanwhile waits on the line when the wait has already run out, the
// request goes out again, and the card answers that copy too.
TEST(EndToEnd, StoppedForTwentyOneSecondsAndContinuedStillSucceedsRealTimeout) {
    RunOptions o;
    // Paced at 1920 bytes a second, the run takes about five seconds.
    o.sim_args = {card::ws_units(32), "--baud=19200"};
    auto start = std::chrono::steady_clock::now();
    o.break_when = [start](int pid) {
        if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) return false;
        kill(pid, SIGSTOP);
        sleep(21);
        return true;  // and the harness sends the signal below
    };
    o.break_signal = SIGCONT;
    auto [fw, r] = run_group(firmware_spec(2, 1000, 6000), o);
    EXPECT_EQ(r.status, 0) << joined(r) << r.sim_out;
    EXPECT_EQ(settled(verdict(r)), OK);
    EXPECT_EQ(r.flash, fw->flash_expected);
    int again = 0;
    for (const Json* q : all_requests(r)) again += (*q)["repeat"].b;
    EXPECT_GE(again, 1) << "a request went out again after the stop";
}

// ---- Answers matched to their requests -------------------------------------------------------
// A slow card answers the other copies of a request answered late, after
// the old fixed guard; one such answer taken for the next request's, and a
// frame lost on the line, once made a run that never programmed, checked
// or rebooted the card end "Successful". Each case must now end in a true
// verdict: a success with the card's flash, its CRC check after the last
// programming and its reboot done, or the card's own refusal.

namespace {

// A success is one the card agrees with: groups 1 and 2 leave its flash
// programmed, the program CRC checked after the last programming and the
// card rebooted; group 4 the whole loader (and its trailer) in its RAM,
// started. Anything else fails with the verdict and a non-zero status.
void expect_true_verdict(const Outcome& r, const Firmware& fw, unsigned group, size_t loader_size) {
    if (r.status != 0) {
        EXPECT_EQ(settled(verdict(r)), FAILED) << joined(r);
        return;
    }
    EXPECT_EQ(settled(verdict(r)), OK) << joined(r);
    ASSERT_TRUE(r.report_read) << r.sim_out;
    const Json& sessions = r.report["sessions"];
    const Json& state = sessions[sessions.size() - 1]["state"];
    if (group == 4) {
        EXPECT_EQ(size_t(state["ram_bytes"].as_int()), loader_size + 2);
        EXPECT_EQ(state["phase"].str, "program");
        return;
    }
    EXPECT_EQ(r.flash, fw.flash_expected) << "flash of " << r.flash.size() << " bytes";
    EXPECT_TRUE(state["crc_after_program"].b) << "the program CRC was checked after the last programming";
    EXPECT_EQ(state["phase"].str, "rebooted");
}

// Groups 1, 2 and 4 with a loader of `loader_size` bytes and (but for
// group 4) an operation code of 1000, a work space that holds it.
GroupRun run_small(unsigned group, RunOptions o, size_t loader_size = 1000) {
    o.sim_args.push_back(card::ws_units(32));
    return run_group(firmware_spec(group, loader_size, 1000), o);
}

// What a case's run must end with beside a true verdict: its exit status,
// or either a success or a failure.
constexpr int EITHER_VERDICT = -1;

struct MatchCase {
    const char* name;
    unsigned group;
    std::vector<std::string> sim_args;
    int status;            // the run's exit status, or EITHER_VERDICT
    const char* message;   // the error line's text when status is above 0
    size_t loader = 1000;  // bytes of the loader
};
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class AnswersMatched : public ::testing::TestWithParam<MatchCase> {};

}  // namespace

TEST_P(AnswersMatched, EndInATrueVerdictRealTimeout) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    const MatchCase& c = GetParam();
    RunOptions o;
    o.sim_args = c.sim_args;
    o.cardup_timeout_ms = 420000;
    GroupRun g = run_small(c.group, o, c.loader);
    const Outcome& r = g.r;
    if (c.status != EITHER_VERDICT) {
        EXPECT_EQ(r.status, c.status) << joined(r) << r.sim_out;
    }
    if (c.status > 0) {
        auto v = settled_lines(r);
        ASSERT_GE(v.size(), 4u) << joined(r);
        EXPECT_EQ(v[v.size() - 4], std::string("**Error** ") + c.message) << joined(r);
    }
    expect_true_verdict(r, *g.fw, c.group, c.loader);
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, AnswersMatched,
    ::testing::Values(
        // Every answer 2 s after the card gets to it; the erase answered just
        // after its time-out (1090 ticks, 59.9 s), so the copy's answer comes
        // 2 s behind the one taken; the programming request lost on the line
        // goes out again after its own time-out (239.6 s).
        MatchCase{"SlowCardLateEraseLostProgramming",
                  1,
                  {card::slow(2000), card::late("erase", 60500), card::lose("program:1")},
                  0,
                  ""},
        // The same, the card refusing the programming with 68 and that answer
        // garbled on the line: the copy is answered from the saved 68.
        MatchCase{"SlowCardLateEraseRefusedProgrammingGarbled",
                  1,
                  {card::slow(2000), card::late("erase", 60500), card::status_on("program", 68),
                   card::corrupt_reply("program:1")},
                  68,
                  "Programming Flash ROM Error"},
        // The programming answered after its time-out, then the final CRC
        // request lost: the CRC must still be run, and the reboot.
        MatchCase{"SlowCardLateProgrammingLostCrc",
                  1,
                  {card::slow(2000), card::late("program", 241000), card::lose("crc:2")},
                  0,
                  ""},
        // The final CRC answered late and the reboot refused with 66: the
        // copy's answer to the CRC is no answer to the reboot.
        MatchCase{"SlowCardLateCrcRefusedReboot",
                  1,
                  {card::slow(2000), card::late("crc:2", 61000), card::status_on("reboot", 66)},
                  66,
                  "Bad Address in Downloaded Data"},
        // Group 4 (no CRC check): the first of four loader blocks answered
        // after its time-out (363 ticks, 19.9 s), the second lost on the
        // line; the card must hold the whole loader when it is started.
        MatchCase{"GroupFourLateBlockThenLostBlock",
                  4,
                  {card::slow(2000), card::late("load:1", 20500), card::lose("load:3")},
                  0,
                  "",
                  2000},
        // A request of the status form sent twice, its first copy answered
        // late and the copy's own answer held back on the line for longer
        // than the card's answers have taken so far; the next request's
        // frame lost. The copy's answer is no answer to the lost request:
        // a success the card agrees with, or a failure. 16384 noise bytes at
        // 57600 bit/s hold an answer back 2.8 s; the card's answers took
        // milliseconds until then, so the extra answer wait is its floor
        // (0.88 s).
        // The erase answered after its time-out, the copy's answer held back,
        // the programming request lost: the copy's answer taken for the
        // programming's, the CRC request (the erase's sequence bit) answered
        // as a repeat of the erase.
        MatchCase{
            "EraseCopyHeldBackProgrammingLost",
            1,
            {card::baud(57600), card::late("erase", 60500), card::noise("erase:2", 16384), card::lose("program:1")},
            EITHER_VERDICT,
            ""},
        MatchCase{
            "EraseCopyHeldBackProgrammingLostGroupTwo",
            2,
            {card::baud(57600), card::late("erase", 60500), card::noise("erase:2", 16384), card::lose("program:1")},
            EITHER_VERDICT,
            ""},
        // The final CRC answered after its time-out, the copy's answer held
        // back, the reboot request lost: the card never rebooted.
        MatchCase{"CrcCopyHeldBackRebootLost",
                  1,
                  {card::baud(57600), card::late("crc:2", 61000), card::noise("crc:3", 16384), card::lose("reboot:1")},
                  EITHER_VERDICT,
                  ""}),
    [](const ::testing::TestParamInfo<MatchCase>& i) { return std::string(i.param.name); });

namespace {

struct SlowCase {
    const char* name;
    unsigned group;
    int delay_ms;  // every answer, to every copy, this late
};
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class SlowCards : public ::testing::TestWithParam<SlowCase> {};

}  // namespace

// A card slower than some of the waits answers copies of the requests it
// was sent more than once; they are never taken for the next request's.
TEST_P(SlowCards, AreWaitedForAndSucceedRealTimeout) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    const SlowCase& c = GetParam();
    RunOptions o;
    o.sim_args = {card::delay_ms(c.delay_ms)};
    o.cardup_timeout_ms = 600000;
    GroupRun g = run_small(c.group, o);
    EXPECT_EQ(g.r.status, 0) << joined(g.r) << g.r.sim_out;
    expect_true_verdict(g.r, *g.fw, c.group, 1000);
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, SlowCards,
    ::testing::Values(
        // Inside every wait of group 1 but the trigger's (90 ticks, 4.9 s).
        SlowCase{"GroupOneSixSeconds", 1, 6000},
        // Beyond group 2's trigger wait (9 ticks) and the start, query and
        // reboot waits (181 ticks, 9.9 s).
        SlowCase{"GroupTwoTenAndAHalfSeconds", 2, 10500},
        // Beyond the data block's wait too (363 ticks, 19.9 s).
        SlowCase{"GroupTwoTwentyOneSeconds", 2, 21000}),
    [](const ::testing::TestParamInfo<SlowCase>& i) { return std::string(i.param.name); });

namespace {

struct RerunCase {
    const char* name;
    std::vector<std::string> sim_args;
    const char* break_at;  // the first run is broken 0.3 s after this text
    int rerun_after_ms;
};
void PrintTo(const RerunCase& c, std::ostream* os) { *os << c.name; }

class RerunAfterABreak : public ::testing::TestWithParam<RerunCase> {};

}  // namespace

// The broken run's last answer comes in the new run's first trigger wait,
// after its start-up drain: it is no answer to the trigger.
TEST_P(RerunAfterABreak, TakesNoAnswerOfTheBrokenRun) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    const RerunCase& c = GetParam();
    RunOptions o;
    o.sim_args = c.sim_args;
    o.break_at = c.break_at;
    o.at_break = [] { usleep(300000); };
    o.rerun_after_ms = c.rerun_after_ms;
    GroupRun g = run_small(1, o);
    EXPECT_EQ(g.r.first_status, 255);
    EXPECT_EQ(g.r.status, 0) << joined(g.r) << g.r.sim_out;
    expect_true_verdict(g.r, *g.fw, 1, 1000);
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, RerunAfterABreak,
    ::testing::Values(
        // ctrl-C while the card takes 1.5 s over the loader's CRC check; the
        // new run starts at once.
        RerunCase{"StraightAfterCtrlC", {card::late("crc:1", 1500)}, "Initiating Software Download... ", 0},
        // ctrl-C while the card erases for 8 s; the new run 3 s later, its
        // first trigger answered only behind the erase.
        RerunCase{"ThreeSecondsAfterABreakDuringEraseRealTimeout", {card::late("erase", 8000)},
                  "Erasing Flash ROM... ", 3000}),
    [](const ::testing::TestParamInfo<RerunCase>& i) { return std::string(i.param.name); });

// A run that ends after its last request went out three times unanswered
// (a card busy for longer than the three waits) leaves three answers owed;
// they come in the next run's first trigger wait and none of them is the
// trigger's answer.
TEST(RerunAfterATimedOutRun, TakesNoneOfItsThreeLateAnswersRealTimeout) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    RunOptions o;
    // The start request's three waits (181 ticks each) end at 29.8 s; the
    // answers come 3 s into the next run, inside its first trigger wait.
    o.sim_args = {card::late("exec:1", 33000)};  // the first run's start request only
    o.rerun_after_ms = 0;
    GroupRun g = run_small(1, o);
    EXPECT_EQ(g.r.first_status, 204);
    EXPECT_EQ(g.r.status, 0) << joined(g.r) << g.r.sim_out;
    expect_true_verdict(g.r, *g.fw, 1, 1000);
}

// ctrl-C while a slow card has yet to answer the first trigger, the new run
// at once: the broken run's trigger answer comes in the new run's first
// trigger wait and the card's answer to the new run's own trigger behind
// it, in the first loader block's wait. Neither may end the run.
TEST(RerunAfterABreakDuringTheTrigger, TakesNoTriggerAnswerForALoaderBlock) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    support::TempDir logs;
    const std::string trace = logs.file("trace.txt");
    RunOptions o;
    o.sim_args = {card::slow(1500)};  // inside group 1's trigger wait (4.9 s)
    o.cardup_extra = {"--trace=" + trace};
    // The first trigger is out and its answer 1.5 s away.
    o.break_when = [&](int) {
        std::ifstream t(trace);
        std::string text((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
        return text.find("trigger sequence") != std::string::npos;
    };
    o.rerun_after_ms = 0;
    GroupRun g = run_small(1, o);
    EXPECT_EQ(g.r.first_status, 255);
    EXPECT_EQ(g.r.status, 0) << joined(g.r) << g.r.sim_out;
    expect_true_verdict(g.r, *g.fw, 1, 1000);
}

// ---- Errors --------------------------------------------------------------------------------

namespace {

struct ErrorCase {
    const char* name;
    unsigned group;
    size_t loader_size;
    std::vector<std::string> sim_args;
    const char* last_line;
    const char* message;
    int status;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class Errors : public ::testing::TestWithParam<ErrorCase> {};

}  // namespace

TEST_P(Errors, EndTheRunWithTheErrorLineAndStatus) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    const ErrorCase& c = GetParam();
    expect_error(run_group(firmware_spec(c.group, c.loader_size, 6000), card_side(c.sim_args)).r, c.last_line,
                 c.message, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Errors,
    ::testing::Values(
        ErrorCase{"EraseStatus62", 1, 1000, {card::ws_units(32), card::status_on("erase", 62)},
                  "Erasing Flash ROM... ", "Problem Erasing Flash ROM", 62},
        ErrorCase{"DataBlockStatus65", 2, 1000, {card::ws_units(32), card::status_on("data", 65)},
                  "Downloading Operation Program: 0 %", "Work Space Buffer Overflow", 65},
        ErrorCase{"FinalCrcStatus71", 2, 1000, {card::ws_units(32), card::status_on("crc:2", 71)},
                  "Checking Downloaded Program CRC... ", "Bad CRC on Downloaded Code in ROM", 71},
        ErrorCase{"WrongControlCode", 2, 1000, {card::wrong_ctl("trigger")},
                  "Establishing Communication... ", "Unknown Information Received from NAC", 234},
        ErrorCase{"CardIdOutsideTheList", 2, 1000, {card::card_id(9)},
                  "Establishing Communication... ", "Wrong Card Type for Software Download", 233},
        // 3072 bytes of RAM: a loader of 3070 data bytes and its trailer fit
        // (see below), one byte more does not.
        ErrorCase{"LoaderLargerThanRam", 2, 3071, {card::ram_units(24)},
                  "Establishing Communication... ", "Insufficient Work Space to Download Program", 232},
        ErrorCase{"WorkSpaceOfFourUnits", 2, 1000, {card::ws_units(4)},
                  "Initiating Software Download... ", "Insufficient Work Space to Download Program", 232}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

TEST(EndToEnd, LoaderThatFillsTheRamExactlyIsTaken) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    RunOptions o;
    o.sim_args = {card::ram_units(24), card::ws_units(32)};
    Outcome r = run_group(firmware_spec(2, 3070, 1000), o).r;
    EXPECT_EQ(r.status, 0) << joined(r);
}

TEST(EndToEnd, IgnoreCardIdWarnsAndDownloadsAll) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    RunOptions o;
    o.sim_args = {card::card_id(9), card::ws_units(32)};
    o.cardup_extra = {"-ignoreCardID"};
    auto [fw, r] = run_group(firmware_spec(1, 1000, 6000), o);
    EXPECT_EQ(r.status, 0) << joined(r);
    auto v = settled_lines(r);
    const std::string warning = "**Warning** You may be attempting to download software to the wrong card.";
    // Once for the loader, once for the operation code.
    EXPECT_EQ(std::count(v.begin(), v.end(), warning), 2) << joined(r);
    auto at = std::find(v.begin(), v.end(), "Establishing Communication... ");
    ASSERT_NE(at, v.end());
    EXPECT_EQ(*(at + 1), warning);
    EXPECT_EQ(r.flash, fw->flash_expected);
}

TEST(EndToEnd, CardThatNeverAnswersTheRebootRealTimeout) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    RunOptions o;
    o.sim_args = {card::ws_units(32), card::drop_reply("reboot")};
    auto [fw, r] = run_group(firmware_spec(2, 1000, 1000), o);
    expect_error(r, "Checking Downloaded Program CRC... ",
                 "No Response from NAC within the Time-out Period", 204);
    // Three attempts, all with the same sequence bit; the flash is programmed.
    auto list = all_requests(r);
    ASSERT_GE(list.size(), 3u);
    for (size_t i = list.size() - 3; i < list.size(); ++i) {
        EXPECT_EQ((*list[i])["kind"].str, "reboot");
        EXPECT_EQ((*list[i])["seq"].as_int(), (*list.back())["seq"].as_int());
        EXPECT_EQ((*list[i])["repeat"].b, i != list.size() - 3);
    }
    EXPECT_EQ(r.flash, fw->flash_expected);
}

// ---- The break key -----------------------------------------------------------------------------

TEST(EndToEnd, BreakWhileTheOperationCodeDownloads) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    RunOptions o;
    o.sim_args = {card::ws_units(32), card::delay_ms(100)};
    o.break_at = "Downloading Operation Program: ";
    o.check_port_restored = true;
    Outcome r = run_group(firmware_spec(1, 1000, 20000), o).r;
    EXPECT_EQ(r.status, 255) << joined(r);
    const std::string tail = "*** Program Aborted ***\n\nSoftware Download Unsuccessful!\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << joined(r);
    EXPECT_EQ(r.out.find("**Error**"), std::string::npos) << joined(r);
    EXPECT_TRUE(r.port_set_during);
    EXPECT_TRUE(r.port_restored);
}

// A console that goes away (a log reader or terminal closed mid-run) must
// not kill the run half way through the flash, with the port left raw.
TEST(EndToEnd, ConsoleThatGoesAwayDoesNotStopTheDownload) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    RunOptions o;
    // --persist: a card that ends after the reboot closes the master side,
    // and the line's settings could then no longer be read back.
    o.sim_args = {card::ws_units(32), "--persist"};
    o.console_gone = true;
    o.check_port_restored = true;
    auto [fw, r] = run_group(firmware_spec(1, 1000, 20000), o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.flash, fw->flash_expected) << "flash of " << r.flash.size() << " bytes";
    EXPECT_TRUE(r.port_restored);
}

// ---- The line ------------------------------------------------------------------------------------

// The card's side of the line goes away in the middle of the download (the
// pty hangs up, as when an adapter is pulled out): one warning naming the
// device and the reason, then the error and the verdict, at once.
TEST(EndToEnd, LineThatGoesAwayWarnsThenFailsAtOnce) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    RunOptions o;
    o.sim_args = {card::ws_units(32), card::delay_ms(100)};
    o.card_gone_at = "Downloading Operation Program: ";
    Outcome r = run_group(firmware_spec(1, 1000, 20000), o).r;
    EXPECT_EQ(r.status, 200) << joined(r);
    auto v = settled_lines(r);
    ASSERT_GE(v.size(), 6u) << joined(r);
    const std::string& warning = v[v.size() - 5];
    EXPECT_EQ(warning.rfind("**Warning** Lost /dev/pts/", 0), 0u) << joined(r);
    const std::string reason = ": Input/output error";
    EXPECT_EQ(warning.substr(warning.size() - std::min(warning.size(), reason.size())), reason) << joined(r);
    EXPECT_EQ(v[v.size() - 4], "**Error** Invalid COM Port Handler") << joined(r);
    EXPECT_EQ(v[v.size() - 3], "");
    EXPECT_EQ(v[v.size() - 2], FAILED);
    EXPECT_EQ(r.out.find("**Warning** Lost"), r.out.rfind("**Warning** Lost")) << "said once";
    EXPECT_GE(r.ms_after_card_gone, 0);
    EXPECT_LT(r.ms_after_card_gone, 3000) << "a run that waited on a line that is gone";
}

namespace {

// A download with `o` succeeds with the same screen and flash as without.
void expect_as_plain(const RunOptions& o) {
    auto [fw, plain] = run_group(firmware_spec(1, 1000, 20000), {});
    Outcome r = run_download(*fw, o);
    EXPECT_EQ(r.status, 0) << joined(r);
    EXPECT_EQ(r.flash, fw->flash_expected);
    EXPECT_EQ(settled_lines(r), settled_lines(plain));
}

}  // namespace

// --no-flow changes nothing on a line without modem lines: the same
// screen, the same flash.
TEST(EndToEnd, NoFlowDownloadsAsWithout) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    RunOptions o;
    o.cardup_extra = {"--no-flow"};
    expect_as_plain(o);
}

// A port named through a symbolic link (a /dev/serial/by-id name): the
// same screen and flash as through the device's own name.
TEST(EndToEnd, PortNamedThroughALinkDownloadsAsDirect) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    RunOptions o;
    o.port_by_link = true;
    expect_as_plain(o);
}
