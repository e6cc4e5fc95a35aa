// cardsoak: complete downloads of groups 1 and 2 by the real cardup binary
// against cardsim, with faults drawn at random for each run (dropped and
// corrupted replies, noise, reply delays, a slow card that answers one
// thing at a time, a stalled line, ignored triggers, late answers that the
// card gives to every copy of the request, host frames lost on the line,
// bursts of drops that outlast the retries). Each run ends in one class:
//   success            verdict "Successful", exit 0, the card's flash holds
//                      exactly the operation code, and the card's report
//                      shows the program CRC checked after the last
//                      programming and the reboot done
//   silent_corruption  the same verdict and exit 0, but the flash differs,
//                      or the card never checked or never rebooted
//   failed_clean       verdict "Unsuccessful" and a non-zero exit status
//   crashes            anything else: a signal, a sanitizer report, a hang,
//                      a verdict that disagrees with the exit status, none
// The last line is "runs=N success=S failed_clean=F silent_corruption=X crashes=K".
//
// Usage: cardsoak [--runs=N] [--seed=S] [--jobs=J] [--quick] [--keep=DIR]
//                 [--cardup=PATH] [--cardsim=PATH]
//   --quick  reply faults only on requests with short time-outs (the CI form)
//   --keep   keeps the logs of every run that did not succeed under DIR/run-N
#include "cardfw/cardfw.h"
#include "files/pcfile.h"
#include "ui/pcui.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

#ifndef CARDUP_BIN
#define CARDUP_BIN "cardup"
#endif
#ifndef CARDSIM_BIN
#define CARDSIM_BIN "cardsim"
#endif

struct Config {
    int runs = 200;
    uint32_t seed = 1;
    int jobs = 8;
    bool quick = false;
    std::string keep;
    std::string cardup = CARDUP_BIN;
    std::string cardsim = CARDSIM_BIN;
};

// The firmware of one group, written once and shared by all its runs.
struct Firmware {
    int group = 1;
    std::string dir;
    cardfw::Set set;
};

// Group 1 streams its operation code as records at this address, group 2
// sends it in blocks.
constexpr uint32_t OPCODE_BASE = 0x10000;

Firmware make_firmware(const std::string& root, int group) {
    Firmware fw;
    fw.group = group;
    fw.dir = root + "/fw-g" + std::to_string(group);
    fs::create_directories(fw.dir);
    cardfw::SetSpec s;
    s.group = BYTE(group);
    s.loader_prefix = s.opcode_prefix = "ab";
    s.loader = {cardfw::Fill::Random, 3000, 7u + unsigned(group)};
    s.opcode_form = group == 1 ? FILE_TYP_RECORDS : FILE_TYP_IMAGE;
    s.opcode = {cardfw::Fill::Random, 20000, 11u + unsigned(group)};
    s.base = OPCODE_BASE;
    fw.set = cardfw::write_set(fw.dir, s);
    return fw;
}

// ---- Faults -------------------------------------------------------------------

// Requests of a download (68 in a group 1 run of this firmware): a request
// number drawn up to here lands inside the run, or just after it.
constexpr int REQUESTS_IN_RUN = 70;

// The random draws of one run.
struct Draw {
    std::mt19937& rng;
    bool quick;
    int group;
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
    std::string num(int lo, int hi) { return std::to_string(pick(lo, hi)); }
    // Kinds whose replies are awaited for at most 20 s; the others (CRC,
    // erase, programming) wait up to four minutes per lost reply.
    std::string short_kind(int last = 5) {
        static const char* const kinds[] = {"load", "data", "ws", "exec", "reboot", "trigger"};
        return kinds[pick(0, last)];
    }
    std::string selector() {
        if (quick) return short_kind() + ":" + num(1, 3);
        return num(1, REQUESTS_IN_RUN);
    }
};

// One fault written as one cardsim option; its text without the dashes
// goes into the run's summary.
std::string one(std::vector<std::string>& args, const std::string& opt) {
    args.push_back("--" + opt);
    return opt;
}

// A burst: one request's reply lost three times, which no retry survives.
std::string burst(Draw& d, std::vector<std::string>& args) {
    if (!d.quick) {
        int first = d.pick(1, REQUESTS_IN_RUN);
        for (int j = 0; j < 3; j++) args.push_back("--drop=" + std::to_string(first + j));
        return "burst=" + std::to_string(first);
    }
    std::string k = d.short_kind(4);
    // load and data come many times; ws, exec, reboot once
    int first = k == "load" || k == "data" ? d.pick(1, 3) : 1;
    for (int j = 0; j < 3; j++) args.push_back("--drop=" + k + ":" + std::to_string(first + j));
    return "burst=" + k + ":" + std::to_string(first);
}

// The answer wait of each kind of request, in ticks (the trigger's is the
// group's).
struct KindWait {
    const char* kind;
    int count;  // how many of them a run has, at least
    int ticks;
    bool long_wait;
};
const KindWait KIND_WAITS[] = {
    {"trigger", 3, 0, false}, {"load", 3, 363, false}, {"data", 3, 363, false}, {"ws", 1, 181, false},
    {"exec", 1, 181, false},  {"reboot", 1, 181, false}, {"crc", 2, 1090, true}, {"erase", 1, 1090, true},
};

// A late answer: after 0, 1 or 2 of the request's answer waits mostly (its
// copies' answers follow it), now and then after all three.
std::string late(Draw& d, std::vector<std::string>& args) {
    const int kinds = sizeof KIND_WAITS / sizeof KIND_WAITS[0];
    const KindWait& k = KIND_WAITS[d.pick(0, d.quick ? kinds - 3 : kinds - 1)];
    int ticks = k.ticks ? k.ticks : d.group == 2 ? 9 : 90;
    int waits = d.pick(0, 9);
    waits = waits < 2 ? 0 : waits < 5 ? 1 : waits < 9 ? 2 : 3;
    long ms = long((waits + d.pick(10, 90) / 100.0) * ticks * 54.925);
    return one(args, "late=" + std::string(k.kind) + ":" + d.num(1, k.count) + "," + std::to_string(ms));
}

struct FaultKind {
    const char* name;
    int weight;  // out of 100
    std::string (*add)(Draw& d, std::vector<std::string>& args);
};

// A host frame lost on the line (never a trigger: that is no frame).
std::string lose(Draw& d, std::vector<std::string>& args) {
    std::string sel = d.quick ? d.short_kind(4) + ":" + d.num(1, 3) : d.num(1, REQUESTS_IN_RUN);
    return one(args, "lose=" + sel);
}

constexpr FaultKind FAULT_KINDS[] = {
    {"drop", 20, [](Draw& d, std::vector<std::string>& a) { return one(a, "drop=" + d.selector()); }},
    {"corrupt", 15,
     [](Draw& d, std::vector<std::string>& a) {
         std::string sel = d.selector();
         return one(a, "corrupt=" + sel + (d.chance(0.5) ? "," + d.num(0, 20) : ""));
     }},
    {"noise", 10, [](Draw& d, std::vector<std::string>& a) { return one(a, "noise=" + d.selector() + "," + d.num(1, 80)); }},
    {"stall", 10, [](Draw& d, std::vector<std::string>& a) { return one(a, "stall=" + d.selector() + "," + d.num(50, 4000)); }},
    {"late", 20, late},
    {"lose", 15, lose},
    {"burst", 10, burst},
};

constexpr int weight_sum() {
    int sum = 0;
    for (const FaultKind& f : FAULT_KINDS) sum += f.weight;
    return sum;
}
static_assert(weight_sum() == 100, "the fault weights are out of 100");

// Options of the whole run, each with its chance: a value drawn from lo to hi.
struct RunOption {
    const char* name;
    double chance;
    int lo, hi;
};
const RunOption RUN_OPTIONS[] = {
    {"delay", 0.3, 1, 30},
    // A slow card: seconds for everything, beyond group 2's trigger wait.
    {"slow", 0.15, 100, 2500},
    {"ignore-triggers", 0.2, 1, 4},
    {"baud", 0.25, 57600, 57600},
};

std::vector<std::string> draw_faults(std::mt19937& rng, bool quick, int group, std::string& summary) {
    Draw d{rng, quick, group};
    std::vector<std::string> args;
    std::ostringstream why;
    int n = d.pick(0, 3);
    for (int i = 0; i < n; i++) {
        int w = d.pick(0, 99);
        const FaultKind* f = FAULT_KINDS;
        for (; w >= f->weight; ++f) w -= f->weight;
        why << " " << f->add(d, args);
    }
    for (const RunOption& o : RUN_OPTIONS) {
        if (d.chance(o.chance)) why << " " << one(args, std::string(o.name) + "=" + d.num(o.lo, o.hi));
    }
    summary = why.str().empty() ? " none" : why.str();
    return args;
}

// ---- Processes ----------------------------------------------------------------

struct Proc {
    pid_t pid = -1;
    int status = -1;  // exit status (cardup's codes fill all 8 bits)
    int signal = 0;   // the signal that ended it, 0 when it exited
    bool done = false;
};

// Starts argv with stdout to `out_fd` (or the file `out_path`) and stderr to
// `err_path`. Everything the child needs is prepared before the fork.
Proc spawn(const std::vector<std::string>& argv, int out_fd, const std::string& out_path,
           const std::string& err_path) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Proc p;
    p.pid = fork();
    if (p.pid == 0) {
        int o = out_fd >= 0 ? out_fd : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        execv(args[0], args.data());
        _exit(127);
    }
    return p;
}

// Waits up to `ms`; true when the process has ended.
bool wait_for(Proc& p, long ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!p.done) {
        int ws = 0;
        pid_t r = waitpid(p.pid, &ws, WNOHANG);
        if (r == p.pid) {
            if (WIFEXITED(ws)) p.status = WEXITSTATUS(ws);
            if (WIFSIGNALED(ws)) p.signal = WTERMSIG(ws);
            p.done = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        usleep(20000);
    }
    return true;
}

void stop(Proc& p, int sig, long grace_ms) {
    if (p.done || p.pid <= 0) return;
    kill(p.pid, sig);
    if (!wait_for(p, grace_ms)) {
        kill(p.pid, SIGKILL);
        wait_for(p, 5000);
    }
}

std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The first line of the simulator: the path of its line.
std::string read_first_line(int fd, int timeout_ms) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < until) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') return line;
            line += c;
        } else if (n == 0) {
            break;
        } else {
            usleep(5000);
        }
    }
    return "";
}

// ---- One run ------------------------------------------------------------------

struct Outcome {
    std::string cls;     // success, failed_clean, silent_corruption, crashes
    std::string detail;  // the sub-class shown in the breakdown
};

long number_after(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    return strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// The error line cardup printed, for the breakdown of the failures.
std::string error_line(const std::string& out) {
    size_t at = out.find("**Error** ");
    if (at == std::string::npos) return "no error line";
    size_t end = out.find('\n', at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

constexpr long CARDUP_LIMIT_MS = 15L * 60 * 1000;  // longer than any retried wait

Outcome judge(const Proc& up, bool hung, const std::string& out, const std::string& err,
              const Firmware& fw, const std::string& flash, const std::string& report) {
    if (hung) return {"crashes", "hang (killed after 15 min)"};
    if (err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos)
        return {"crashes", "sanitizer report"};
    if (up.signal != 0) return {"crashes", std::string("signal ") + strsignal(up.signal)};
    bool ok_verdict = out.find("\nSoftware Download Successful!\n") != std::string::npos;
    bool bad_verdict = out.find("\nSoftware Download Unsuccessful!\n") != std::string::npos;
    if (ok_verdict == bad_verdict) return {"crashes", "no single verdict line"};
    if (bad_verdict) {
        if (up.status == 0) return {"crashes", "failure verdict with exit status 0"};
        return {"failed_clean", "exit " + std::to_string(up.status) + ": " + error_line(out)};
    }
    if (up.status != 0) return {"crashes", "success verdict with exit status " + std::to_string(up.status)};
    long base = number_after(report, "\"out_base\":");
    const cardfw::Bytes& want = fw.set.flash_expected;
    bool same = flash.size() == want.size() && memcmp(flash.data(), want.data(), flash.size()) == 0 &&
                base == long(fw.set.flash_base);
    if (!same) return {"silent_corruption", "flash differs from the file"};
    // The card's state at the end: what it did, not what cardup was told.
    size_t state = report.rfind("\"state\":");
    std::string end = state == std::string::npos ? "" : report.substr(state);
    if (end.find("\"crc_after_program\":true") == std::string::npos)
        return {"silent_corruption", "no program CRC check after the last programming"};
    if (end.find("\"phase\":\"rebooted\"") == std::string::npos)
        return {"silent_corruption", "the card was never rebooted"};
    return {"success", "group " + std::to_string(fw.group)};
}

Outcome run_one(const Config& cfg, const Firmware& fw, const std::vector<std::string>& faults,
                const std::string& dir) {
    fs::create_directories(dir);
    int p[2];
    // Close-on-exec, so that the children of the other workers do not hold it.
    if (pipe2(p, O_CLOEXEC) != 0) return {"crashes", "pipe"};
    std::vector<std::string> sim = {cfg.cardsim, "--report=" + dir + "/report.json", "--flash-out=" + dir + "/flash.bin"};
    sim.insert(sim.end(), faults.begin(), faults.end());
    Proc card = spawn(sim, p[1], "", dir + "/cardsim.err");
    close(p[1]);
    std::string line = read_first_line(p[0], 10000);
    close(p[0]);
    if (line.empty()) {
        stop(card, SIGTERM, 2000);
        return {"crashes", "cardsim gave no line"};
    }
    std::vector<std::string> up_args = {cfg.cardup, "-p" + line, "-r57600"};
    up_args.insert(up_args.end(), fw.set.options.begin(), fw.set.options.end());
    up_args.push_back("-d" + fw.dir);
    Proc up = spawn(up_args, -1, dir + "/cardup.out", dir + "/cardup.err");
    bool hung = !wait_for(up, CARDUP_LIMIT_MS);
    if (hung) stop(up, SIGKILL, 2000);
    // After a success the card ends by itself once it has answered the reboot.
    if (!wait_for(card, up.status == 0 ? 3000 : 0)) stop(card, SIGTERM, 5000);
    Outcome o = judge(up, hung, read_text(dir + "/cardup.out"), read_text(dir + "/cardup.err"), fw,
                      read_text(dir + "/flash.bin"), read_text(dir + "/report.json"));
    if ((card.signal != 0 || card.status != 0) && o.cls != "crashes")
        o = {"crashes", "cardsim ended with status " + std::to_string(card.status) + " signal " + std::to_string(card.signal)};
    return o;
}

// ---- Driver -------------------------------------------------------------------

bool parse(int argc, char** argv, Config& c) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&](const char* key) -> const char* {
            size_t n = strlen(key);
            return a.compare(0, n, key) == 0 ? a.c_str() + n : nullptr;
        };
        if (const char* v = val("--runs=")) c.runs = atoi(v);
        else if (const char* v = val("--seed=")) c.seed = uint32_t(strtoul(v, nullptr, 0));
        else if (const char* v = val("--jobs=")) c.jobs = atoi(v);
        else if (const char* v = val("--keep=")) c.keep = v;
        else if (const char* v = val("--cardup=")) c.cardup = v;
        else if (const char* v = val("--cardsim=")) c.cardsim = v;
        else if (a == "--quick") c.quick = true;
        else {
            fprintf(stderr, "cardsoak: unknown option %s\n", a.c_str());
            return false;
        }
    }
    return c.runs > 0 && c.jobs > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Config cfg;
    if (!parse(argc, argv, cfg)) {
        fprintf(stderr, "usage: cardsoak [--runs=N] [--seed=S] [--jobs=J] [--quick] [--keep=DIR] "
                        "[--cardup=PATH] [--cardsim=PATH]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/cardsoak-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    const Firmware fws[2] = {make_firmware(root, 1), make_firmware(root, 2)};

    std::mutex mu;
    std::map<std::string, int> classes;
    std::map<std::string, std::map<std::string, int>> details;
    std::atomic<int> next{0};
    auto worker = [&] {
        for (int i; (i = next++) < cfg.runs;) {
            std::mt19937 rng(cfg.seed * 1000003u + uint32_t(i));
            const Firmware& fw = fws[i % 2];
            std::string summary;
            std::vector<std::string> faults = draw_faults(rng, cfg.quick, fw.group, summary);
            std::string dir = root + "/run-" + std::to_string(i);
            auto t0 = std::chrono::steady_clock::now();
            Outcome o = run_one(cfg, fw, faults, dir);
            double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::lock_guard<std::mutex> lock(mu);
            classes[o.cls]++;
            details[o.cls][o.detail]++;
            printf("run %d group %d faults:%s -> %s (%s) %.1fs\n", i, fw.group, summary.c_str(), o.cls.c_str(),
                   o.detail.c_str(), secs);
            fflush(stdout);
            if (o.cls != "success" && !cfg.keep.empty()) {
                std::error_code ec;
                fs::create_directories(cfg.keep, ec);
                fs::copy(dir, cfg.keep + "/run-" + std::to_string(i), fs::copy_options::recursive, ec);
            }
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    };
    std::vector<std::thread> pool;
    for (int j = 0; j < cfg.jobs; j++) pool.emplace_back(worker);
    for (std::thread& t : pool) t.join();
    std::error_code ec;
    fs::remove_all(root, ec);

    printf("\nseed=%u runs=%d jobs=%d%s\n", cfg.seed, cfg.runs, cfg.jobs, cfg.quick ? " quick" : "");
    for (const char* cls : {"success", "failed_clean", "silent_corruption", "crashes"}) {
        printf("%s: %d\n", cls, classes[cls]);
        for (const auto& [what, count] : details[cls]) printf("    %5d  %s\n", count, what.c_str());
    }
    printf("runs=%d success=%d failed_clean=%d silent_corruption=%d crashes=%d\n", cfg.runs, classes["success"],
           classes["failed_clean"], classes["silent_corruption"], classes["crashes"]);
    return classes["silent_corruption"] == 0 && classes["crashes"] == 0 ? 0 : 1;
}
