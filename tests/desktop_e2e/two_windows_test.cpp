// Two copies of tavrune-remote, each on its own X server, driven only through those servers: the
// host's ID and password typed into the viewer's home page and partner dialog, the consent answered
// on the host's display, the colour bars seen in the viewer's window, the session ended from its tab.
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/app_e2e/child.hpp"
#include "tests/support/test_support.hpp"
#include "tools/demo/harness/png_writer.hpp"
#include "tools/demo/harness/test_picture.hpp"
#include "tools/desktop-driver/items.hpp"
#include "tools/desktop-driver/x_input.hpp"
#include "tools/signal-server/fixture.hpp"

namespace desktop_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace dd = tools::desktop_driver;

const std::string kTitle = "Tavrune Remote";

struct Copy {
    fs::path folder;
    std::string display;
    std::unique_ptr<app_e2e::Child> child;
    fs::path items() const { return folder / "items.jsonl"; }
    std::string log() const { return testsupport::read_text(folder / "config" / "tavrune.log"); }
};

std::map<std::string, std::string> copy_env(const fs::path& folder, const std::string& display, const std::string& server) {
    fs::create_directories(folder / "config");
    fs::create_directories(folder / "profile");
    return {{"DISPLAY", display},
            {"TAVRUNE_CONFIG_DIR", (folder / "config").string()},
            {"TAVRUNE_USER_PROFILE", (folder / "profile").string()},
            {"TAVRUNE_MACHINE_FILE", (folder / "machine.json").string()},
            {"TAVRUNE_SERVER", server},
            {"TAVRUNE_UI_TEST", "1"},
            {"TAVRUNE_UI_ITEMS_FILE", (folder / "items.jsonl").string()},
            {"BIND_IP", "127.0.0.1"}};
}

// Pixels of the shot within `tol` of the colour.
std::size_t count_near(const core::record::RgbaFrame& f, tools::demo::Rgb c, int tol) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < f.pixels.size(); i += 4) {
        if (std::abs(f.pixels[i] - c.r) <= tol && std::abs(f.pixels[i + 1] - c.g) <= tol &&
            std::abs(f.pixels[i + 2] - c.b) <= tol)
            ++n;
    }
    return n;
}

void save_shot(const std::string& display, const std::string& name) {
    const fs::path dir = fs::path(TAVRUNE_SCREENSHOT_DIR);
    fs::create_directories(dir);
    if (auto shot = dd::screenshot(display)) (void)tools::demo::write_png(dir / (name + ".png"), *shot);
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

class TwoWindows : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host_x.ok());
        ASSERT_TRUE(viewer_x.ok());
        ASSERT_TRUE(server.start().has_value());
    }

    // Clicks the widget labelled `label` in the copy's window; fails with the copy's log.
    void click(const Copy& c, const std::string& label, std::chrono::milliseconds limit = 15s) {
        const auto at = dd::wait_item(c.display, kTitle, c.items(), label, limit);
        ASSERT_TRUE(at) << "no \"" << label << "\" on " << c.display << "; tavrune.log:\n" << c.log();
        ASSERT_TRUE(dd::click(c.display, at->x, at->y).has_value());
        std::this_thread::sleep_for(150ms);
    }

    testsupport::TempDir dir;
    testsupport::XvfbServer host_x{1280, 720};
    testsupport::XvfbServer viewer_x{1280, 800};
    tools::signal_server::SignalServer server;
};

TEST_F(TwoWindows, TypedCredentialsConsentAndBars) {
    Copy host{dir.path() / "host", host_x.display(), nullptr};
    host.child = std::make_unique<app_e2e::Child>(TAVRUNE_REMOTE_BIN, std::vector<std::string>{},
                                                  copy_env(host.folder, host.display, server.url()));
    static const std::regex cred_re(R"(CRED ([0-9]{9}) (\S+))");
    std::string id, password;
    for (int i = 0; i < 50 && id.empty(); ++i) {
        const auto line = host.child->line(15s);
        if (!line) break;
        std::smatch m;
        if (std::regex_match(*line, m, cred_re)) {
            id = m[1];
            password = m[2];
        }
    }
    ASSERT_FALSE(id.empty()) << "host printed no CRED line; tavrune.log:\n" << host.log();

    Copy viewer{dir.path() / "viewer", viewer_x.display(), nullptr};
    viewer.child = std::make_unique<app_e2e::Child>(TAVRUNE_REMOTE_BIN, std::vector<std::string>{},
                                                    copy_env(viewer.folder, viewer.display, server.url()));
    ASSERT_TRUE(viewer.child->started());

    ASSERT_NO_FATAL_FAILURE(click(viewer, "connect-id", 20s));
    save_shot(viewer.display, "e2e-01-viewer-home");
    ASSERT_TRUE(dd::type_ascii(viewer.display, id).has_value());
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Bağlan  →"));
    ASSERT_NO_FATAL_FAILURE(click(viewer, "partner-password"));
    // The dialog takes the focus a frame after it is laid out.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(dd::type_ascii(viewer.display, password).has_value());
    save_shot(viewer.display, "e2e-02-viewer-partner-dialog");
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Bağlan##partner"));

    // The customer answers on the host's own display.
    const auto allow = dd::wait_item(host.display, kTitle, host.items(), "İzin ver", 30s);
    save_shot(host.display, "e2e-03-host-consent");
    ASSERT_TRUE(allow) << "no consent on the host; host log:\n" << host.log() << "\nviewer log:\n" << viewer.log();
    ASSERT_TRUE(dd::click(host.display, allow->x, allow->y).has_value());

    // Then the host's screen shows the bars, and so must the viewer's picture.
    auto picture = tools::demo::TestPicture::start(host.display, false);
    ASSERT_TRUE(picture.has_value());
    const std::array<tools::demo::Rgb, 3> probes = {{{255, 255, 0}, {0, 255, 255}, {255, 0, 255}}};
    core::record::RgbaFrame last;
    const bool bars = wait_for(
        [&] {
            auto shot = dd::screenshot(viewer.display);
            if (!shot) return false;
            last = std::move(*shot);
            for (const auto& c : probes) {
                if (count_near(last, c, 40) < 5000) return false;
            }
            return true;
        },
        40s);
    save_shot(viewer.display, "e2e-04-viewer-session");
    ASSERT_TRUE(bars) << "the viewer's window never showed the bars (" << count_near(last, probes[0], 40)
                      << " yellow pixels); viewer log:\n"
                      << viewer.log();

    ASSERT_NO_FATAL_FAILURE(click(viewer, "Bağlantıyı kes", 10s));
    std::this_thread::sleep_for(1s);
    save_shot(viewer.display, "e2e-05-viewer-after-end");

    EXPECT_TRUE(wait_for(
        [&] {
            return testsupport::read_text(viewer.folder / "config" / "history.jsonl").find(id) != std::string::npos;
        },
        15s))
        << "no history Record for " << id;
    std::string audit;
    EXPECT_TRUE(wait_for(
        [&] {
            audit = testsupport::read_text(host.folder / "config" / "audit.jsonl");
            const auto req = audit.find("\"request\"");
            const auto ok = audit.find("\"allowed\"");
            const auto end = audit.find("\"ended\"");
            return req != std::string::npos && ok != std::string::npos && end != std::string::npos && req < ok &&
                   ok < end;
        },
        20s))
        << audit;
    viewer.child->stop();
    host.child->stop();
}

}  // namespace
}  // namespace desktop_e2e
