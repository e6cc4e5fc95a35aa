#include <gtest/gtest.h>
#include "text.h"
TEST(StationText, Placeholder) { EXPECT_TRUE(station::tag_key_ok("a")); }
