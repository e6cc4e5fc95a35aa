// cardsim: a card on the far side of a pseudo-terminal.
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>

#include "cardsim/options.h"
#include "cardsim/sim.h"

namespace {

// Only passes the request on; the normal return from main then runs the destructor of sim.
void on_signal(int) { cardsim::Sim::request_stop(); }

}  // namespace

int main(int argc, char** argv) {
    cardsim::Config cfg;
    bool help = false;
    std::string err = cardsim::parse_args(argc, argv, cfg, &help);
    if (help) {
        std::fputs(cardsim::usage_text(), stdout);
        return 0;
    }
    if (!err.empty()) {
        std::fprintf(stderr, "cardsim: %s\nTry 'cardsim --help'.\n", err.c_str());
        return 2;
    }
    // A paced byte lasts 174 us at 57600 bit/s; Linux lets a timer of a
    // normal thread overshoot by 50 us (its default timer slack), which
    // would make each byte that much late.
    prctl(PR_SET_TIMERSLACK, 1UL);
    cardsim::Sim sim(cfg);
    err = sim.open();
    if (!err.empty()) {
        std::fprintf(stderr, "cardsim: %s\n", err.c_str());
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("%s\n", sim.path().c_str());
    std::fflush(stdout);
    return sim.run();
}
