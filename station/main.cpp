// cardstation: one cardup per port, a local page, a terminal view, a
// database of every run (see cardstation(1)).
#include <atomic>
#include <memory>
#include <pthread.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include "config.h"
#include "db.h"
#include "firmware.h"
#include "outqueue.h"
#include "report.h"
#include "station.h"
#include "termview.h"
#include "text.h"
#include "web.h"

namespace {

volatile sig_atomic_t quit = 0;
int wake_fd = -1;
extern "C" void on_quit(int) { quit = 1; }
// An ended cardup wakes the loop at once (write is safe in a handler).
extern "C" void on_child(int) {
    int saved = errno;
    if (wake_fd >= 0 && write(wake_fd, "c", 1) < 0) {
    }
    errno = saved;
}

void say(const std::string& s) { std::fprintf(stderr, "cardstation: %s\n", station::terminal_safe(s).c_str()); }

bool executable(const std::string& p) { return !p.empty() && access(p.c_str(), X_OK) == 0; }

// cardup beside cardstation, else the first on PATH; "" when none.
std::string find_cardup() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir = dir.substr(0, dir.rfind('/'));
        if (executable(dir + "/cardup")) return dir + "/cardup";
    }
    const char* path = getenv("PATH");
    std::string rest = path ? path : "";
    for (size_t at = 0; at <= rest.size();) {
        size_t end = rest.find(':', at);
        if (end == std::string::npos) end = rest.size();
        std::string cand = rest.substr(at, end - at) + "/cardup";
        if (rest.compare(at, 1, "/") == 0 && executable(cand)) return cand;
        at = end + 1;
    }
    return "";
}

void handle_signals() {
    struct sigaction sa = {};
    sa.sa_handler = on_quit;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    sa.sa_handler = on_child;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int term_width() {
    winsize w{};
    return ioctl(1, TIOCGWINSZ, &w) == 0 && w.ws_col > 20 ? w.ws_col : 120;
}

// The terminal view: the table redrawn at most twice a second, or a line
// per event (progress figures left out).
struct View {
    std::string mode;
    station::OutQueue out;
    double drawn = 0;
    bool dirty = true;
    // `port` makes the port's JSON, only for a line that is printed.
    template <class F>
    void event(const std::string& what, F port) {
        dirty = true;
        if (mode == "lines" && what != "percent" && what != "record") {
            out.line(station::term_event_line(port(), what));
        }
    }
    void draw(station::Station& st, const std::string& page) {
        if (mode != "table" || !dirty || station::mono_now() - drawn < 0.5) return;
        dirty = false;
        drawn = station::mono_now();
        std::string t = station::term_table(st.state(), term_width());
        out.frame("\x1b[H\x1b[J" + t + page + "\n");
    }
};

int run_station(station::Config cfg) {
    std::vector<station::FirmwareFile> fw;
    std::string why;
    if (cfg.cardup.empty()) cfg.cardup = find_cardup();
    if (!executable(cfg.cardup)) {
        say("no cardup program (give --cardup=PATH)");
        return 2;
    }
    if (!station::firmware_set(cfg.firmware, &fw, &why)) {
        say(why);
        return 2;
    }
    station::make_dirs(cfg.dir + "/runs");
    station::Db db;
    if (!db.open(cfg.db, &why)) {
        say(why);
        return 1;
    }
    handle_signals();
    // The page's threads and the output's take no signal: the main loop
    // sees each one.
    sigset_t block, old;
    sigemptyset(&block);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, s);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    View view;
    view.mode = cfg.view == "auto" ? (isatty(1) ? "table" : "lines") : cfg.view;
    station::Station st(cfg, fw, &db);
    wake_fd = st.wake_fd();
    st.on_event([&](const station::Port& p, const std::string& what) {
        view.event(what, [&] { return st.port_json_locked(p); });
    });
    std::unique_ptr<station::Web> web;
    std::thread server;
    std::string page;
    if (cfg.page) {
        web = std::make_unique<station::Web>(&st);
        int port = web->bind(&why);
        if (port < 0) {
            say(why);
            return 1;
        }
        page = "page: http://" + (cfg.listen.find(':') != std::string::npos ? "[" + cfg.listen + "]" : cfg.listen) +
               ":" + std::to_string(port) + "/";
        server = std::thread([&] { web->serve(); });
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!page.empty()) {
        if (view.mode == "lines") view.out.line(page);
        say(page);
    }
    for (const station::FirmwareFile& f : fw) say("firmware " + f.type + " " + f.path + " sha256 " + f.sha256);
    while (!quit) {
        st.loop_once(view.mode == "table" ? 500 : 1000);
        // The elapsed times move while runs go on, events or not.
        if (view.mode == "table" && st.any_running()) view.dirty = true;
        view.draw(st, page);
    }
    say("ending: every run gets the break key");
    st.stop_everything();
    view.dirty = true;
    view.drawn = 0;
    view.draw(st, page);
    if (web) {
        web->stop();
        server.join();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "report") == 0) return station::report_main(argc - 2, argv + 2);
    station::Config cfg;
    std::string why;
    int rc = station::parse_config(argc, argv, &cfg, &why);
    if (rc == station::CONFIG_DONE) return 0;
    if (rc == station::CONFIG_REFUSED) {
        say(why);
        return 2;
    }
    return run_station(cfg);
}
