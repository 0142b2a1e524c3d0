// The XGetImage fallback when XShm cannot be used, and a server that goes away under a capturer.
#include <gtest/gtest.h>

#include "core/capture/capture.hpp"
#include "tests/capture/bare_xvfb.hpp"
#include "tests/capture/x_screen.hpp"
#include "tests/support/test_support.hpp"

namespace core::capture {
namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one character on, so overlapping matches count too: aa is found twice in
    // aaa.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(CaptureFallback, WithoutMitShmTheXGetImageCapturerIsUsedAndTheFailureLoggedOnce) {
    testsupport::TempDir tmp;
    testsupport::ScopedEnv env;
    // An inherited TAVRUNE_CAPTURE could choose the capturer by itself, so it is removed.
    env.set("TAVRUNE_CONFIG_DIR", tmp.path().string()).unset("TAVRUNE_CAPTURE");
    captest::BareXvfb server({"-extension", "MIT-SHM"});
    ASSERT_TRUE(server.ok());
    captest::DesktopScope desk(server.display());
    // The second opening meets the same failure and must add no second line to the log.
    for (int i = 0; i < 2; ++i) {
        auto c = open_capturer(0);
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        EXPECT_EQ((*c)->name(), "xgetimage");
        std::vector<std::uint8_t> frame;
        EXPECT_TRUE((*c)->grab(frame).has_value());
        // Four bytes a pixel: 320 * 240 * 4 = 307200.
        EXPECT_EQ(frame.size(), 320u * 240 * 4);
    }
    const auto log = testsupport::read_text(tmp.path() / "tavrune.log");
    EXPECT_EQ(count_of(log, "[capture] XShm unavailable, using XGetImage: the X server has no MIT-SHM extension\n"),
              1u)
        << log;
}

TEST(CaptureFallback, GdiSelectionWritesNoFallbackLine) {
    testsupport::TempDir tmp;
    testsupport::ScopedEnv env;
    // Plain capture chosen on purpose is no failure, so the log must not speak of one.
    env.set("TAVRUNE_CONFIG_DIR", tmp.path().string()).set("TAVRUNE_CAPTURE", "gdi");
    captest::XScreen screen(320, 240);
    ASSERT_TRUE(screen.ok());
    captest::DesktopScope desk(screen.name());
    auto c = open_capturer(0);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ((*c)->name(), "xgetimage");
    EXPECT_EQ(testsupport::read_text(tmp.path() / "tavrune.log").find("unavailable"), std::string::npos);
}

TEST(CaptureFallback, AServerThatGoesAwayFailsTheGrabInsteadOfEndingTheProcess) {
    testsupport::TempDir tmp;
    testsupport::ScopedEnv env;
    env.set("TAVRUNE_CONFIG_DIR", tmp.path().string());
    for (const char* mode : {"", "gdi"}) {
        env.set("TAVRUNE_CAPTURE", mode);
        // Held by pointer so that the server can be ended while the capturer still uses its
        // display; each mode gets a server of its own.
        auto server = std::make_unique<captest::BareXvfb>(std::vector<std::string>{});
        ASSERT_TRUE(server->ok());
        captest::DesktopScope desk(server->display());
        auto c = open_capturer(0);
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        std::vector<std::uint8_t> frame;
        // A first good grab shows that the later failures come from the lost server.
        ASSERT_TRUE((*c)->grab(frame).has_value());
        // The destructor waits for the process, so the server is gone before the next grab.
        server.reset();
        EXPECT_FALSE((*c)->grab(frame).has_value()) << mode;
        // A second try must also fail and return, not only the first that meets the broken
        // connection.
        EXPECT_FALSE((*c)->grab(frame).has_value()) << mode;
        c->reset();  // tearing down on a dead connection is quiet too
    }
}

}  // namespace
}  // namespace core::capture
