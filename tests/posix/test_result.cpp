// The result record of --result=FILE: the JSON writer, and the records of
// real runs (the cardup binary against cardsim) for each way a run ends,
// each line checked by a strict JSON reader (Python's, reading the file as
// UTF-8) and its fields by the tests' own reader.
#include <gtest/gtest.h>

#include "report/report.h"
#include "ui/pcui.h"

#include "support/support.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Every line of `path` parses as one JSON value under Python's strict
// reader (the file read as UTF-8, no blank line, no text after a value).
// Returns the count of lines, or -1 when one fails (or python3 is missing).
int strict_json_lines(const std::string& path) {
    static const char* const check =
        "import json, sys\n"
        "n = 0\n"
        "with open(sys.argv[1], encoding='utf-8', errors='strict', newline='') as f:\n"
        "    text = f.read()\n"
        "assert text.endswith('\\n'), 'no line break at the end'\n"
        "for line in text[:-1].split('\\n'):\n"
        "    json.loads(line)\n"
        "    n += 1\n"
        "print(n)\n";
    support::Output o = support::run_program({"/usr/bin/env", "python3", "-c", check, path});
    if (o.status != 0) return -1;
    return std::stoi(o.out);
}

}  // namespace

TEST(ResultJson, MembersNestAndEveryByteStringGivesValidJson) {
    support::TempDir dir;
    const std::string path = dir.file("lines.json");
    std::string all;
    // Every single byte and a spread of pseudo-random byte strings.
    unsigned seed = 12345;
    for (int i = 0; i < 600; i++) {
        std::string s;
        if (i < 256) s = std::string(1, char(i));
        else for (int k = 0; k < 1 + i % 23; k++) s += char((seed = seed * 1103515245u + 12345u) >> 16);
        char buf[1024];
        json_out j;
        json_init(&j, buf, sizeof buf);
        json_open(&j, nullptr, '{');
        json_bytes(&j, "s", s.data(), s.size());
        json_open(&j, "a", '[');
        json_number(&j, nullptr, -5);
        json_open(&j, nullptr, '{');
        json_null(&j, "n");
        json_seconds(&j, "t", 12034);
        json_close(&j, '}');
        json_close(&j, ']');
        json_text(&j, "none", nullptr);
        json_close(&j, '}');
        ASSERT_FALSE(j.overflow);
        all += std::string(buf, j.n) + "\n";
    }
    std::ofstream(path, std::ios::binary) << all;
    EXPECT_EQ(strict_json_lines(path), 600);
    EXPECT_NE(all.find("\"a\":[-5,{\"n\":null,\"t\":12.034}],\"none\":null}"), std::string::npos);
}


#include "cardfw/cardfw.h"
#include "test_e2e.h"
#include "ui/pcui.h"

#include <filesystem>
#include <unistd.h>

using namespace e2e;

namespace {

struct Recorded {
    Outcome run;
    Json record;
    int lines = 0;
};

// One download with --result into a fresh file: the run and its record.
Recorded recorded_run(const Firmware& fw, RunOptions o) {
    Recorded r;
    const std::string file = fw.dir.file("result.json");
    std::filesystem::remove(file);
    o.cardup_extra.push_back("--result=" + file);
    r.run = run_download(fw, o);
    r.lines = strict_json_lines(file);
    const std::string text = slurp(file);
    if (r.lines == 1) r.record = parse_json(text.substr(0, text.size() - 1));
    return r;
}

std::unique_ptr<Firmware> block_firmware() {
    cardfw::SetSpec spec = firmware_spec(2, 1000, 3000);
    spec.loader_cards = {4, 9};
    spec.opcode_cards = {4, 9};
    return make_firmware(spec);
}

// recorded_run on block_firmware with these cardsim and cardup options.
Recorded recorded_block_run(const std::vector<std::string>& sim_args, const std::vector<std::string>& extra) {
    auto fw = block_firmware();
    RunOptions o;
    o.sim_args = sim_args;
    o.cardup_extra = extra;
    return recorded_run(*fw, o);
}

const char* const KEYS[] = {"program", "version", "start", "end", "duration_s", "host", "port", "device", "rate",
                            "card_id", "ram_bytes", "loader_version", "hardware_revision", "files", "code",
                            "message", "exit_status", "class", "retries", "timeouts", "discarded",
                            "bytes_sent", "bytes_received", "bytes_skipped", "tags", "phase", "percent",
                            "flash_erased", "forced", "trace"};

// The SHA-256 of `path` as sha256sum prints it.
std::string sha256sum(const std::string& path) {
    support::Output o = support::run_program({"/usr/bin/env", "sha256sum", path});
    return o.out.substr(0, 64);
}

// The trailer of a firmware file as the record gives it: its last two
// bytes, low byte first.
long long trailer_of(const std::string& path) {
    const std::string b = slurp(path);
    return (unsigned char)b[b.size() - 2] | (unsigned char)b[b.size() - 1] << 8;
}

void expect_all_keys(const Json& rec) {
    for (const char* k : KEYS) EXPECT_TRUE(rec.has(k)) << k;
    EXPECT_EQ(rec.obj.size(), sizeof KEYS / sizeof KEYS[0]);
    EXPECT_EQ(rec["program"].str, "cardup");
    // 2026-12-22T06:18:58.123Z
    for (const char* k : {"start", "end"}) {
        const std::string t = rec[k].str;
        ASSERT_EQ(t.size(), 24u) << t;
        EXPECT_EQ(t[4], '-');
        EXPECT_EQ(t[10], 'T');
        EXPECT_EQ(t[19], '.');
        EXPECT_EQ(t[23], 'Z');
    }
    EXPECT_LE(rec["start"].str, rec["end"].str);
    EXPECT_GE(rec["duration_s"].num, 0.0);
    char host[256] = "";
    gethostname(host, sizeof host);
    EXPECT_EQ(rec["host"].str, host);
}

}  // namespace

TEST(ResultRecord, SuccessHoldsTheCardTheFilesAndTheCounts) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    auto fw = block_firmware();
    RunOptions o;
    o.sim_args = {"--work-space=32", "--ram=2048", "--loader-version=3.4.5", "--hw-rev=258", "--card-id=9"};
    Recorded r = recorded_run(*fw, o);
    ASSERT_EQ(r.run.status, 0) << joined(r.run);
    ASSERT_EQ(r.lines, 1);
    const Json& rec = r.record;
    expect_all_keys(rec);
    EXPECT_EQ(rec["class"].str, "success");
    EXPECT_EQ(rec["code"].as_int(), 0);
    EXPECT_EQ(rec["message"].kind, Json::Null);
    EXPECT_EQ(rec["exit_status"].as_int(), 0);
    EXPECT_EQ(rec["port"].as_int(), 1);
    EXPECT_EQ(rec["rate"].as_int(), 57600);
    EXPECT_EQ(rec["device"].str.rfind("/dev/pts/", 0), 0u) << rec["device"].str;
    EXPECT_EQ(rec["card_id"].as_int(), 9);
    EXPECT_EQ(rec["ram_bytes"].as_int(), 2048 * 128);
    EXPECT_EQ(rec["loader_version"].str, "3.4.5");
    EXPECT_EQ(rec["hardware_revision"].as_int(), 258);
    ASSERT_EQ(rec["files"].size(), 2u);
    const char* const names[] = {"ld010100.SDL", "op010200.NAC"};
    const char* const types[] = {"SDL", "NAC"};
    const char* const versions[] = {"1.1.0", "1.2.0"};
    for (size_t i = 0; i < 2; i++) {
        const Json& f = rec["files"][i];
        const std::string path = fw->dir.file(names[i]);
        EXPECT_EQ(f["type"].str, types[i]);
        EXPECT_EQ(f["path"].str, path);
        EXPECT_EQ(f["size"].as_int(), (long long)std::filesystem::file_size(path));
        EXPECT_EQ(f["byte_cnt"].as_int() + 34, f["size"].as_int());
        EXPECT_EQ(f["version"].str, versions[i]);
        EXPECT_EQ(f["group"].as_int(), 2);
        EXPECT_EQ(f["header_version"].as_int(), 1);
        EXPECT_EQ(f["file_type"].as_int(), 1);
        ASSERT_EQ(f["card_list"].size(), 2u);
        EXPECT_EQ(f["card_list"][0].as_int(), 4);
        EXPECT_EQ(f["card_list"][1].as_int(), 9);
    }
    EXPECT_EQ(rec["files"][0]["sw_type"].as_int(), 2);
    EXPECT_EQ(rec["files"][1]["sw_type"].as_int(), 0);
    for (size_t i = 0; i < 2; i++) {
        const std::string path = fw->dir.file(names[i]);
        EXPECT_EQ(rec["files"][i]["sha256"].str, sha256sum(path)) << names[i];
        EXPECT_EQ(rec["files"][i]["crc"].as_int(), trailer_of(path)) << names[i];
    }
    EXPECT_EQ(rec["files"][0]["prefix"].str, "ld");
    EXPECT_EQ(rec["tags"].kind, Json::Object);
    EXPECT_EQ(rec["tags"].size(), 0u);
    EXPECT_EQ(rec["phase"].str, "reboot");
    EXPECT_EQ(rec["percent"].as_int(), 100);
    EXPECT_TRUE(rec["flash_erased"].b);
    EXPECT_EQ(rec["forced"].kind, Json::Bool);
    EXPECT_FALSE(rec["forced"].b) << "card 9 is in the list";
    EXPECT_EQ(rec["trace"].kind, Json::Null);
    EXPECT_EQ(rec["retries"].as_int(), 0);
    EXPECT_EQ(rec["timeouts"].as_int(), 0);
    EXPECT_EQ(rec["discarded"].as_int(), 0);
    // Both files go out whole: at least their data and trailers.
    EXPECT_GT(rec["bytes_sent"].as_int(), 1002 + 3002);
    EXPECT_GT(rec["bytes_received"].as_int(), 0);
    EXPECT_EQ(r.run.err, "") << "a clean run says nothing on standard error";
}

TEST(ResultRecord, EachWayOutHasItsClassCodeAndStatus) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    struct Case {
        const char* what;
        std::vector<std::string> sim_args;
        bool remove_opcode;
        std::string break_at;
        const char* cls;
        int code, status;
        const char* message;
        bool card_answered;
        const char* phase;
        int percent;  // -1: null
        bool flash_erased;
    };
    // 3002 bytes of operation code in 512-byte messages fit the work space
    // of 32 units: the erase comes once all are in; the first message is 17 %.
    const Case cases[] = {
        {"card status", {"--work-space=32", "--status=erase,62"}, false, "", "card", 62, 62,
         "Problem Erasing Flash ROM", true, "erase", 100, true},
        {"status at the start", {"--work-space=32", "--status=data:2,66"}, false, "", "card", 66, 66,
         "Bad Address in Downloaded Data", true, "program", 17, false},
        {"status at the check", {"--work-space=32", "--status=crc:2,71"}, false, "", "card", 71, 71,
         "Bad CRC on Downloaded Code in ROM", true, "crc", 100, true},
        {"file missing", {}, true, "", "file", -1, 255, "No Such File or Directory", false, "files", -1, false},
        {"break", {"--work-space=32", "--delay=100"}, false, "Downloading Operation Program: ", "break", -1, 255,
         "Program Aborted", true, "program", 0, false},
    };
    for (const Case& c : cases) {
        auto fw = block_firmware();
        if (c.remove_opcode) std::filesystem::remove(fw->dir.file("op010200.NAC"));
        RunOptions o;
        o.sim_args = c.sim_args;
        o.break_at = c.break_at;
        Recorded r = recorded_run(*fw, o);
        EXPECT_EQ(r.run.status, c.status) << c.what << joined(r.run);
        ASSERT_EQ(r.lines, 1) << c.what;
        const Json& rec = r.record;
        expect_all_keys(rec);
        EXPECT_EQ(rec["class"].str, c.cls) << c.what;
        EXPECT_EQ(rec["code"].as_int(), c.code) << c.what;
        EXPECT_EQ(rec["exit_status"].as_int(), c.status) << c.what;
        EXPECT_EQ(rec["message"].str, c.message) << c.what;
        EXPECT_EQ(rec["card_id"].kind == Json::Number, c.card_answered) << c.what;
        EXPECT_EQ(rec["phase"].str, c.phase) << c.what;
        if (c.percent < 0) {
            EXPECT_EQ(rec["percent"].kind, Json::Null) << c.what;
        } else {
            EXPECT_EQ(rec["percent"].as_int(), c.percent) << c.what;
        }
        EXPECT_EQ(rec["flash_erased"].b, c.flash_erased) << c.what;
        EXPECT_EQ(rec["flash_erased"].kind, Json::Bool) << c.what;
        EXPECT_EQ(rec["rate"].as_int(), 57600) << c.what;
        if (c.remove_opcode) {
            // The missing file is named, with nothing known of it.
            ASSERT_EQ(rec["files"].size(), 2u);
            const Json& f = rec["files"][1];
            EXPECT_EQ(f["path"].str, fw->dir.file("op010200.NAC"));
            EXPECT_EQ(f["size"].kind, Json::Null);
            EXPECT_EQ(f["version"].kind, Json::Null);
            EXPECT_EQ(f["card_list"].kind, Json::Null);
            EXPECT_EQ(f["sha256"].kind, Json::Null);
            EXPECT_EQ(f["crc"].kind, Json::Null);
            EXPECT_EQ(rec["bytes_sent"].as_int(), 0) << "nothing goes out before the files are checked";
        }
    }
}

TEST(ResultRecord, ACommandLineErrorGivesARecordWithoutSettings) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    support::TempDir dir;
    const std::string file = dir.file("result.json");
    struct Case { std::vector<std::string> args; int code, status; const char* message; };
    const Case cases[] = {
        // -r missing: the missing-option code 0x143.
        {{"-p1", "-vSD1.1.0", "-nSDab", "-d/tmp", "--result=" + file}, 0x143, 0x43,
         "Missing Required Argument"},
        {{"-p1", "-r57600", "-vSD1.1.0", "-nSDt1", "--result=" + file}, 2, 2, "Invalid Baud Rate"},
        {{"-p1", "-r57600", "--result=" + file}, 0x8001, 1, "Insufficient Number of Arguments"},
    };
    std::vector<Json> recs;
    for (const Case& c : cases) {
        std::vector<std::string> argv = {CARDUP_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        support::Output o = support::run_program(argv, "", dir.file("stderr.txt"));
        EXPECT_EQ(o.status, c.status) << o.out;
    }
    ASSERT_EQ(strict_json_lines(file), 3);
    std::istringstream lines(slurp(file));
    std::string line;
    for (const Case& c : cases) {
        ASSERT_TRUE(std::getline(lines, line));
        const Json rec = parse_json(line);
        expect_all_keys(rec);
        EXPECT_EQ(rec["class"].str, "command_line");
        EXPECT_EQ(rec["code"].as_int(), c.code);
        EXPECT_EQ(rec["exit_status"].as_int(), c.status);
        EXPECT_NE(rec["message"].str.find(c.message), std::string::npos) << rec["message"].str;
        for (const char* k : {"port", "device", "rate", "card_id", "ram_bytes", "loader_version",
                              "hardware_revision"})
            EXPECT_EQ(rec[k].kind, Json::Null) << k;
        EXPECT_EQ(rec["files"].size(), 0u);
        EXPECT_EQ(rec["bytes_sent"].as_int(), 0);
        EXPECT_EQ(rec["phase"].str, "args");
        EXPECT_EQ(rec["percent"].kind, Json::Null);
        EXPECT_FALSE(rec["flash_erased"].b);
        EXPECT_FALSE(rec["forced"].b);
        EXPECT_EQ(rec["trace"].kind, Json::Null);
        EXPECT_EQ(rec["tags"].size(), 0u);
    }
}

namespace {

struct Counts {
    long long retries, timeouts, discarded, skipped;
};

// A successful run against a card with `fault`, and the counts of its record.
Recorded expect_counts(const std::string& fault, const Counts& want) {
    auto fw = block_firmware();
    RunOptions o;
    o.sim_args = {"--work-space=32", fault};
    Recorded r = recorded_run(*fw, o);
    EXPECT_EQ(r.run.status, 0) << joined(r.run);
    EXPECT_EQ(r.lines, 1);
    EXPECT_EQ(r.record["retries"].as_int(), want.retries) << fault;
    EXPECT_EQ(r.record["timeouts"].as_int(), want.timeouts) << fault;
    EXPECT_EQ(r.record["discarded"].as_int(), want.discarded) << fault;
    EXPECT_EQ(r.record["bytes_skipped"].as_int(), want.skipped) << fault;
    EXPECT_GT(r.record["bytes_received"].as_int(), want.skipped) << fault;
    return r;
}

}  // namespace

// Counting does not need a trace: a card that ignores the first three
// triggers costs two retries and three time-outs of the trigger.
TEST(ResultRecord, RetriesAndTimeOutsAreCountedWithoutATrace) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    expect_counts("--ignore-triggers=3", {2, 3, 0, 0});
}

// 3002 bytes of operation code: six data messages, 40 bytes before each answer.
TEST(ResultRecord, NoiseOnTheLineIsCountedAsSkippedBytes) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    expect_counts("--noise=data,40", {0, 0, 0, 6 * 40});
}

// A damaged answer is dropped, the request goes out again after the
// time-out, and the run ends well with one line on standard error.
TEST(ResultRecord, ADamagedAnswerCountsAndIsNamedAtTheEndRealTimeout) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    Recorded r = expect_counts("--corrupt=ws:1", {1, 1, 1, 0});
    EXPECT_EQ(r.run.err, "cardup: the download needed 1 retry (1 time-out, 1 frame discarded): "
                         "check the cable and the rate\n");
}

// No card without its record: a --result file that cannot be opened for
// appending (a missing directory, a directory, a firmware file of this run
// or of another version, under any spelling or case) is refused at the
// start with one line on standard error and status 100, before the port is
// opened: the card never sees a trigger and its flash stays as it was.
TEST(ResultRecord, AResultFileThatCannotBeOpenedIsRefusedBeforeThePort) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    auto fw = block_firmware();
    const std::string loader = fw->dir.file("ld010100.SDL");
    const std::string opcode = fw->dir.file("op010200.NAC");
    const std::string loader_bytes = slurp(loader), opcode_bytes = slurp(opcode);
    ASSERT_FALSE(loader_bytes.empty());
    const std::string firmware_name = ": it has the name of a firmware file (.SDL, .NAC, .NIC)";
    const struct {
        std::string file;
        std::string why;
    } cases[] = {
        {"/nonexistent-dir/result.json", ": No such file or directory"},
        {fw->dir.path, ": it is neither a regular file nor a FIFO"},
        {loader, ": it is a firmware file of this run"},
        {fw->dir.file("./op010200.NAC"), ": it is a firmware file of this run"},
        {fw->dir.file("qm010100.nac"), firmware_name},
    };
    for (const auto& c : cases) {
        RunOptions o;
        o.sim_args = {"--work-space=32"};
        o.cardup_extra = {"--result=" + c.file};
        Outcome r = run_download(*fw, o);
        EXPECT_EQ(r.status, 100) << c.file << "\n" << joined(r);
        EXPECT_EQ(r.err, "cardup: cannot write the result to " + c.file + c.why + "\n");
        EXPECT_EQ(r.out.find("Software Download Successful"), std::string::npos) << joined(r);
        EXPECT_EQ(r.out.find("Software Download Unsuccessful"), std::string::npos) << joined(r);
        ASSERT_TRUE(r.report_read) << c.file;
        const Json& sessions = r.report["sessions"];
        for (size_t i = 0; i < sessions.size(); i++)
            EXPECT_EQ(sessions[i]["triggers"].size(), 0u) << c.file << ": the card was woken";
        EXPECT_TRUE(r.flash != fw->flash_expected) << c.file << ": the card was programmed";
        EXPECT_TRUE(slurp(loader) == loader_bytes) << c.file << ": the loader was changed";
        EXPECT_TRUE(slurp(opcode) == opcode_bytes) << c.file << ": the operation code was changed";
        struct stat st;
        EXPECT_NE(stat(fw->dir.file("qm010100.nac").c_str(), &st), 0) << "a firmware name was made";
    }
}

// A --trace that is the --result file is refused, whatever the spelling and
// when the result file is new: the trace would empty the records of earlier
// runs. The run goes on without a trace and programs the card.
TEST(ResultRecord, ATraceNamingTheResultIsRefused) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    auto fw = block_firmware();
    const std::string results = fw->dir.file("results.jsonl");
    const std::string fresh = fw->dir.file("x.json");
    const std::string earlier = "{\"earlier\":1}\n";
    const struct {
        std::vector<std::string> extra;
        std::string trace;
        std::string file;
        bool existing;
    } cases[] = {
        {{"--result=" + results, "--trace=" + results}, results, results, true},
        {{"--trace=" + fw->dir.file("./x.json"), "--result=" + fresh}, fw->dir.file("./x.json"), fresh, false},
    };
    for (auto& c : cases) {
        unlink(c.file.c_str());
        if (c.existing) std::ofstream(c.file, std::ios::binary | std::ios::trunc) << earlier;
        RunOptions o;
        o.sim_args = {"--work-space=32"};
        o.cardup_extra = c.extra;
        Outcome r = run_download(*fw, o);
        EXPECT_EQ(r.status, 0) << c.trace << "\n" << joined(r);
        EXPECT_EQ(r.flash, fw->flash_expected) << c.trace;
        EXPECT_EQ(r.err, "") << c.trace;
        EXPECT_NE(r.out.find("\n**Warning** Cannot open " + c.trace + ": it is the result file of this run"),
                  std::string::npos) << joined(r);
        if (c.existing) {
            EXPECT_EQ(slurp(c.file).substr(0, earlier.size()), earlier) << "earlier records lost";
        }
        EXPECT_EQ(strict_json_lines(c.file), c.existing ? 2 : 1) << c.trace << "\n" << slurp(c.file).substr(0, 300);
    }
}

// A result file on a full disk (here a file size limit, which stops a write
// at the same place): the part of a record that went in is taken back, so
// the file keeps the earlier runs' whole lines and the next record does not
// start inside a broken one; a file already at the limit fails the write
// instead of ending the run by the limit's signal. Each says so on standard
// error, and the good download exits 100: no card without its record.
TEST(ResultRecord, ARecordCutShortByAFullDiskIsTakenBack) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    auto fw = block_firmware();
    const std::string file = fw->dir.file("results.jsonl");
    const std::string earlier = "{\"earlier\":\"" + std::string(300, 'x') + "\"}\n";
    const struct {
        size_t room;  // bytes the limit leaves for the record
        const char* why;
    } cases[] = {{100, "the write fell short (disk full?)"}, {0, "File too large"}};
    for (auto& c : cases) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << earlier;
        RunOptions o;
        o.sim_args = {"--work-space=32"};
        o.cardup_extra = {"--result=" + file};
        o.launcher = file_size_limit(earlier.size() + c.room);
        Outcome r = run_download(*fw, o);
        EXPECT_EQ(r.status, 100) << c.why << "\n" << joined(r);
        EXPECT_NE(r.out.find("\nSoftware Download Successful!\n"), std::string::npos) << joined(r);
        EXPECT_EQ(r.flash, fw->flash_expected) << c.why;
        EXPECT_EQ(r.err, "cardup: cannot write the result to " + file + ": " + c.why + "\n");
        EXPECT_EQ(slurp(file), earlier) << c.why;
    }
}

// Eight cards at once, each with its own port and trace, all appending to
// one result file: eight whole records, one per port.
TEST(ResultRecord, EightConcurrentRunsGiveEightValidLines) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    constexpr int N = 8;
    auto fw = block_firmware();
    support::TempDir out;
    const std::string file = out.file("result.json");
    // Built in place: a copy's destructor would end the process.
    struct Card {
        support::TempDir dir;
        support::Child sim;
        std::string port;
        Card() : sim(support::start_program({CARDSIM_BIN, "--work-space=32", "--flash-out=" + dir.file("f.bin")})) {
            port = sim.read_line();
        }
    };
    std::vector<std::unique_ptr<Card>> cards;
    for (int i = 0; i < N; i++) {
        cards.push_back(std::make_unique<Card>());
        ASSERT_FALSE(cards.back()->port.empty());
    }
    std::vector<std::unique_ptr<support::Child>> runs;
    for (int i = 0; i < N; i++) {
        std::vector<std::string> argv = {CARDUP_BIN, "-p" + cards[i]->port, "-r57600", "-d" + fw->dir.path,
                                         "--trace=" + out.file("card" + std::to_string(i) + ".trace"),
                                         "--result=" + file};
        argv.insert(argv.end(), fw->options.begin(), fw->options.end());
        runs.emplace_back(new support::Child(support::start_program(argv)));
    }
    for (auto& r : runs) EXPECT_EQ(r->finish(60000), 0) << r->out;
    ASSERT_EQ(strict_json_lines(file), N);
    std::istringstream lines(slurp(file));
    std::string line;
    std::vector<std::string> ports;
    while (std::getline(lines, line)) {
        const Json rec = parse_json(line);
        EXPECT_EQ(rec["class"].str, "success");
        ports.push_back(rec["device"].str);
    }
    std::sort(ports.begin(), ports.end());
    std::vector<std::string> want;
    for (auto& c : cards) want.push_back(c->port);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ports, want) << "one record per port";
    for (int i = 0; i < N; i++)
        EXPECT_GT(std::filesystem::file_size(out.file("card" + std::to_string(i) + ".trace")), 0u);
}

namespace {

// The indented code blocks of the README section `heading`, in order.
std::vector<std::string> readme_blocks(const std::string& heading) {
    std::istringstream in(slurp(std::string(CARDUP_SOURCE_DIR) + "/README.md"));
    std::vector<std::string> blocks;
    std::string line, block;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            if (inside) break;
            inside = line == "## " + heading;
            continue;
        }
        if (!inside) continue;
        if (line.rfind("    ", 0) == 0) {
            block += line.substr(4) + "\n";
        } else if (!block.empty()) {
            blocks.push_back(block);
            block.clear();
        }
    }
    if (!block.empty()) blocks.push_back(block);
    return blocks;
}

void replace(std::string& s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    ASSERT_NE(at, std::string::npos) << from << " is not in:\n" << s;
    s.replace(at, from.size(), to);
}

}  // namespace

// The README's recipe for a station, as it stands, over eight simulated
// cards: the ports listed instead of /dev/serial/by-id, the firmware in a
// scratch directory instead of /srv/fw; then its ways of reading the file.
// Two batches on the same ports: the second keeps the first's logs and
// traces (they are named by port and time).
TEST(ResultRecord, TheReadmeRecipeRunsManyCardsIntoOneResultFile) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    constexpr int N = 8;
    const std::vector<std::string> blocks = readme_blocks("Many cards at once");
    ASSERT_EQ(blocks.size(), 3u) << "the recipe, the Python reader, the jq reader";
    support::TempDir work;
    const std::string fw = work.file("fw");
    std::filesystem::create_directory(fw);
    // The recipe's firmware options: -vSD1.1.0 -nSDt1 -vNA1.2.0 -nNAst.
    cardfw::SetSpec set;
    set.group = 2;
    set.loader = {cardfw::Fill::Random, 1500, 1};
    set.opcode_form = FILE_TYP_IMAGE;
    set.opcode = {cardfw::Fill::Random, 4000, 2};
    cardfw::write_set(fw, set);

    struct Card {
        support::Child sim;
        std::string port;
        Card() : sim(support::start_program({CARDSIM_BIN, "--work-space=32", "--persist"})) {
            port = sim.read_line();
        }
    };
    std::vector<std::unique_ptr<Card>> cards;
    std::string ports;
    for (int i = 0; i < N; i++) {
        cards.push_back(std::make_unique<Card>());
        ASSERT_FALSE(cards.back()->port.empty());
        ports += " " + cards.back()->port;
    }
    std::string recipe = blocks[0];
    replace(recipe, "ls /dev/serial/by-id/*", "printf '%s\\n'" + ports);
    replace(recipe, "-d/srv/fw", "-d" + fw);
    const std::string path = "PATH=" + std::filesystem::path(CARDUP_BIN).parent_path().string() + ":/usr/bin:/bin";
    for (int batch = 0; batch < 2; batch++) {
        support::Output run = support::run_program({"/usr/bin/env", path, "sh", "-c", recipe}, work.path);
        EXPECT_EQ(run.status, 0) << run.out;
        for (auto& c : cards) EXPECT_NE(run.out.find(c->port + ": exit status 0 ("), std::string::npos) << run.out;
    }
    // Per port: two logs and two traces, "<port>.<time>.log" and ".trace".
    for (auto& c : cards) {
        const std::string name = std::filesystem::path(c->port).filename().string();
        int logs = 0, traces = 0;
        for (auto& e : std::filesystem::directory_iterator(work.file("logs"))) {
            const std::string f = e.path().filename().string();
            if (f.rfind(name + ".", 0) != 0) continue;
            if (e.path().extension() == ".log") {
                logs++;
                EXPECT_NE(slurp(e.path().string()).find("Software Download Successful!"), std::string::npos) << f;
            } else if (e.path().extension() == ".trace") {
                traces++;
                EXPECT_GT(e.file_size(), 0u) << f;
            }
        }
        EXPECT_EQ(logs, 2) << name;
        EXPECT_EQ(traces, 2) << name;
    }
    ASSERT_EQ(strict_json_lines(work.file("logs/results.jsonl")), 2 * N);
    std::istringstream records(slurp(work.file("logs/results.jsonl")));
    for (std::string line; std::getline(records, line);) {
        const Json rec = parse_json(line);
        EXPECT_EQ(rec["tags"]["port"].str, std::filesystem::path(rec["device"].str).filename().string());
        EXPECT_EQ(rec["tags"]["batch"].str.size(), 16u) << line;  // 20270102T134500Z
    }

    support::Output py = support::run_program({"/usr/bin/env", path, "sh", "-c", blocks[1]}, work.path);
    EXPECT_EQ(py.status, 0) << py.out;
    size_t lines = 0;
    for (size_t at = 0; (at = py.out.find(" success reboot 100 0 \n", at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(lines, size_t(2 * N)) << py.out;

    if (std::filesystem::exists("/usr/bin/jq")) {
        support::Output jq = support::run_program({"/usr/bin/env", path, "sh", "-c", blocks[2]}, work.path);
        EXPECT_EQ(jq.status, 0);
        EXPECT_EQ(jq.out, "") << "no failures to list";
    }
}

// ---- The production line's members: tags, where the run stopped -------------------------

// The tags in the order given, a value in UTF-8 as it stands, on a run
// whose trace is named in full.
TEST(ResultRecord, TagsAndTheTraceGoIntoTheRecord) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    auto fw = block_firmware();
    RunOptions o;
    o.sim_args = {"--work-space=32"};
    o.cardup_extra = {"--tag=serial=SN4711", "--tag=batch=2027-01 line 3", "--tag=op=J\xc3\xb6rg",
                      "--tag=empty=", "--trace=" + fw->dir.file("run.trace")};
    Recorded r = recorded_run(*fw, o);
    ASSERT_EQ(r.run.status, 0) << joined(r.run);
    ASSERT_EQ(r.lines, 1);
    const std::string line = slurp(fw->dir.file("result.json"));
    EXPECT_NE(line.find(",\"tags\":{\"serial\":\"SN4711\",\"batch\":\"2027-01 line 3\",\"op\":\"J\xc3\xb6rg\","
                        "\"empty\":\"\"},"),
              std::string::npos) << line;
    EXPECT_EQ(r.record["trace"].str, fw->dir.file("run.trace"));
    EXPECT_EQ(r.run.err, "");
}

// A tag or a wait that breaks the rules is refused like an unknown option,
// before anything is opened: the card never sees a trigger, standard output
// is the invalid-argument text, standard error says what is expected.
TEST(ResultRecord, ABadTagOrWaitIsRefusedBeforeThePortIsOpened) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    std::vector<std::string> seventeen;
    for (int i = 0; i < 17; i++) seventeen.push_back("--tag=k" + std::to_string(i) + "=v");
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"--tag=serial"}, "a --tag is refused: it is KEY=VALUE"},
        {{"--tag==x"}, "a --tag is refused: the key is 1 to 32 characters"},
        {{"--tag=" + std::string(33, 'k') + "=x"}, "a --tag is refused: the key is 1 to 32 characters"},
        {{"--tag=se rial=x"}, "a --tag is refused: the key is made of A-Z a-z 0-9 _ . -"},
        {{"--tag=k=" + std::string(201, 'v')}, "--tag=k=... refused: the value is at most 200 bytes"},
        {{"--tag=k=a\x1b[2Jb"}, "--tag=k=... refused: the value is printable UTF-8, without control characters"},
        {{"--tag=k=\xff"}, "--tag=k=... refused: the value is printable UTF-8, without control characters"},
        {{"--tag=k=\xc2\x85"}, "--tag=k=... refused: the value is printable UTF-8, without control characters"},
        {{"--tag=k=1", "--tag=k=2"}, "--tag=k=... refused: each key is given once"},
        {seventeen, "--tag=k16=... refused: at most 16 tags"},
        {{"--wait=86401"}, "--wait=SECONDS: 1 to 86400, or 0 to wait until the break key"},
        {{"--wait=-1"}, "--wait=SECONDS: 1 to 86400, or 0 to wait until the break key"},
        {{"--wait=5s"}, "--wait=SECONDS: 1 to 86400, or 0 to wait until the break key"},
        {{"--wait="}, "--wait=SECONDS: 1 to 86400, or 0 to wait until the break key"},
    };
    auto fw = block_firmware();
    for (auto& c : cases) {
        support::TempDir dir;
        support::Child sim = support::start_program({CARDSIM_BIN, "--report=" + dir.file("report.json"),
                                                     "--idle-exit=300"});
        const std::string port = sim.read_line();
        ASSERT_FALSE(port.empty());
        std::vector<std::string> argv = {CARDUP_BIN, "-p" + port, "-r57600", "-d" + fw->dir.path,
                                         "--result=" + dir.file("r.json")};
        argv.insert(argv.end(), fw->options.begin(), fw->options.end());
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        support::Output o = support::run_program(argv, "", dir.file("stderr.txt"));
        EXPECT_EQ(o.status, 2) << c.err << "\n" << o.out;
        EXPECT_NE(o.out.find("Invalid Argument"), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("Establishing"), std::string::npos) << o.out;
        EXPECT_EQ(slurp(dir.file("stderr.txt")), std::string("cardup: ") + c.err + "\n");
        EXPECT_EQ(sim.finish(10000), 3) << "the card stays idle";
        const Json report = parse_json(slurp(dir.file("report.json")));
        EXPECT_EQ(report["sessions"][0]["triggers"].size(), 0u) << c.err << ": the card was woken";
        EXPECT_EQ(report["sessions"][0]["wire"]["host_other_bytes"].as_int(), 0) << c.err;
        EXPECT_EQ(parse_json(slurp(dir.file("r.json")))["class"].str, "command_line");
    }
}

// -ignoreCardID serving a card that no list names reads "forced": the
// record does not pass as a plain success.
TEST(ResultRecord, AnIgnoreCardIdPassIsForced) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    Recorded r = recorded_block_run({"--work-space=32", "--card-id=7"}, {"-ignoreCardID"});
    ASSERT_EQ(r.run.status, 0) << joined(r.run);
    EXPECT_EQ(r.record["class"].str, "success");
    EXPECT_EQ(r.record["card_id"].as_int(), 7);
    EXPECT_TRUE(r.record["forced"].b);
}

// A card that went quiet at 5 %: after the erase, the 13th data message of
// 120002 bytes gets no answer (three 20 s attempts). The record says how
// far it got, where a silent card's says "trigger".
TEST(ResultRecord, ACardThatWentQuietAtFivePercentSaysWhereRealTimeout) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    auto fw = make_firmware(firmware_spec(2, 1000, 120000));
    RunOptions o;
    // The card counts each copy of a request as one of its kind.
    o.sim_args = {"--work-space=32", "--drop=data:15", "--drop=data:16", "--drop=data:17"};
    o.cardup_timeout_ms = 120000;
    Recorded r = recorded_run(*fw, o);
    EXPECT_EQ(r.run.status, 204) << joined(r.run);
    EXPECT_EQ(r.record["class"].str, "link");
    EXPECT_EQ(r.record["phase"].str, "program");
    EXPECT_EQ(r.record["percent"].as_int(), 5);
    EXPECT_TRUE(r.record["flash_erased"].b);
}

// --wait=5 against a card that never answers: the step gives up after five
// seconds, not five minutes, with the lines of a card that does not answer.
TEST(ResultRecord, WaitBoundsASilentCardRealTimeout) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    Recorded r = recorded_block_run({"--ignore-triggers=100000"}, {"--wait=5"});
    EXPECT_EQ(r.run.status, 204) << joined(r.run);
    const std::string tail = "\nEstablishing Communication... \n**Error** No Response from NAC within the Time-out "
                             "Period\n\nSoftware Download Unsuccessful!\n";
    ASSERT_GE(r.run.out.size(), tail.size());
    EXPECT_EQ(r.run.out.substr(r.run.out.size() - tail.size()), tail) << joined(r.run);
    EXPECT_EQ(r.record["phase"].str, "trigger");
    EXPECT_EQ(r.record["percent"].kind, Json::Null);
    EXPECT_FALSE(r.record["flash_erased"].b);
    EXPECT_EQ(r.record["card_id"].kind, Json::Null);
    EXPECT_GE(r.record["duration_s"].num, 5.0) << "the wait was cut short";
}
