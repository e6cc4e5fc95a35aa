// Where the run is: the phase of each row of the four procedure tables, in
// the order a run meets them, and the operation code's figure kept for the
// record.
#include "driver/cardup.h"
#include "steps/cardupfn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The phases of group `g`'s table as the driver's loop sets them, one
// name per change.
std::vector<std::string> phases_of(int g) {
    cardupfn_init(GROUPFN);
    std::vector<std::string> v;
    for (const primitive* row = GROUPFN[g].primitive; row->fn_code != fn_end_of_table; row++) {
        step_phase_row(row);
        if (v.empty() || v.back() != phase_name(step_where().phase)) v.push_back(phase_name(step_where().phase));
    }
    return v;
}

}  // namespace

TEST(Phase, EachTableRowHasItsPhase) {
    using V = std::vector<std::string>;
    EXPECT_EQ(phases_of(1), (V{"files", "trigger", "loader", "start", "program", "crc", "reboot"}));
    EXPECT_EQ(phases_of(2), (V{"files", "trigger", "loader", "start", "program", "crc", "reboot"}));
    EXPECT_EQ(phases_of(3), (V{"files", "trigger", "loader", "start"}));
    EXPECT_EQ(phases_of(4), (V{"files", "trigger", "loader", "start"}));
    cardupfn_init(GROUPFN);
    EXPECT_STREQ(phase_name(step_where().phase), "args") << "before the first row";
}

TEST(Phase, TheFigureIsKeptUpTo100) {
    cardupfn_init(GROUPFN);
    EXPECT_EQ(step_where().percent, -1);
    for (int16_t p : {0, 5, 99, 100}) {
        opcode_percent_shown(p);
        EXPECT_EQ(step_where().percent, p);
    }
    opcode_percent_shown(103);  // bytes behind a trailer
    EXPECT_EQ(step_where().percent, 100);
}
