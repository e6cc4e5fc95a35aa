// End-to-end: runs that end badly must say so and leave the line usable: a
// failure never exits 0, every way of being told to stop puts the port back,
// and what reaches the card is what the run checked.
#if defined(CARDUP_BIN) && defined(CARDSIM_BIN)

#include <gtest/gtest.h>

#include <string>

#include "test_e2e.h"

using namespace e2e;

namespace {

const std::string FAILED = "Software Download Unsuccessful!";

// ---- A failure never exits 0 --------------------------------------------------------------

// A card status whose low byte is 0 (a two-byte status, or one read as a
// negative number) ends the run with the failure verdict and a non-zero status.
TEST(EndToEndSafety, CardStatusWhoseLowByteIsZeroFailsTheRun) {
    const struct {
        unsigned status;
        const char* line;
    } cases[] = {
        {0x0100, "**Error** Unknow Error Returned from NAC"},
        {0x4600, "**Error** Unknow Error Returned from NAC"},
        {0xFF00, "**Error** -256"},
    };
    OpcodeSpec op;
    op.records = false;
    op.size = 2000;
    auto fw = make_firmware({2, 1000, {4}}, &op);
    for (auto& c : cases) {
        RunOptions o;
        o.sim_args = {"--work-space=32", "--status=erase," + std::to_string(c.status)};
        Outcome r = run_download(*fw, o);
        EXPECT_EQ(r.status, 3) << c.status << "\n" << joined(r);
        EXPECT_EQ(verdict(r), FAILED) << joined(r);
        EXPECT_NE(r.out.find(std::string("\n") + c.line + "\n"), std::string::npos) << joined(r);
    }
}

}  // namespace

#endif  // CARDUP_BIN && CARDSIM_BIN
