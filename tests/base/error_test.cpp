/*
 * Checks that context put around a failed result becomes the outermost message, while the original
 * cause stays reachable and the joined text runs from outer to inner.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace {

base::Result<int> inner() { return base::fail("cause {}", 7); }
base::Result<int> outer() { return base::with_context(inner(), "loading settings"); }

TEST(Error, ChainKeepsOuterFirst) {
    const auto r = outer();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "loading settings");
    EXPECT_EQ(r.error().root_cause(), "cause 7");
    EXPECT_EQ(r.error().to_string(), "loading settings: cause 7");
    EXPECT_EQ(r.error().chain().size(), 2u);
}

}  // namespace
