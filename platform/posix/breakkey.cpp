// Break key: SIGINT, SIGTERM, SIGHUP (terminal closed, ssh dropped) and
// SIGQUIT only set a flag; the handler runs on the main line at the next
// call into this layer, so every way of being told to stop puts the port
// back and gives the verdict.
#include "platform/platform_seams.h"
#include "platform/posix/break_posix.h"

#include <csignal>

namespace {

volatile sig_atomic_t pending = 0;
int (*break_handler)(void) = nullptr;
bool handled = false;   // the handler runs at most once
bool running = false;   // it calls into this layer itself

extern "C" void on_break(int) { pending = 1; }

}  // namespace

void plat_break_install(int (*handler)(void)) {
    break_handler = handler;
    handled = false;
    struct sigaction sa = {};
    sa.sa_handler = on_break;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a blocking wait returns at once with EINTR, so the
    // break is acted on without waiting for the card.
    sa.sa_flags = 0;
    const int breaks[] = {SIGINT, SIGTERM, SIGQUIT};
    for (int sig : breaks) sigaction(sig, &sa, nullptr);
    // A hang-up ignored from the start (nohup) stays ignored: the operator
    // asked for the run to outlive the terminal.
    struct sigaction old = {};
    if (sigaction(SIGHUP, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &sa, nullptr);
}

void plat_break_check(void) {
    if (!pending || running || handled || break_handler == nullptr) return;
    running = true;
    handled = true;
    pending = 0;
    break_handler();
    running = false;
}

bool plat_break_pending(void) { return pending != 0 && !handled; }

void plat_break_raise(void) { raise(SIGINT); }

bool posix_break_running(void) { return running; }
