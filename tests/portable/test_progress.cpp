// The progress display: the spinner, the backspaces that follow the old
// value's width, whole lines from 0 to 100, and the figure as an exact
// integer quotient (every host; the console's raw bytes forced).
#include "platform/platform_seams.h"
#include "ui/pcui.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two characters forward and two backspaces leave the cursor where it was, right behind the
// figure.
const std::string SPIN[4] = {" \xB3\b\b", " /\b\b", " -\b\b", " \\\b\b"};

// Runs `fn` from program start and returns what it printed.
std::string shown(const std::function<void()>& fn) {
    return support::run_in_child([&] {
        pcui_reset();
        plat_con_force_raw(true);
        fn();
    }).out;
}

TEST(Progress, SpinnerCyclesThroughItsFourCharacters) {
    std::string out = shown([] {
        for (int i = 0; i < 5; i++) SPINNER();
    });
    EXPECT_EQ(out, SPIN[0] + SPIN[1] + SPIN[2] + SPIN[3] + SPIN[0]);
}

TEST(Progress, BackspacesFollowTheWidthOfTheOldValue) {
    // The backspaces cover the old figure with its " %": three for "9 %", five for "100 %".
    const struct {
        int16_t from, to;
        std::string figure;
    } cases[] = {
        {0, 5, "\b\b\b5 %"},        {9, 10, "\b\b\b10 %"},     {10, 11, "\b\b\b\b11 %"},
        {99, 100, "\b\b\b\b100 %"}, {0, 100, "\b\b\b100 %"},   {100, 7, "\b\b\b\b\b7 %"},
        {42, 3, "\b\b\b\b3 %"},
    };
    for (auto& c : cases) {
        int16_t counter = c.from;
        std::string out = shown([&] {
            PUT_PERCENT(&counter, c.to);
            // The stored value decides the next call: the same value is spinner only.
            PUT_PERCENT(&counter, c.to);
        });
        EXPECT_EQ(out, SPIN[0] + c.figure + SPIN[1]) << c.from << " -> " << c.to;
    }
}

TEST(Progress, ASecondLineContinuesTheSpinner) {
    std::string out = shown([] {
        int16_t a = 0, b = 0;
        PUT_PERCENT(&a, 0);
        PUT_PERCENT(&a, 0);
        PUT_PERCENT(&a, 0);
        PUT_PERCENT(&b, 0);
        PUT_PERCENT(&b, 0);
    });
    EXPECT_EQ(out, SPIN[0] + SPIN[1] + SPIN[2] + SPIN[3] + SPIN[0]);
}

TEST(Progress, AWholeLineFromZeroToHundred) {
    std::string out = shown([] {
        int16_t p = 0;
        plat_con_printf("\n%s: %d %%", "Verifying", p);
        for (int16_t n = 0; n <= 100; n += 25) PUT_PERCENT(&p, n);
    });
    EXPECT_EQ(out, "\nVerifying: 0 %" + SPIN[0] + SPIN[1] + "\b\b\b25 %" + SPIN[2] + "\b\b\b\b50 %" +
                       SPIN[3] + "\b\b\b\b75 %" + SPIN[0] + "\b\b\b\b100 %");
}

}  // namespace

namespace {

// The figure a download or a CRC check shows, as a table of cases. 14848
// of 25600 is 58 % exactly, which a double, division first, makes 57.
TEST(Progress, FigureIsTheExactQuotientWithTheFractionCutOff) {
    struct Case {
        DWORD done, total;
        int16_t want;
    };
    const Case cases[] = {
        {0, 1002, 0},
        {512, 1002, 51},
        {1002, 1002, 100},
        {29, 100, 29},
        {57, 100, 57},
        {999, 1000, 99},
        {4096, 8192, 50},
        {1004, 1002, 100},
        {2004, 1002, 200},
        {14848, 25600, 58},
        {0xFFFFFFFFu, 1, 32767},
        {5, 0, 100},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 100},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percent_of(c.done, c.total), c.want) << c.done << " of " << c.total;
    }
}

}  // namespace
