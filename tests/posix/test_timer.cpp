// The tick count, the deadline rule, the hook's install rules and the two
// waiting indicators, with the hand-driven tick source.
#include "test_link_line.h"

#include "errors/pcermsg.h"
#include "hw/pctimer.h"
#include "hw/pcuart.h"
#include "platform/platform_seams.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

using linktest::Line;

namespace {

const std::string DOT = "\xF9";
const std::string LIGHT = " \xB0\b\b";
const std::string DARK = " \xB2\b\b";

// What the indicators print while UART_RECV waits `timeout` ticks on a
// silent line that starts at tick `start`.
std::string indicators_of_wait(WORD start, TYP_ATIMETICKS timeout, BYTE tickerflag, int calls = 1) {
    support::Output o = support::run_in_child([&] {
        plat_con_force_raw(true);
        Line line;
        TICKERFLAG = tickerflag;
        plat_tick_set(start);
        BYTE buf[525];
        for (int i = 0; i < calls; ++i) {
            TYP_ATIMETICKS t = timeout;
            if (UART_RECV(1, buf, sizeof buf, &t) != ERR_COM_TIMEOUT) printf("[not a time-out]");
        }
        plat_con_flush();
    });
    return o.out;
}

}  // namespace

TEST(Timer, DeadlineRuleHoldsAcrossTheWrap) {
    struct Case {
        WORD now, deadline;
        int16_t left;
    } cases[] = {
        {100, 118, 18}, {118, 118, 0}, {119, 118, -1},
        {0xFFF0, 0x0002, 18},            // deadline taken before the wrap
        {0x0002, 0x0002, 0}, {0x0003, 0x0002, -1},
        {0xFFFF, 0x7FFE, 32767},         // the longest wait the rule can tell
    };
    plat_tick_manual(true, 0);
    for (const Case& c : cases) {
        plat_tick_set(c.now);
        EXPECT_EQ(SYSTEMTIMER(), c.now);
        EXPECT_EQ(ticks_left_to(c.deadline), c.left) << "now " << c.now << " deadline " << c.deadline;
    }
    plat_tick_manual(false, 0);
}

TEST(Timer, RealTickSourceRunsAtTheTimerRate) {
    plat_tick_manual(false, 0);
    uint64_t m0 = plat_msec_now();
    WORD t0 = SYSTEMTIMER();
    usleep(300000);
    WORD t1 = SYSTEMTIMER();
    uint64_t m1 = plat_msec_now();
    double expected = double(m1 - m0) * 1193182.0 / 65536000.0;
    int16_t moved = int16_t(WORD(t1 - t0));
    // Whole ticks only, and each clock read rounds: within one tick.
    EXPECT_NEAR(moved, expected, 1.0);
}

TEST(Timer, HookInstallsOnceAndIsGivenBackOnce) {
    ASSERT_EQ(OLDVECTOR, nullptr);
    TIMERSQUIT();  // without a prior TIMERSINIT: nothing happens
    EXPECT_EQ(OLDVECTOR, nullptr);
    TIMERSINIT();
    const void* first = OLDVECTOR;
    ASSERT_NE(first, nullptr);
    TIMERSINIT();  // a second install keeps the handler found the first time
    EXPECT_EQ(OLDVECTOR, first);
    TIMERSQUIT();
    EXPECT_EQ(OLDVECTOR, nullptr);
    TIMERSQUIT();
    EXPECT_EQ(OLDVECTOR, nullptr);
}

TEST(Timer, IndicatorsDuringWaits) {
    struct Case {
        const char* what;
        WORD start;
        TYP_ATIMETICKS timeout;
        BYTE tickerflag;
        int calls;
        std::string out;
    } cases[] = {
        {"a wait of 18 ticks or less prints no dot", 1000, 18, 1, 1, ""},
        {"first dot 18 ticks after the first idle pass", 1000, 19, 1, 1, DOT},
        {"a dot per 18 ticks", 1000, 55, 1, 1, DOT + DOT + DOT},
        {"every call starts the period afresh", 1000, 10, 1, 3, ""},
        {"an expiry of 0 reads as not armed: one period passes silently", 65500, 55, 1, 1, DOT + DOT},
        {"the flasher starts light and alternates", 1000, 91, 0, 1, LIGHT + DARK},
        {"the flasher's shade carries over to the next call", 1000, 50, 0, 3, LIGHT + DARK + LIGHT},
        {"a wait below 45 ticks shows no shade", 1000, 45, 0, 1, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(indicators_of_wait(c.start, c.timeout, c.tickerflag, c.calls), c.out) << c.what;
    }
}

TEST(Timer, IndicatorTimersDirectly) {
    plat_tick_manual(true, 0);
    pctimer_reset();
    plat_tick_set(200);
    TICKER_TMR();
    EXPECT_EQ(TICKERTMR, 218);  // armed, nothing printed
    EXPECT_EQ(indicator_due(7), 218);
    TICKERFLAG = 0;
    EXPECT_EQ(indicator_due(7), 7);  // the flasher is not armed
    pctimer_reset();
    plat_tick_manual(false, 0);
}

TEST(Timer, WaitsRunOutExactlyOnTimeAcrossTheWrap) {
    for (WORD start : {WORD(1000), WORD(0xFFF0), WORD(0xFFFF), WORD(0x7FF0)}) {
        Line line;
        plat_tick_set(start);
        BYTE buf[525];
        TYP_ATIMETICKS t = 30;
        EXPECT_EQ(UART_RECV(1, buf, sizeof buf, &t), ERR_COM_TIMEOUT) << start;
        EXPECT_EQ(t, 0) << start;
        EXPECT_EQ(SYSTEMTIMER(), WORD(start + 30)) << start;
        line.back_up();
        plat_tick_set(start);
        EXPECT_EQ(UART_SEND(1, buf, 100, 30), ERR_COM_TIMEOUT) << start;
        EXPECT_EQ(SYSTEMTIMER(), WORD(start + 30)) << start;
    }
}
