#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace {

// The fixture every X11 test relies on: a private server that starts and reports its display.
TEST(XvfbServer, StartsAndReportsDisplay) {
    testsupport::XvfbServer x(640, 480);
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(x.display().front(), ':');
}

}  // namespace
