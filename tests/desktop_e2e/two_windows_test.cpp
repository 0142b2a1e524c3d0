// Two copies of tavrune-remote, each on its own X server, driven only through those servers: the
// host's ID and password typed into the viewer's home page and partner dialog, the consent answered
// on the host's display, the colour bars seen in the view's picture, the pointer and keys arriving
// on the host, a chat line and a file sent, the session ended from its tab, and what both copies
// wrote down about it.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/app_e2e/child.hpp"
#include "tests/desktop_e2e/window_steps.hpp"
#include "tests/support/test_support.hpp"
#include "tools/demo/harness/png_writer.hpp"
#include "tools/demo/harness/test_picture.hpp"
#include "tools/desktop-driver/items.hpp"
#include "tools/desktop-driver/x_keys.hpp"
#include "tools/desktop-driver/x_input.hpp"
#include "tools/signal-server/fixture.hpp"

namespace desktop_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace dd = tools::desktop_driver;

const std::string& kTitle = kProgramTitle;

// Empty when every bar shows its colour, within the codec's error, where the mapping puts it (two
// of three heights at least: the host's cursor may cover one).
std::string bars_mismatch(const core::record::RgbaFrame& shot, const Picture& p) {
    const int bars = static_cast<int>(tools::demo::kBarColours.size());
    for (int i = 0; i < bars; ++i) {
        const tools::demo::Rgb want = tools::demo::kBarColours[static_cast<std::size_t>(i)];
        int good = 0;
        std::string last;
        for (const int row : {1, 2, 3}) {
            const dd::Point v = p.to_view({(2 * i + 1) * p.width / (2 * bars), row * p.height / 4});
            if (v.x < 0 || v.y < 0 || v.x >= static_cast<int>(shot.width) || v.y >= static_cast<int>(shot.height))
                return fmt::format("bar {} maps outside the screen", i);
            const auto* px = &shot.pixels[(static_cast<std::size_t>(v.y) * shot.width + static_cast<std::size_t>(v.x)) * 4];
            if (std::abs(px[0] - want.r) <= 48 && std::abs(px[1] - want.g) <= 48 && std::abs(px[2] - want.b) <= 48) {
                ++good;
            } else {
                last = fmt::format("bar {} at {},{} is {},{},{}", i, v.x, v.y, px[0], px[1], px[2]);
            }
        }
        if (good < 2) return last;
    }
    return {};
}

using TwoWindows = TwoDisplays;

TEST_F(TwoWindows, TypedCredentialsConsentAndBars) {
    Copy host{dir.path() / "host", host_x.display(), nullptr};
    host.child = std::make_unique<app_e2e::Child>(TAVRUNE_REMOTE_BIN, std::vector<std::string>{},
                                                  copy_env(host.folder, host.display, server.url()));
    std::string printed;
    const auto cred = read_credentials(*host.child, kStartLimit, &printed);
    ASSERT_TRUE(cred) << "host printed no CRED line; it printed:\n" << printed << "tavrune.log:\n" << host.log();
    const std::string id = cred->id, password = cred->password;

    // "Dosya gönder" asks zenity for the files; the fake one on the viewer's PATH names one.
    const fs::path sent = dir.path() / "outbox" / "rapor.bin";
    std::string payload;
    for (unsigned i = 0; i < 300000; ++i) payload.push_back(static_cast<char>((i * 7919u + i / 251u) & 0xffu));
    fs::create_directories(sent.parent_path());
    testsupport::write_text(sent, payload);
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    testsupport::write_text(bin / "zenity", "#!/bin/sh\nprintf '%s\\n' '" + sent.string() + "'\n");
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    auto viewer_env = copy_env(dir.path() / "viewer", viewer_x.display(), server.url());
    const char* path = std::getenv("PATH");
    viewer_env["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");

    Copy viewer{dir.path() / "viewer", viewer_x.display(), nullptr};
    viewer.child = std::make_unique<app_e2e::Child>(TAVRUNE_REMOTE_BIN, std::vector<std::string>{}, viewer_env);
    ASSERT_TRUE(viewer.child->started());

    ASSERT_NO_FATAL_FAILURE(click(viewer, "connect-id", kStartLimit));
    save_shot(viewer.display, "e2e-01-viewer-home");
    ASSERT_TRUE(dd::type_ascii(viewer.display, id).has_value());
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Bağlan  →"));
    ASSERT_NO_FATAL_FAILURE(click(viewer, "partner-password"));
    ASSERT_TRUE(dd::type_ascii(viewer.display, password).has_value());
    save_shot(viewer.display, "e2e-02-viewer-partner-dialog");
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Bağlan##partner"));

    // The customer answers on the host's own display.
    const auto allow = wait_shown(host.display, kTitle, host.items(), "İzin ver", kSessionLimit);
    save_shot(host.display, "e2e-03-host-consent");
    ASSERT_TRUE(allow) << "no consent on the host; " << seen_labels(host.items()) << "; the viewer's "
                       << seen_labels(viewer.items()) << "\nhost log:\n" << host.log() << "\nviewer log:\n" << viewer.log();
    ASSERT_NO_FATAL_FAILURE(press(host.display, *allow));

    // Then the host's screen shows the bars, and the view's picture rectangle must show them too.
    auto picture = tools::demo::TestPicture::start(host.display, false);
    ASSERT_TRUE(picture.has_value());
    const auto origin = dd::window_origin(viewer.display, kTitle);
    const auto size = dd::window_size(viewer.display, kTitle);
    ASSERT_TRUE(origin && size);
    const Picture p = fitted_picture(*origin, *size, (*picture)->width(), (*picture)->height());
    core::record::RgbaFrame last;
    std::string mismatch;
    const bool bars = wait_for(
        [&] {
            auto shot = dd::screenshot(viewer.display);
            if (!shot) return false;
            last = std::move(*shot);
            mismatch = bars_mismatch(last, p);
            return mismatch.empty();
        },
        kSessionLimit);
    save_shot(viewer.display, "e2e-04-viewer-session");
    save_shot(host.display, "e2e-04-host-session");
    ASSERT_TRUE(bars) << "the view's picture does not show the bars: " << mismatch << "; viewer log:\n" << viewer.log() << "\nhost log:\n" << host.log() << "\nclicked " << allow->x << "," << allow->y;

    // A pointer move over the picture lands where the mapping puts it on the host.
    const dd::Point target{400, 300};
    const dd::Point at = p.to_view(target);
    ASSERT_TRUE(dd::move_pointer(viewer.display, at.x, at.y).has_value());
    std::optional<dd::Point> landed;
    EXPECT_TRUE(wait_for(
        [&] {
            landed = dd::pointer_position(host.display);
            return landed && std::abs(landed->x - target.x) <= 2 && std::abs(landed->y - target.y) <= 2;
        },
        kStepLimit))
        << "the host's pointer is at " << (landed ? landed->x : -1) << "," << (landed ? landed->y : -1)
        << ", not near " << target.x << "," << target.y;

    // Keys reach the window that has the focus on the host: letters, ğ (by keysym, as a Turkish
    // keyboard gives it), and Ctrl+S released in the other order leaves nothing held.
    auto catcher = dd::KeyCatcher::open(host.display, 1150, 620, 120, 80);
    ASSERT_TRUE(catcher.has_value());
    constexpr std::uint32_t gbreve = 0x2bb, gbreve_unicode = 0x100011f;
    for (const std::uint32_t sym : {0x61u, 0x62u, gbreve}) ASSERT_TRUE(dd::tap(viewer.display, sym).has_value());
    for (const auto& [sym, down] : {std::pair{0xffe3u, true}, {0x73u, true}, {0xffe3u, false}, {0x73u, false}}) {
        ASSERT_TRUE(dd::key(viewer.display, sym, down).has_value());
        std::this_thread::sleep_for(50ms);
    }
    std::vector<std::uint32_t> pressed;
    const bool typed = wait_for(
        [&] {
            pressed = (*catcher)->pressed();
            std::vector<std::uint32_t> plain;
            for (auto k : pressed) {
                if (k != 0xffe3 && k != 0xffe4) plain.push_back(k == gbreve ? gbreve_unicode : k);
            }
            return plain == std::vector<std::uint32_t>{0x61, 0x62, gbreve_unicode, 0x73};
        },
        kStepLimit);
    std::string seen;
    for (auto k : pressed) seen += fmt::format(" {:#x}", k);
    EXPECT_TRUE(typed) << "the host's focused window got:" << seen;
    std::vector<int> held;
    EXPECT_TRUE(wait_for(
        [&] {
            auto down = dd::keys_down(host.display);
            held = down ? *down : std::vector<int>{-1};
            return held.empty();
        },
        kStepLimit))
        << "keys still down on the host: " << held.size() << " (first keycode " << (held.empty() ? 0 : held[0]) << ")";
    catcher->reset();
    // The host's own window shows again for the rest: its chat and its strip of received files.
    picture->reset();

    // A chat line typed in the viewer appears on the host.
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Sohbet"));
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Mesaj yazın"));
    ASSERT_TRUE(dd::type_ascii(viewer.display, "Merhaba, ekraninizi goruyorum").has_value());
    ASSERT_TRUE(dd::tap(viewer.display, 0xff0d).has_value());
    const bool chat = wait_shown(host.display, kTitle, host.items(), "Merhaba, ekraninizi goruyorum", kStepLimit).has_value();
    save_shot(viewer.display, "e2e-05-viewer-chat");
    save_shot(host.display, "e2e-05-host-chat");
    EXPECT_TRUE(chat) << "no chat line on the host; " << seen_labels(host.items()) << "\nhost log:\n" << host.log();

    // A file sent from the session bar lands whole in the host's Downloads/Tavrune and its strip.
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Dosya gönder"));
    const fs::path received = host.folder / "profile" / "Downloads" / "Tavrune" / "rapor.bin";
    EXPECT_TRUE(wait_for([&] { return testsupport::read_text(received) == payload; }, kStepLimit))
        << "the host's copy has " << testsupport::read_text(received).size() << " of " << payload.size()
        << " bytes; viewer log:\n"
        << viewer.log();
    const bool strip = wait_shown(host.display, kTitle, host.items(), "Dosya alındı: rapor.bin", kStepLimit).has_value();
    save_shot(viewer.display, "e2e-06-viewer-file-sent");
    save_shot(host.display, "e2e-06-host-file-received");
    EXPECT_TRUE(strip) << "the host's strip does not list the file; " << seen_labels(host.items());

    // The session ends from its tab bar; the tab goes and no error text takes its place.
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Bağlantıyı kes"));
    int nudge = 0;
    const bool home = wait_for(
        [&] {
            // The items file is written as the next frame starts: the pointer's moves draw one.
            (void)dd::move_pointer(viewer.display, origin->x + 600 + nudge++ % 2, origin->y + 440);
            bool connect_card = false;
            for (const auto& it : dd::read_items(viewer.items())) {
                if (it.label == "Bağlantıyı kes") return false;
                connect_card = connect_card || it.label == "connect-id";
            }
            return connect_card;
        },
        kStepLimit);
    save_shot(viewer.display, "e2e-07-viewer-after-end");
    save_shot(host.display, "e2e-07-host-after-end");
    EXPECT_TRUE(home) << "the session's tab stayed; " << seen_labels(viewer.items()) << "\nviewer log:\n" << viewer.log();
    // The connect card's error line sits under its button, in danger red.
    std::optional<dd::Item> button;
    for (const auto& it : dd::read_items(viewer.items())) {
        if (it.label == "Bağlan  →") button = it;
    }
    auto shot = dd::screenshot(viewer.display);
    ASSERT_TRUE(button && shot);
    std::size_t red = 0;
    for (int y = origin->y + static_cast<int>(button->y1) + 2; y < origin->y + static_cast<int>(button->y1) + 60; ++y) {
        for (int x = origin->x + static_cast<int>(button->x0); x < origin->x + static_cast<int>(button->x1); ++x) {
            if (x < 0 || y < 0 || x >= static_cast<int>(shot->width) || y >= static_cast<int>(shot->height)) continue;
            const auto* px = &shot->pixels[(static_cast<std::size_t>(y) * shot->width + static_cast<std::size_t>(x)) * 4];
            if (std::abs(px[0] - 185) <= 40 && std::abs(px[1] - 28) <= 40 && std::abs(px[2] - 28) <= 40) ++red;
        }
    }
    EXPECT_LT(red, 10u) << "an error text under the connect button after the session ended";

    std::string history;
    EXPECT_TRUE(wait_for(
        [&] {
            history = testsupport::read_text(viewer.folder / "config" / "history.jsonl");
            return history.find(id) != std::string::npos;
        },
        kStepLimit))
        << "no history Record for " << id;
    std::size_t records = 0;
    for (std::size_t at_line = history.find(id); at_line != std::string::npos; at_line = history.find(id, at_line + 1))
        ++records;
    EXPECT_EQ(records, 1u) << history;
    std::string audit;
    EXPECT_TRUE(wait_for(
        [&] {
            audit = testsupport::read_text(host.folder / "config" / "audit.jsonl");
            std::size_t from = 0;
            for (const char* kind : {"\"request\"", "\"allowed\"", "\"file_received\"", "\"ended\""}) {
                from = audit.find(kind, from);
                if (from == std::string::npos) return false;
            }
            return true;
        },
        kStepLimit))
        << audit;
    viewer.child->stop();
    host.child->stop();
}

}  // namespace
}  // namespace desktop_e2e
