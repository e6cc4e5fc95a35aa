// The test program's main: every test starts from the state of program
// start, whichever test ran before it in the process (gtest_shuffle, the
// Windows suite, a filter), so that each test stands alone.
#include "support.h"

#include <gtest/gtest.h>

#include "files/pcfile.h"
#include "hw/pctimer.h"
#include "hw/pcuart.h"
#include "platform/platform_seams.h"
#include "protocol/pccount.h"
#include "protocol/pcmsg.h"
#include "protocol/pcomapi.h"
#include "protocol/pctrace.h"
#include "report/report.h"
#include "steps/cardupfn.h"
#include "ui/pcui.h"

namespace support {

void reset_modules() {
    for (BYTE port = 1; port <= 4; port++) UART_CLOSE(port);
    plat_port_set_flow(true);
    trace_close();
    TIMERSQUIT();
    pctimer_reset();
    plat_tick_manual(false, 0);
    pcmsg_reset();
    snd_rcv_reset();
    card_status_reset();
    link_counts_reset();
    cardupfn_init(nullptr);
    pcui_reset();
    CURFILEHANDLE = 0;
    fw_seen_reset();
    for (BYTE sw_typ = SW_NAC; sw_typ <= SW_SDL; sw_typ++) fw_unchecked(sw_typ);
    report_reset();
    plat_errno_set(0);
    for (int op = 0; op < PLAT_FILE_OPS; op++) plat_file_fail_at(op, 0, 0);
    plat_con_reset();
}

}  // namespace support

namespace {

struct ResetBeforeEachTest : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { support::reset_modules(); }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new ResetBeforeEachTest);
    return RUN_ALL_TESTS();
}
