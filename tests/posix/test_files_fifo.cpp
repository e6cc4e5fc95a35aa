// A FIFO given as a firmware file (POSIX: Windows has none).
#include "platform/platform.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(FileHandles, AFifoIsRefusedWithoutWaiting) {
    support::TempDir tmp;
    ASSERT_EQ(mkfifo(tmp.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(plat_file_open(tmp.file("fifo").c_str()), -1);
    EXPECT_EQ(plat_errno(), 3);
    plat_errno_set(0);
}
