// One viewer copy with three tabs to three host copies, through the real windows: the first host
// reachable only through the relay (its WebRTC address is IPv6 loopback, the viewer's IPv4, so no
// candidate pair exists), the other two over WebRTC. Each host's screen is one solid colour, so the
// viewer's screenshot tells whose picture a tab shows; each host's colour window also notes the
// keys that reach it. Switching tabs moves the picture and the typing, closing one tab leaves the
// others running, and the history keeps one Record per host.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/app_e2e/child.hpp"
#include "tests/desktop_e2e/window_steps.hpp"
#include "tests/support/test_support.hpp"
#include "tools/demo/harness/time_scale.hpp"
#include "tools/desktop-driver/items.hpp"
#include "tools/desktop-driver/x_input.hpp"
#include "tools/desktop-driver/x_keys.hpp"
#include "tools/signal-server/fixture.hpp"

namespace desktop_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace dd = tools::desktop_driver;

const std::string kTitle = "Tavrune Remote";
constexpr int kHostWidth = 640, kHostHeight = 480;

struct Rgb {
    int r = 0, g = 0, b = 0;
    std::uint32_t pixel() const { return static_cast<std::uint32_t>(r << 16 | g << 8 | b); }
};

struct Copy {
    std::string name;
    fs::path folder;
    std::string display;
    std::unique_ptr<app_e2e::Child> child;
    std::string id;  // the device ID of a host copy
    fs::path items() const { return folder / "items.jsonl"; }
    std::string log() const { return testsupport::read_text(folder / "config" / "tavrune.log"); }
};

// Empty when at least 7 of 9 points spread over the picture show `want` within the codec's error
// (the host's pointer may cover one); else what the last wrong point showed.
std::string colour_mismatch(const core::record::RgbaFrame& shot, const Picture& p, Rgb want) {
    int good = 0;
    std::string last;
    for (const float fy : {0.2f, 0.5f, 0.8f}) {
        for (const float fx : {0.2f, 0.5f, 0.8f}) {
            const dd::Point v = p.to_view({static_cast<int>(fx * kHostWidth), static_cast<int>(fy * kHostHeight)});
            if (v.x < 0 || v.y < 0 || v.x >= static_cast<int>(shot.width) || v.y >= static_cast<int>(shot.height))
                return "the picture maps outside the screen";
            const auto* px = &shot.pixels[(static_cast<std::size_t>(v.y) * shot.width + static_cast<std::size_t>(v.x)) * 4];
            if (std::abs(px[0] - want.r) <= 40 && std::abs(px[1] - want.g) <= 40 && std::abs(px[2] - want.b) <= 40) {
                ++good;
            } else {
                last = fmt::format("{},{} is {},{},{}", v.x, v.y, px[0], px[1], px[2]);
            }
        }
    }
    return good >= 7 ? std::string() : last;
}

// The first host's WebRTC needs an IPv6 loopback address to bind.
bool ipv6_loopback_usable() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

// The latest "quality set to ..." line of a host's log, or empty.
std::string last_quality(const Copy& host) {
    const std::string log = host.log();
    const auto at = log.rfind("quality set to ");
    if (at == std::string::npos) return {};
    return log.substr(at, log.find('\n', at) - at);
}

class Tabs : public testing::Test {
protected:
    static constexpr std::size_t kHosts = 3;
    // Saturated and far apart after 4:2:0 subsampling.
    const std::array<Rgb, kHosts> colours_{{{220, 30, 30}, {30, 200, 60}, {40, 60, 230}}};
    const Rgb recoloured_{230, 210, 30};

    void SetUp() override {
        ASSERT_TRUE(ipv6_loopback_usable()) << "::1 cannot be bound: the relay host's WebRTC candidates live there";
        ASSERT_TRUE(viewer_x_.ok());
        for (auto& x : host_x_) ASSERT_TRUE(x.ok());
        // The viewer's display has a window manager, as a person's has: focus on click.
        viewer_wm_ = std::make_unique<app_e2e::Child>("/usr/bin/openbox", std::vector<std::string>{"--sm-disable"},
                                                      std::map<std::string, std::string>{{"DISPLAY", viewer_x_.display()}});
        ASSERT_TRUE(viewer_wm_->started());
        ASSERT_TRUE(wait_for([&] { return dd::window_manager_running(viewer_x_.display()); }, kStartLimit))
            << "openbox did not start on " << viewer_x_.display();
        ASSERT_TRUE(server_.start().has_value());
    }

    // The host copies with a permanent password (no consent to answer), started side by side; the
    // first one's WebRTC candidates are on IPv6 loopback only.
    void start_hosts() {
        for (std::size_t i = 0; i < kHosts; ++i) {
            Copy& h = hosts_[i];
            h.name = fmt::format("host {}", i + 1);
            h.folder = dir_.path() / fmt::format("host-{}", i + 1);
            h.display = host_x_[i].display();
            const auto env = copy_env(h.folder, h.display, server_.url(), i == 0 ? "::1" : "127.0.0.1");
            ASSERT_EQ(app_e2e::run(TAVRUNE_REMOTE_BIN, {"--set-unattended", password_}, env, tools::demo::scaled(kStartLimit)),
                      std::optional<int>(0));
            h.child = std::make_unique<app_e2e::Child>(TAVRUNE_REMOTE_BIN, std::vector<std::string>{}, env);
            ASSERT_TRUE(h.child->started());
        }
        for (auto& h : hosts_) {
            std::string seen;
            if (auto cred = read_credentials(*h.child, kStartLimit, &seen)) h.id = cred->id;
            ASSERT_FALSE(h.id.empty()) << h.name << " printed no CRED line; it printed:\n" << seen << "tavrune.log:\n"
                                       << h.log();
        }
    }

    std::string logs() const {
        std::string out = "viewer log:\n" + viewer_.log();
        for (const auto& h : hosts_) out += fmt::format("\n{} log:\n{}", h.name, h.log());
        return out;
    }

    // As a hand clicks: over the spot first, then a press held for a moment.
    void press(dd::Point at) {
        ASSERT_TRUE(dd::move_pointer(viewer_.display, at.x, at.y).has_value());
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(dd::button(viewer_.display, true).has_value());
        std::this_thread::sleep_for(80ms);
        ASSERT_TRUE(dd::button(viewer_.display, false).has_value());
        std::this_thread::sleep_for(150ms);
    }

    // Where the widget has settled: a dialog that has just opened is laid out over a few frames,
    // and a slow frame may show it at its first place.
    void click(const std::string& label, std::chrono::milliseconds limit = kStepLimit) {
        const auto at = settled(viewer_.display, kTitle, viewer_.items(), label, limit);
        ASSERT_TRUE(at) << "no \"" << label << "\" in the viewer window; " << seen_labels(viewer_.items()) << "\n"
                        << logs();
        ASSERT_NO_FATAL_FAILURE(press(*at));
    }

    bool has_item(const std::string& label) const {
        const auto items = dd::read_items(viewer_.items());
        return std::any_of(items.begin(), items.end(), [&](const dd::Item& it) { return it.label == label || it.id == label; });
    }

    // The ID and password typed into the home page and the partner dialog; done once the new tab
    // is in front and connected (its bar is there).
    void open_tab(std::size_t host) {
        if (has_item("Ana sayfa")) {
            ASSERT_NO_FATAL_FAILURE(click("Ana sayfa"));
        }
        ASSERT_NO_FATAL_FAILURE(click("connect-id", kStartLimit));
        ASSERT_TRUE(dd::type_ascii(viewer_.display, hosts_[host].id).has_value());
        ASSERT_NO_FATAL_FAILURE(click("Bağlan  →"));
        ASSERT_NO_FATAL_FAILURE(click("partner-password"));
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(dd::type_ascii(viewer_.display, password_).has_value());
        ASSERT_NO_FATAL_FAILURE(click("Bağlan##partner"));
        ASSERT_TRUE(wait_shown(viewer_.display, kTitle, viewer_.items(), "Diğer", kSessionLimit))
            << "tab to " << hosts_[host].name << " did not connect: no session bar (\"Diğer\"); "
            << seen_labels(viewer_.items()) << "\n" << logs();
        // The host's own windows have settled: its colour goes over them.
        auto catcher = dd::KeyCatcher::open(hosts_[host].display, 0, 0, kHostWidth, kHostHeight, colours_[host].pixel());
        ASSERT_TRUE(catcher.has_value());
        catchers_[host] = std::move(*catcher);
    }

    Picture picture() const {
        const auto origin = dd::window_origin(viewer_.display, kTitle);
        const auto size = dd::window_size(viewer_.display, kTitle);
        EXPECT_TRUE(origin && size);
        if (!origin || !size) return {};
        return fitted_picture(*origin, *size, kHostWidth, kHostHeight);
    }

    // The view shows `want` in the fitted picture (a tab brought to the front gets its next picture
    // at the focused rate).
    void expect_picture(Rgb want, const std::string& what) {
        const Picture p = picture();
        std::string mismatch = "no screenshot";
        const bool shown = wait_for(
            [&] {
                auto shot = dd::screenshot(viewer_.display);
                if (!shot) return false;
                mismatch = colour_mismatch(*shot, p, want);
                return mismatch.empty();
            },
            kStepLimit);
        EXPECT_TRUE(shown) << what << ": " << mismatch << "\n" << logs();
    }

    // Types `letter` into the view (the pointer over the picture) and checks that it reaches the
    // host `to` only: every host's keys so far are compared with what each should have.
    void type_into(std::size_t to, std::uint32_t letter) {
        // Each time a spot the host's pointer is not at yet, so that its arrival shows the view
        // has the pointer and passes input to this session.
        const dd::Point target{kHostWidth / 2 + 6 * (pointer_moves_++ % 4), kHostHeight / 2};
        const dd::Point over = picture().to_view(target);
        ASSERT_TRUE(dd::move_pointer(viewer_.display, over.x, over.y).has_value());
        std::optional<dd::Point> landed;
        ASSERT_TRUE(wait_for(
            [&] {
                landed = dd::pointer_position(hosts_[to].display);
                return landed && std::abs(landed->x - target.x) <= 2 && std::abs(landed->y - target.y) <= 2;
            },
            kStepLimit))
            << "the pointer over the view did not reach " << hosts_[to].name << ": its pointer is at "
            << (landed ? fmt::format("{},{}", landed->x, landed->y) : "an unknown place") << ", not "
            << target.x << "," << target.y << "\n" << logs();
        catchers_[to]->focus();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(dd::tap(viewer_.display, letter).has_value());
        for (int i = 0; i < 3; ++i) typed_[to].push_back(letter);
        const bool arrived = wait_for([&] { return catchers_[to]->pressed() == typed_[to]; }, kStepLimit);
        EXPECT_TRUE(arrived) << hosts_[to].name << " got " << catchers_[to]->pressed().size() << " keys, expected "
                             << typed_[to].size();
        // A key sent to another session lands there about as soon: every later step checks again.
        expect_no_stray_keys(hosts_[to].name);
    }

    // Every host has exactly the keys typed for it so far.
    void expect_no_stray_keys(const std::string& typed_for) {
        for (std::size_t h = 0; h < kHosts; ++h) {
            if (!catchers_[h]) continue;
            EXPECT_EQ(catchers_[h]->pressed(), typed_[h]) << "keys typed for " << typed_for << " reached "
                                                          << hosts_[h].name;
        }
    }

    std::string tab_name(std::size_t host) const {
        const std::string& id = hosts_[host].id;
        return id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6, 3);
    }
    // By its cross: the home page's recent connections show the same name.
    bool has_tab(std::size_t host) const { return has_item("× " + tab_name(host)); }
    // A click on the tab's name, left of its cross.
    void click_tab(std::size_t host) {
        const auto cross = wait_shown(viewer_.display, kTitle, viewer_.items(), "× " + tab_name(host), kStepLimit);
        ASSERT_TRUE(cross) << "no tab for " << hosts_[host].name << "; " << seen_labels(viewer_.items()) << "\n" << logs();
        ASSERT_NO_FATAL_FAILURE(press(dd::Point{cross->x - 50, cross->y}));
    }

    // Quality as the focus gives it: the host in front at its preset's 30 fps, the others at 5.
    void expect_quality(std::size_t front, const std::vector<std::size_t>& open) {
        for (const std::size_t h : open) {
            const std::string want = h == front ? "quality set to 2000 kbit/s, 30 fps" : "quality set to 2000 kbit/s, 5 fps";
            std::string got;
            EXPECT_TRUE(wait_for(
                [&] {
                    got = last_quality(hosts_[h]);
                    return got == want;
                },
                kStepLimit))
                << hosts_[h].name << ": \"" << got << "\", expected \"" << want << "\"";
        }
    }

    testsupport::TempDir dir_;
    testsupport::XvfbServer viewer_x_{1280, 800};
    std::array<testsupport::XvfbServer, kHosts> host_x_{testsupport::XvfbServer{kHostWidth, kHostHeight},
                                                         testsupport::XvfbServer{kHostWidth, kHostHeight},
                                                         testsupport::XvfbServer{kHostWidth, kHostHeight}};
    std::unique_ptr<app_e2e::Child> viewer_wm_;
    tools::signal_server::SignalServer server_;
    const std::string password_ = "tabs2024pass";
    std::array<Copy, kHosts> hosts_;
    Copy viewer_;
    std::array<std::unique_ptr<dd::KeyCatcher>, kHosts> catchers_;
    std::array<std::vector<std::uint32_t>, kHosts> typed_;
    int pointer_moves_ = 0;
};

TEST_F(Tabs, ThreeHostsOnBothPathsEachTabItsOwnPictureAndKeys) {
    ASSERT_NO_FATAL_FAILURE(start_hosts());
    viewer_ = Copy{"viewer", dir_.path() / "viewer", viewer_x_.display(), nullptr, {}};
    viewer_.child = std::make_unique<app_e2e::Child>(
        TAVRUNE_REMOTE_BIN, std::vector<std::string>{}, copy_env(viewer_.folder, viewer_.display, server_.url(), "127.0.0.1"));
    ASSERT_TRUE(viewer_.child->started());

    // Every tab registers with the viewer's one key: the first tab's relay must outlive the others.
    for (std::size_t h = 0; h < kHosts; ++h) {
        ASSERT_NO_FATAL_FAILURE(open_tab(h));
        expect_picture(colours_[h], fmt::format("the new tab to {}", hosts_[h].name));
        save_shot(viewer_.display, fmt::format("tabs/tabs-0{}-opened-{}", h + 1, h + 1));
    }
    save_shot(hosts_[0].display, "tabs/tabs-03-host-1");
    expect_quality(2, {0, 1, 2});
    ASSERT_NO_FATAL_FAILURE(type_into(2, 'c'));

    // Back to the first tab, then the second: picture, keys and frame rates follow the focus.
    ASSERT_NO_FATAL_FAILURE(click_tab(0));
    expect_picture(colours_[0], "tab 1 in front (relay)");
    save_shot(viewer_.display, "tabs/tabs-04-tab-1-in-front");
    expect_quality(0, {0, 1, 2});
    ASSERT_NO_FATAL_FAILURE(type_into(0, 'a'));
    ASSERT_NO_FATAL_FAILURE(click_tab(1));
    expect_picture(colours_[1], "tab 2 in front");
    save_shot(viewer_.display, "tabs/tabs-05-tab-2-in-front");
    expect_quality(1, {0, 1, 2});
    ASSERT_NO_FATAL_FAILURE(type_into(1, 'b'));

    // The second tab closes by its cross; the other two go on.
    ASSERT_NO_FATAL_FAILURE(click("× " + tab_name(1)));
    EXPECT_TRUE(wait_for(
        [&] {
            (void)dd::nudge_pointer(viewer_.display, 640, 420);
            return !has_tab(1) && has_tab(0) && has_tab(2);
        },
        kStepLimit))
        << "after closing tab 2: " << seen_labels(viewer_.items()) << "\n" << logs();
    save_shot(viewer_.display, "tabs/tabs-06-tab-2-closed");
    ASSERT_NO_FATAL_FAILURE(click_tab(0));
    expect_quality(0, {0, 2});
    // A new picture on the first host shows in its tab: the session is live, not a kept texture.
    catchers_[0].reset();
    auto recoloured = dd::KeyCatcher::open(hosts_[0].display, 0, 0, kHostWidth, kHostHeight, recoloured_.pixel());
    ASSERT_TRUE(recoloured.has_value());
    catchers_[0] = std::move(*recoloured);
    typed_[0].clear();
    expect_picture(recoloured_, "tab 1 after tab 2 closed");
    save_shot(viewer_.display, "tabs/tabs-07-tab-1-new-picture");
    ASSERT_NO_FATAL_FAILURE(type_into(0, 'd'));
    ASSERT_NO_FATAL_FAILURE(click_tab(2));
    expect_picture(colours_[2], "tab 3 after tab 2 closed");
    ASSERT_NO_FATAL_FAILURE(type_into(2, 'e'));
    save_shot(viewer_.display, "tabs/tabs-08-tab-3-in-front");

    // Only the first host's session went through the relay.
    std::map<std::string, int> relayed;
    for (const auto& m : server_.seen()) {
        if (m.tag == "relay_data") ++relayed[m.device_id];
    }
    EXPECT_GT(relayed[hosts_[0].id], 0) << "the first host sent no relay frames";
    EXPECT_EQ(relayed[hosts_[1].id], 0) << "the second host used the relay";
    EXPECT_EQ(relayed[hosts_[2].id], 0) << "the third host used the relay";

    // The rest close; one Record per host.
    for (const std::size_t h : {2u, 0u}) {
        ASSERT_NO_FATAL_FAILURE(click("× " + tab_name(h)));
        EXPECT_TRUE(wait_for(
            [&] {
                (void)dd::nudge_pointer(viewer_.display, 640, 420);
                return !has_tab(h);
            },
            kStepLimit))
            << "tab " << h + 1 << " stayed; " << seen_labels(viewer_.items()) << "\n" << logs();
    }
    save_shot(viewer_.display, "tabs/tabs-09-all-closed");
    expect_no_stray_keys("the last tab");
    std::string history;
    const auto records = [&](const std::string& id) {
        std::size_t n = 0;
        const std::string key = "\"device\":\"" + id + "\"";
        for (auto at = history.find(key); at != std::string::npos; at = history.find(key, at + 1)) ++n;
        return n;
    };
    EXPECT_TRUE(wait_for(
        [&] {
            history = testsupport::read_text(viewer_.folder / "config" / "history.jsonl");
            return std::all_of(hosts_.begin(), hosts_.end(), [&](const Copy& h) { return records(h.id) > 0; });
        },
        kStepLimit))
        << history;
    for (const auto& h : hosts_) EXPECT_EQ(records(h.id), 1u) << h.name << "\n" << history;

    viewer_.child->stop();
    for (auto& h : hosts_) h.child->stop();
}

}  // namespace
}  // namespace desktop_e2e
