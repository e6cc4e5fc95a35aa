// --progress=FILE: the events of real runs (the cardup binary against
// cardsim) through a real FIFO, read whole, read late and never read; and
// the platform's file of the events on its own.
#include <gtest/gtest.h>

#include "cardfw/cardfw.h"
#include "platform/platform.h"
#include "test_e2e.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace e2e;

namespace {

std::string slurp(const std::string& path) {
    const cardfw::Bytes b = cardfw::read_file(path);
    return std::string(b.begin(), b.end());
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) v.push_back(line);
    return v;
}

// True when every line of `text` is one JSON value under Python's strict
// reader, and the text ends with a line break.
bool strict_json_lines(const std::string& text) {
    support::TempDir dir;
    const std::string path = dir.file("lines.json");
    std::ofstream(path, std::ios::binary) << text;
    static const char* const check =
        "import json, sys\n"
        "text = open(sys.argv[1], encoding='utf-8', errors='strict', newline='').read()\n"
        "assert text.endswith('\\n')\n"
        "for line in text[:-1].split('\\n'):\n"
        "    json.loads(line)\n";
    return support::run_program({"/usr/bin/env", "python3", "-c", check, path}).status == 0;
}

// The read end of a FIFO, opened before cardup (so that its open finds a
// reader), with a pipe of `pipe_bytes` (0: the system's).
struct Fifo {
    support::TempDir dir;
    std::string path = dir.file("events.fifo");
    int fd = -1;
    explicit Fifo(int pipe_bytes = 0) {
        if (mkfifo(path.c_str(), 0600) != 0) return;
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && pipe_bytes > 0) fcntl(fd, F_SETPIPE_SZ, pipe_bytes);
    }
    ~Fifo() {
        if (fd >= 0) close(fd);
    }
    // Everything waiting in the pipe now.
    std::string drain() {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
        return s;
    }
};

// Reads the FIFO as it fills, on a thread of its own, until stopped.
struct Reader {
    Fifo& fifo;
    std::string got;
    std::atomic<bool> done{false};
    std::thread t;
    explicit Reader(Fifo& f) : fifo(f) {
        t = std::thread([this] {
            while (!done) {
                pollfd pf{fifo.fd, POLLIN, 0};
                poll(&pf, 1, 10);
                got += fifo.drain();
            }
        });
    }
    std::string finish() {
        done = true;
        if (t.joinable()) t.join();
        return got + fifo.drain();
    }
    ~Reader() { finish(); }
};

std::unique_ptr<Firmware> block_firmware(size_t opcode_size) {
    return make_firmware(firmware_spec(2, 1000, opcode_size));
}

std::vector<Json> events_of(const std::string& text) {
    std::vector<Json> v;
    for (const std::string& line : lines_of(text)) v.push_back(parse_json(line));
    return v;
}

}  // namespace

// A live view that reads as the run goes: start, a phase event at each
// step, the card, the figure rising to 100, and an end whose record is the
// --result line itself.
TEST(ProgressEvents, AFifoReaderSeesTheRunAndItsRecord) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    auto fw = block_firmware(3000);
    Fifo fifo;
    ASSERT_GE(fifo.fd, 0);
    const std::string result = fw->dir.file("result.jsonl");
    RunOptions o;
    o.sim_args = {"--work-space=32", "--card-id=4"};
    o.cardup_extra = {"--progress=" + fifo.path, "--result=" + result, "--tag=serial=SN1"};
    Reader reader(fifo);
    Outcome r = run_download(*fw, o);
    const std::string text = reader.finish();
    ASSERT_EQ(r.status, 0) << joined(r);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(strict_json_lines(text)) << text;
    const std::vector<std::string> lines = lines_of(text);
    const std::vector<Json> ev = events_of(text);
    ASSERT_GE(ev.size(), 3u);
    std::vector<std::string> phases;
    std::vector<long long> percents;
    double t = 0;
    for (size_t i = 0; i < ev.size(); i++) {
        EXPECT_EQ(lines[i].rfind("{\"event\":\"" + ev[i]["event"].str + "\",\"t\":", 0), 0u) << lines[i];
        EXPECT_GE(ev[i]["t"].num, t) << lines[i];
        t = ev[i]["t"].num;
        if (ev[i]["event"].str == "phase") phases.push_back(ev[i]["phase"].str);
        if (ev[i]["event"].str == "percent") percents.push_back(ev[i]["percent"].as_int());
    }
    EXPECT_EQ(ev.front()["event"].str, "start");
    EXPECT_EQ(ev.front()["program"].str, "cardup");
    EXPECT_EQ(ev.front()["tags"]["serial"].str, "SN1");
    EXPECT_EQ(ev.front()["rate"].as_int(), 57600);
    EXPECT_EQ(ev.back()["event"].str, "end");
    EXPECT_EQ(ev.back()["lost"].as_int(), 0);
    const std::vector<std::string> want = {"files", "trigger", "loader", "start", "program", "erase",
                                           "program", "crc", "reboot"};
    EXPECT_EQ(phases, want);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end()) << "one event per change";
    int cards = 0;
    for (const Json& e : ev)
        if (e["event"].str == "card") {
            cards++;
            EXPECT_EQ(e["card_id"].as_int(), 4);
            EXPECT_EQ(e["loader_version"].str, "1.0.0");
        }
    EXPECT_EQ(cards, 1);
    // The end's record is the line --result got, byte for byte.
    const std::string record = slurp(result);
    ASSERT_FALSE(record.empty());
    const std::string end = lines.back();
    const size_t at = end.find(",\"record\":");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(end.substr(at + 10), record.substr(0, record.size() - 1) + "}");
}

// A reader that has the FIFO open and never reads: the run goes on at its
// pace and ends well, its card programmed; what went into the pipe is
// whole lines, and the events that did not fit are lost, not cut.
TEST(ProgressEvents, AReaderThatNeverReadsCostsTheRunNothing) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    auto fw = block_firmware(100000);
    Fifo fifo(4096);
    ASSERT_GE(fifo.fd, 0);
    RunOptions o;
    o.sim_args = {"--work-space=32"};
    o.cardup_extra = {"--progress=" + fifo.path};
    Outcome r = run_download(*fw, o);
    EXPECT_EQ(r.status, 0) << joined(r);
    EXPECT_EQ(r.flash, fw->flash_expected);
    const std::string text = fifo.drain();
    ASSERT_TRUE(strict_json_lines(text)) << text;
    const std::vector<Json> ev = events_of(text);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front()["event"].str, "start");
    EXPECT_NE(ev.back()["event"].str, "end") << "the pipe was full long before the end";
    EXPECT_LE(text.size(), 4096u);
}

// A reader that stalls and then catches up (here at the CRC check, where
// the run is then ended by its break key, as a station ends one): the end
// event counts the events lost meanwhile, and the run ended cleanly.
TEST(ProgressEvents, TheEndCountsWhatAStalledReaderLost) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    auto fw = block_firmware(100000);
    Fifo fifo(4096);
    ASSERT_GE(fifo.fd, 0);
    std::string early;
    RunOptions o;
    // The check is answered late, so that the break comes while it runs.
    o.sim_args = {"--work-space=32", "--late=crc:2,20000"};
    o.cardup_extra = {"--progress=" + fifo.path, "--result=" + fw->dir.file("r.jsonl")};
    o.break_at = "Checking Downloaded Program CRC... ";
    o.at_break = [&] { early = fifo.drain(); };
    Outcome r = run_download(*fw, o);
    EXPECT_EQ(r.status, 255) << joined(r);
    const std::string text = early + fifo.drain();
    ASSERT_TRUE(strict_json_lines(text)) << text;
    const std::vector<Json> ev = events_of(text);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front()["event"].str, "start");
    ASSERT_EQ(ev.back()["event"].str, "end") << text;
    EXPECT_GT(ev.back()["lost"].as_int(), 0);
    EXPECT_EQ(ev.back()["record"]["class"].str, "break");
    EXPECT_EQ(ev.back()["record"]["phase"].str, "crc");
    EXPECT_EQ(ev.back()["record"]["percent"].as_int(), 100);
}

// ---- The events' file on the platform ------------------------------------------------------

constexpr int EVENTS_MODE = PLAT_OUT_APPEND | PLAT_OUT_FIFO | PLAT_OUT_NONBLOCK | PLAT_OUT_WHOLE;

// Into a FIFO whose reader does not read: each line goes in whole or not at
// all, at once; a line longer than PIPE_BUF is never begun; a reader that
// went away costs the writer the line, not its life (SIGPIPE).
TEST(ProgressFile, AFullFifoTakesWholeLinesOrNone) {
    Fifo fifo(4096);
    ASSERT_GE(fifo.fd, 0);
    char why[128] = "";
    const int h = plat_out_open(fifo.path.c_str(), EVENTS_MODE, nullptr, why, sizeof why);
    ASSERT_GE(h, 0) << why;
    const std::string line = "{\"line\":\"" + std::string(90, 'x') + "\"}\n";
    int taken = 0, refused = 0;
    for (int i = 0; i < 200; i++) (plat_out_append(h, line.data(), line.size(), why, sizeof why) == 0 ? taken : refused)++;
    EXPECT_GT(taken, 0);
    EXPECT_GT(refused, 0);
    const std::string got = fifo.drain();
    EXPECT_EQ(got.size(), size_t(taken) * line.size()) << "a line went in part";
    const std::string long_line = std::string(PIPE_BUF + 1, 'y');
    EXPECT_EQ(plat_out_append(h, long_line.data(), long_line.size(), why, sizeof why), -1);
    EXPECT_STREQ(why, "the line is longer than a FIFO takes in one piece");
    EXPECT_EQ(fifo.drain(), "");
    EXPECT_EQ(plat_out_append(h, line.data(), line.size(), why, sizeof why), 0) << "room again once read";
    close(fifo.fd);
    fifo.fd = -1;
    EXPECT_EQ(plat_out_append(h, line.data(), line.size(), why, sizeof why), -1);
    plat_out_close(h);
}

// A progress file that cannot be opened is said on standard error and the
// run goes on, its card programmed; so is one at the --result file's or the
// trace's path (their lines would mix).
TEST(ProgressEvents, AFileThatCannotBeOpenedCostsOnlyTheEvents) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    auto fw = block_firmware(3000);
    Fifo lonely;  // its read end closed below: nobody reads it
    ASSERT_GE(lonely.fd, 0);
    close(lonely.fd);
    lonely.fd = -1;
    const std::string result = fw->dir.file("r.jsonl"), trace = fw->dir.file("t.trace");
    const struct {
        std::string progress;
        std::string why;
    } cases[] = {
        {lonely.path, "it is a FIFO that nobody reads"},
        {result, "it is the result file of this run"},
        {trace, "it is the trace of this run"},
        {"/dev/null", "it is neither a regular file nor a FIFO"},
    };
    for (auto& c : cases) {
        RunOptions o;
        o.sim_args = {"--work-space=32"};
        o.cardup_extra = {"--progress=" + c.progress, "--result=" + result, "--trace=" + trace};
        Outcome r = run_download(*fw, o);
        EXPECT_EQ(r.status, 0) << joined(r);
        EXPECT_EQ(r.flash, fw->flash_expected);
        EXPECT_EQ(r.err, "cardup: cannot write the progress to " + c.progress + ": " + c.why + "\n");
    }
}

// Eight cards at once, each run with its own FIFO and all into one result
// file: every reader sees its own run whole, and its end is one of the
// file's records.
TEST(ProgressEvents, EightRunsAtOnceEachWithItsFifo) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    constexpr int N = 8;
    auto fw = block_firmware(3000);
    support::TempDir out;
    const std::string result = out.file("result.jsonl");
    struct Card {
        support::Child sim;
        std::string port;
        Fifo fifo;
        std::unique_ptr<Reader> reader;
        Card() : sim(support::start_program({CARDSIM_BIN, "--work-space=32"})) {
            port = sim.read_line();
            reader = std::make_unique<Reader>(fifo);
        }
    };
    std::vector<std::unique_ptr<Card>> cards;
    for (int i = 0; i < N; i++) {
        cards.push_back(std::make_unique<Card>());
        ASSERT_FALSE(cards.back()->port.empty());
        ASSERT_GE(cards.back()->fifo.fd, 0);
    }
    std::vector<std::unique_ptr<support::Child>> runs;
    for (int i = 0; i < N; i++) {
        std::vector<std::string> argv = {CARDUP_BIN, "-p" + cards[i]->port, "-r57600", "-d" + fw->dir.path,
                                         "--progress=" + cards[i]->fifo.path, "--result=" + result,
                                         "--tag=slot=" + std::to_string(i)};
        argv.insert(argv.end(), fw->options.begin(), fw->options.end());
        runs.emplace_back(new support::Child(support::start_program(argv)));
    }
    for (auto& r : runs) EXPECT_EQ(r->finish(60000), 0) << r->out;
    const std::string records = slurp(result);
    ASSERT_EQ(lines_of(records).size(), size_t(N));
    for (int i = 0; i < N; i++) {
        const std::string text = cards[i]->reader->finish();
        ASSERT_TRUE(strict_json_lines(text)) << i;
        const std::vector<std::string> lines = lines_of(text);
        const std::vector<Json> ev = events_of(text);
        EXPECT_EQ(ev.front()["event"].str, "start");
        EXPECT_EQ(ev.front()["device"].str, cards[i]->port);
        ASSERT_EQ(ev.back()["event"].str, "end");
        EXPECT_EQ(ev.back()["lost"].as_int(), 0);
        EXPECT_EQ(ev.back()["record"]["tags"]["slot"].str, std::to_string(i));
        const std::string end = lines.back();
        const std::string record = end.substr(end.find(",\"record\":") + 10);
        EXPECT_NE(records.find(record.substr(0, record.size() - 1) + "\n"), std::string::npos) << i;
    }
}
