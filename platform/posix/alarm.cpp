// The one-shot timer of the calls that must not block for long.
#include "platform/posix/alarm_posix.h"

#include <csignal>
#include <sys/time.h>

namespace {

void on_alarm(int) {}

void install_once() {
    static bool installed = false;
    if (installed) return;
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the blocked call returns when the timer fires
    sigaction(SIGALRM, &sa, nullptr);
    installed = true;
}

}  // namespace

void posix_alarm_arm(long ms) {
    install_once();
    itimerval t = {};
    t.it_value.tv_sec = ms / 1000;
    t.it_value.tv_usec = (ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &t, nullptr);
}
