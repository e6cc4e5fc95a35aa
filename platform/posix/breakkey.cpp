// Break key: SIGINT and SIGTERM only set a flag; the handler runs on the
// main line at the next call into this layer.
#include "platform/platform.h"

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
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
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
