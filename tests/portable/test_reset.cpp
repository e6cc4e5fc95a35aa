// The reset that the test main runs before each test: state one test leaves
// behind in the modules is gone when the next one starts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "files/pcfile.h"
#include "platform/platform_seams.h"
#include "steps/cardupfn.h"
#include "support/support.h"
#include "ui/pcui.h"

namespace {

TEST(ModuleReset, RunSettingsStepsAndFileStateBackToProgramStart) {
    static const device dev = {1, 2};
    GROUPID = 3;
    CARDLIST[0] = 9;
    FORCEDNLOAD = 1;
    DevicePtr = &dev;
    CardId = 7;
    CURFILEHANDLE = 5;
    plat_errno_set(4);
    plat_file_fail_at(PLAT_FILE_OPEN, 1, EACCES);

    support::reset_modules();
    EXPECT_EQ(GROUPID, 0);
    EXPECT_EQ(CARDLIST[0], 0);
    EXPECT_EQ(FORCEDNLOAD, 0);
    EXPECT_EQ(DevicePtr, nullptr);
    EXPECT_EQ(CardId, 0);
    EXPECT_EQ(CURFILEHANDLE, 0);
    EXPECT_EQ(plat_errno(), 0);
    // The armed failure is gone: the next open reaches the file.
    support::TempDir tmp;
    tmp.write("f", {1, 2, 3});
    int h = plat_file_open(tmp.file("f").c_str());
    EXPECT_GT(h, 0);
    if (h > 0) {
        EXPECT_EQ(plat_file_close(h), 0);
    }
}

}  // namespace
