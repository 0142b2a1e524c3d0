// The program as hands use it, through its real windows and X servers: dialogs opened by a click
// and typed into at once or a second later, text pasted from another X client, Tab, Enter and
// Escape, the Turkish keyboard map, two session tabs at once and the customer's window at its own
// size. What reached the program is read where it lands: the sign-in requests the account service
// logs, a session that opens (or "Parola yanlış."), the chat bubbles on both sides, the support
// request the signalling server queues. Every step's screen goes to screenshots/hands/.
//
// Each round runs twice: on the machine as it is, and on a busy one: a load of busy threads beside
// the copies, and the copies pausing after every frame (TAVRUNE_UI_TEST_FRAME_PAUSE_MS), so that a
// click and the keys typed after it reach the program in one go, as a starved machine gives them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/account/fixture.hpp"
#include "tests/app_e2e/child.hpp"
#include "tests/desktop_e2e/pointer_watch.hpp"
#include "tests/desktop_e2e/window_steps.hpp"
#include "tests/support/busy_load.hpp"
#include "tests/support/test_support.hpp"
#include "tools/desktop-driver/items.hpp"
#include "tools/desktop-driver/x_input.hpp"
#include "tools/desktop-driver/x_keys.hpp"
#include "tools/signal-server/fixture.hpp"

namespace desktop_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace dd = tools::desktop_driver;
using nlohmann::json;

// X keysyms of the keys pressed here.
constexpr std::uint32_t kTab = 0xff09, kReturn = 0xff0d, kEscape = 0xff1b, kControl = 0xffe3, kShift = 0xffe1,
                        kInsert = 0xff63;

const std::string kTitle = "Tavrune Remote";
const std::string kLoginRoute = "POST /api/v1/auth/login";

// The name of a session's tab: the device ID in three groups.
std::string tab_name(const std::string& id) {
    return id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6, 3);
}

// One copy of the program on its own display, in its own folders.
struct Hand {
    std::string name;
    fs::path folder;
    std::string display;
    std::string title = kTitle;
    std::unique_ptr<app_e2e::Child> child;
    std::string id;  // a host copy's device ID

    fs::path items() const { return folder / "items.jsonl"; }
    fs::path config() const { return folder / "config"; }
    std::string report() const {
        return fmt::format("--- {} tavrune.log:\n{}\n--- {} stderr:\n{}\n", name,
                           testsupport::read_text(config() / "tavrune.log"), name,
                           testsupport::read_text(folder / "stderr.txt"));
    }
    bool has(const std::string& label) const {
        for (const auto& it : dd::read_items(items())) {
            if (it.label == label || it.id == label) return true;
        }
        return false;
    }
};

enum class Machine { Idle, Busy };

// The cores the suite declares for a run (tests/desktop_e2e/CMakeLists.txt).
constexpr unsigned kDeclaredCores = 3;

class Hands : public testing::TestWithParam<Machine> {
protected:
    void SetUp() override {
        if (GetParam() == Machine::Busy) {
            // Three busy threads for every core the run has, at its own nice level; the copies
            // inherit the frame pause.
            load_ = std::make_unique<testsupport::BusyLoad>(3 * testsupport::cores_of_test(kDeclaredCores));
            env_.set("TAVRUNE_UI_TEST_FRAME_PAUSE_MS", "150");
        }
        // The copies inherit this environment: no outside server or portal may leak in.
        env_.unset("TAVRUNE_SERVER").unset("SIGNAL").unset("TAVRUNE_PORTAL").unset("TAVRUNE_CA_FILE");
        accounts_ = std::make_unique<accounttest::AccountServer>();
        tools::signal_server::Options o;
        o.accounts_url = accounts_->account_root();
        o.team_names = {{kTeamCode, "Anadolu Destek"}};
        server_ = std::make_unique<tools::signal_server::SignalServer>(std::move(o));
        ASSERT_TRUE(server_->start().has_value());
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info->name();
        std::replace(name.begin(), name.end(), '/', '-');
        shot_prefix_ = fmt::format("hands/{}", name);
    }

    void TearDown() override {
        for (auto& h : hands_) {
            if (h->child) h->child->stop();
        }
        load_.reset();
    }

    // A display of that size with a window manager, as a person's desktop has (focus on click),
    // its keyboard map set before any copy reads it.
    std::string new_display(int width, int height, const std::string& layout = "us") {
        auto x = std::make_unique<testsupport::XvfbServer>(width, height);
        EXPECT_TRUE(x->ok());
        const std::string display = x->display();
        displays_.push_back(std::move(x));
        EXPECT_TRUE(set_keymap(display, layout)) << "setxkbmap " << layout << " failed on " << display;
        auto wm = std::make_unique<app_e2e::Child>("/usr/bin/openbox", std::vector<std::string>{"--sm-disable"},
                                                   std::map<std::string, std::string>{{"DISPLAY", display}});
        EXPECT_TRUE(wait_for([&] { return dd::window_manager_running(display); }, 10s)) << "no openbox on " << display;
        wms_.push_back(std::move(wm));
        return display;
    }

    Hand& new_hand(const std::string& name, const std::string& display) {
        auto h = std::make_unique<Hand>();
        h->name = name;
        h->folder = dir_.path() / name;
        h->display = display;
        hands_.push_back(std::move(h));
        return *hands_.back();
    }

    std::map<std::string, std::string> env_of(const Hand& h) const {
        return copy_env(h.folder, h.display, server_->url());
    }

    // Starts `program` with its standard error in the copy's "stderr.txt".
    void start(Hand& h, const std::map<std::string, std::string>& env, const fs::path& program = TAVRUNE_REMOTE_BIN,
               const std::vector<std::string>& args = {}) {
        fs::create_directories(h.folder);
        const int file = ::open((h.folder / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (file >= 0 && saved >= 0) ::dup2(file, STDERR_FILENO);
        h.child = std::make_unique<app_e2e::Child>(program, args, env);
        if (saved >= 0) {
            ::dup2(saved, STDERR_FILENO);
            ::close(saved);
        }
        if (file >= 0) ::close(file);
        ASSERT_TRUE(h.child->started()) << h.name << " did not start";
    }

    // A host copy: its permanent password stored first when one is given; its ID from the CRED line.
    void start_host(Hand& h, const std::optional<std::string>& permanent) {
        const auto env = env_of(h);
        if (permanent) {
            ASSERT_EQ(app_e2e::run(TAVRUNE_REMOTE_BIN, {"--set-unattended", *permanent}, env, 20s),
                      std::optional<int>(0));
        }
        ASSERT_NO_FATAL_FAILURE(start(h, env));
        if (auto cred = read_credentials(*h.child, kStartLimit)) h.id = cred->id;
        ASSERT_FALSE(h.id.empty()) << h.name << " printed no CRED line\n" << h.report();
    }

    std::string report() const {
        std::string out;
        for (const auto& h : hands_) out += h->report();
        return out;
    }

    // The step's screen of a copy's display.
    void shot(const Hand& h, const std::string& step) {
        save_shot(h.display, fmt::format("{}-{:02}-{}", shot_prefix_, ++shots_, step));
    }

    void click(const Hand& h, const std::string& label, std::chrono::milliseconds limit = 15s) {
        const auto at = settled(h.display, h.title, h.items(), label, limit);
        if (!at) shot(h, "missing-" + label);
        ASSERT_TRUE(at) << "no \"" << label << "\" on " << h.name << "'s window\n" << report();
        ASSERT_TRUE(hand_click(h.display, *at).has_value());
    }

    void type(const Hand& h, const std::string& text, dd::TypingPace pace = {}) {
        const auto st = dd::type_text(h.display, text, pace);
        ASSERT_TRUE(st.has_value()) << st.error().message();
    }
    void press(const Hand& h, std::uint32_t keysym) { ASSERT_TRUE(dd::tap(h.display, keysym).has_value()); }
    void ctrl(const Hand& h, char letter) {
        ASSERT_TRUE(dd::chord(h.display, {kControl}, static_cast<std::uint32_t>(letter)).has_value());
    }
    // Ctrl and the letter let go at once: the program gets the whole chord between two frames.
    void quick_ctrl(const Hand& h, char letter) {
        ASSERT_TRUE(dd::quick_chord(h.display, {kControl}, static_cast<std::uint32_t>(letter)).has_value());
    }

    // The label is in the window's last frame (the pointer is nudged meanwhile, so that frames come).
    bool shows(const Hand& h, const std::string& label, std::chrono::milliseconds limit = 15s) {
        return dd::wait_item(h.display, h.title, h.items(), label, limit).has_value();
    }

    // `done` holds on the window's frames: the pointer moves a point to and fro in the window's
    // corner between the polls, so that the copy draws (and publishes) new frames.
    bool settles(const Hand& h, const std::function<bool()>& done, std::chrono::milliseconds limit) {
        int n = 0;
        return wait_for(
            [&] {
                if (const auto o = dd::window_origin(h.display, h.title))
                    (void)dd::move_pointer(h.display, o->x + 5 + (n++ % 2), o->y + 5);
                return done();
            },
            limit);
    }
    bool gone(const Hand& h, const std::string& label, std::chrono::milliseconds limit = 10s) {
        return settles(h, [&] { return !h.has(label); }, limit);
    }

    // The n-th sign-in request's body, waited for.
    json login_body(std::size_t n) {
        std::vector<json> seen;
        wait_for(
            [&] {
                seen = accounts_->requests(kLoginRoute);
                return seen.size() >= n;
            },
            15s);
        if (seen.size() < n) return json::object();
        json body = json::parse(seen[n - 1]["body"].get<std::string>(), nullptr, false);
        return body.is_object() ? body : json::object();
    }

    // Signs in with the sign-in window opened by the sidebar's button, typed at once.
    void sign_in(const Hand& h) {
        ASSERT_NO_FATAL_FAILURE(click(h, "Giriş yap##sidebar", 20s));
        ASSERT_NO_FATAL_FAILURE(type(h, "tech@example.com"));
        ASSERT_NO_FATAL_FAILURE(press(h, kTab));
        ASSERT_NO_FATAL_FAILURE(type(h, "parola12345"));
        ASSERT_NO_FATAL_FAILURE(press(h, kReturn));
        const bool signed_in = shows(h, "Çıkış", 20s);
        if (!signed_in) shot(h, "not-signed-in");
        ASSERT_TRUE(signed_in) << "the sign-in did not go through; the account service got "
                               << accounts_->requests(kLoginRoute).size() << " sign-in requests, "
                               << seen_labels(h.items()) << "\n" << report();
    }

    // Waits for the session's bar and its picture, or fails with what the window says.
    void expect_session(const Hand& viewer, const std::string& how) {
        const bool open = settles(viewer, [&] { return viewer.has("Diğer") || viewer.has("Parola yanlış."); }, 40s);
        EXPECT_FALSE(viewer.has("Parola yanlış.")) << how << ": the host refused the typed password\n" << report();
        if (!open) shot(viewer, "no-session");
        ASSERT_TRUE(open && viewer.has("Diğer")) << how << ": no session; " << seen_labels(viewer.items()) << "\n"
                                                 << report();
        // The picture comes: the session is up, not only accepted.
        EXPECT_TRUE(gone(viewer, "Güvenli kanal kuruluyor", 20s))
            << how << ": no picture\n" << report();
    }

    // The session's tab closed by its cross; the home page is back.
    void close_tab(const Hand& viewer, const Hand& host) {
        ASSERT_NO_FATAL_FAILURE(click(viewer, "× " + tab_name(host.id)));
        const bool closed = shows(viewer, "connect-id", 20s);
        if (!closed) shot(viewer, "tab-not-closed");
        ASSERT_TRUE(closed) << "the tab did not close\n" << report();
    }

    static constexpr const char* kTeamCode = "K7M2Q9TX";
    testsupport::ScopedEnv env_;
    testsupport::TempDir dir_;
    std::unique_ptr<accounttest::AccountServer> accounts_;
    std::unique_ptr<tools::signal_server::SignalServer> server_;
    std::vector<std::unique_ptr<testsupport::XvfbServer>> displays_;
    std::vector<std::unique_ptr<app_e2e::Child>> wms_;
    std::vector<std::unique_ptr<Hand>> hands_;
    std::string shot_prefix_;
    int shots_ = 0;
    std::unique_ptr<testsupport::BusyLoad> load_;
};

// The sign-in window opened by a click takes the e-mail typed right after the click, Tab moves to
// the password, Enter sends; the two-factor step puts the focus into the code field, so the code
// typed at once goes there.
TEST_P(Hands, SignInOpenedByAClickTakesEveryKeyAndTheTwoFactorCode) {
    Hand& viewer = new_hand("viewer", new_display(1280, 800));
    ASSERT_NO_FATAL_FAILURE(start(viewer, env_of(viewer)));
    ASSERT_TRUE(settled(viewer.display, kTitle, viewer.items(), "Giriş yap##sidebar", 20s)) << report();
    shot(viewer, "home");

    ASSERT_NO_FATAL_FAILURE(click(viewer, "Giriş yap##sidebar"));
    ASSERT_NO_FATAL_FAILURE(type(viewer, "iki@example.com"));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kTab));
    ASSERT_NO_FATAL_FAILURE(type(viewer, "parola12345"));
    shot(viewer, "typed-at-once");
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    const json first = login_body(1);
    EXPECT_EQ(first.value("email", ""), "iki@example.com") << first.dump();
    EXPECT_EQ(first.value("password", ""), "parola12345") << first.dump();

    ASSERT_TRUE(shows(viewer, "login-Doğrulama kodu")) << "no two-factor step\n" << report();
    std::this_thread::sleep_for(300ms);
    shot(viewer, "two-factor");
    ASSERT_NO_FATAL_FAILURE(type(viewer, "123456"));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    const json second = login_body(2);
    EXPECT_EQ(second.value("code", ""), "123456") << "the code went elsewhere: " << second.dump();
    EXPECT_EQ(second.value("email", ""), "iki@example.com") << second.dump();
    EXPECT_EQ(second.value("password", ""), "parola12345") << second.dump();
    EXPECT_TRUE(shows(viewer, "Çıkış", 20s)) << "not signed in\n" << report();
    shot(viewer, "signed-in");
}

// Ctrl+V from another client's clipboard on the first press, a second after the window opened;
// the masked password takes paste but gives nothing to copy or cut; Escape closes the window, keeps
// the e-mail and empties the password; a second after it opens again, Tab and typing go in whole.
TEST_P(Hands, SignInTakesPasteAtTheFirstPressAndKeepsTheMaskedTextToItself) {
    Hand& viewer = new_hand("viewer", new_display(1280, 800));
    ASSERT_NO_FATAL_FAILURE(start(viewer, env_of(viewer)));
    ASSERT_TRUE(settled(viewer.display, kTitle, viewer.items(), "Giriş yap##sidebar", 20s)) << report();

    auto clip = std::make_unique<ClipboardOwner>(viewer.display, dir_.path() / "clip-1", "tech@example.com");
    ASSERT_TRUE(clip->started());
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Giriş yap##sidebar"));
    std::this_thread::sleep_for(1s);
    // Each text is copied anew only once the paste before it has read its own.
    std::size_t served = clip->served();
    ASSERT_NO_FATAL_FAILURE(quick_ctrl(viewer, 'v'));
    ASSERT_TRUE(clip->served_after(served)) << "the paste did not read the clipboard\n" << report();
    ASSERT_NO_FATAL_FAILURE(press(viewer, kTab));
    clip = std::make_unique<ClipboardOwner>(viewer.display, dir_.path() / "clip-2", "parola12345");
    ASSERT_TRUE(clip->started());
    std::this_thread::sleep_for(300ms);
    served = clip->served();
    ASSERT_NO_FATAL_FAILURE(quick_ctrl(viewer, 'v'));
    ASSERT_TRUE(clip->served_after(served)) << "the paste did not read the clipboard\n" << report();
    std::this_thread::sleep_for(500ms);
    shot(viewer, "pasted");

    // Select all, copy and cut in the masked field: the clipboard stays with the client that holds
    // it (taking it from that client would end it).
    std::this_thread::sleep_for(300ms);
    ASSERT_NO_FATAL_FAILURE(ctrl(viewer, 'a'));
    ASSERT_NO_FATAL_FAILURE(ctrl(viewer, 'c'));
    ASSERT_NO_FATAL_FAILURE(ctrl(viewer, 'x'));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(clip->owns()) << "the masked field gave its text away: the clipboard holds "
                              << read_clipboard(viewer.display).value_or("nothing");
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    const json pasted = login_body(1);
    EXPECT_EQ(pasted.value("email", ""), "tech@example.com") << pasted.dump();
    EXPECT_EQ(pasted.value("password", ""), "parola12345") << "the cut took the masked text: " << pasted.dump();
    ASSERT_TRUE(shows(viewer, "Çıkış", 20s)) << "not signed in\n" << report();
    shot(viewer, "signed-in");

    // Signed out, opened again: a password typed, then Escape.
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Çıkış"));
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Giriş yap##sidebar", 20s));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kTab));
    ASSERT_NO_FATAL_FAILURE(type(viewer, "yarimkalan"));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kEscape));
    ASSERT_TRUE(gone(viewer, "login-E-posta")) << "Escape left the window open";
    shot(viewer, "closed-by-escape");

    // Opened again: a second later Tab, the password, Enter.
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Giriş yap##sidebar"));
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(press(viewer, kTab));
    ASSERT_NO_FATAL_FAILURE(type(viewer, "parola12345"));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    const json again = login_body(2);
    if (again.empty()) shot(viewer, "no-second-sign-in");
    EXPECT_EQ(again.value("email", ""), "tech@example.com") << "Escape lost the e-mail: " << again.dump();
    EXPECT_EQ(again.value("password", ""), "parola12345") << "Escape kept the password: " << again.dump();
    EXPECT_TRUE(shows(viewer, "Çıkış", 20s)) << "not signed in\n" << report();
}

// The partner-password dialog opened from a recent-connection card takes the password typed at
// once; opened from an address-book entry, the password typed a second later; both open the
// session. An ID one digit short keeps the focus in the ID field for the missing digit.
TEST_P(Hands, PartnerPasswordFromACardAndFromTheBookOpensTheSession) {
    const std::string password = "kart2024Parola";
    Hand& host = new_hand("host", new_display(800, 600));
    ASSERT_NO_FATAL_FAILURE(start_host(host, password));
    Hand& viewer = new_hand("viewer", new_display(1280, 800));
    fs::create_directories(viewer.config());
    testsupport::write_text(viewer.config() / "config.json", fmt::format("{{\"recent\": [\"{}\"]}}", host.id));
    accounts_->state({{"address_book",
                       {{"groups", json::array()},
                        {"entries",
                         {{{"id", "e-1"},
                           {"device_id", host.id},
                           {"alias", "Muhasebe PC"},
                           {"notes", ""},
                           {"tags", json::array()},
                           {"group_id", nullptr},
                           {"online", true},
                           {"own", false},
                           {"unattended", true}}}}}}});
    accounts_->config({{"online", {host.id}}});
    ASSERT_NO_FATAL_FAILURE(start(viewer, env_of(viewer)));
    const std::string card = "recent:" + host.id;
    ASSERT_TRUE(settled(viewer.display, kTitle, viewer.items(), card, 20s)) << report();
    shot(viewer, "recent-card");

    ASSERT_NO_FATAL_FAILURE(click(viewer, card));
    ASSERT_NO_FATAL_FAILURE(type(viewer, password));
    shot(viewer, "card-dialog-typed-at-once");
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    ASSERT_NO_FATAL_FAILURE(expect_session(viewer, "from the recent card"));
    shot(viewer, "card-session");
    ASSERT_NO_FATAL_FAILURE(close_tab(viewer, host));

    // One digit short: the error, and the focus stays for the missing digit and Enter.
    ASSERT_NO_FATAL_FAILURE(click(viewer, "connect-id"));
    ASSERT_NO_FATAL_FAILURE(type(viewer, host.id.substr(0, 8)));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    ASSERT_TRUE(shows(viewer, "Kimlik 9 haneli bir sayı olmalı.")) << report();
    shot(viewer, "id-too-short");
    ASSERT_NO_FATAL_FAILURE(type(viewer, host.id.substr(8)));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    ASSERT_TRUE(shows(viewer, "partner-password")) << "the corrected ID did not open the dialog\n" << report();
    shot(viewer, "id-corrected");
    ASSERT_NO_FATAL_FAILURE(press(viewer, kEscape));
    ASSERT_TRUE(gone(viewer, "partner-password")) << "Escape left the dialog open";

    ASSERT_NO_FATAL_FAILURE(sign_in(viewer));
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Adres defteri"));
    const bool listed = shows(viewer, "Muhasebe PC", 20s);
    if (!listed) shot(viewer, "no-entry");
    ASSERT_TRUE(listed) << "the address book has no entry\n" << report();
    shot(viewer, "address-book");
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Bağlan##entry-e-1"));
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(type(viewer, password));
    shot(viewer, "book-dialog-typed-after-a-second");
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Bağlan##partner"));
    ASSERT_NO_FATAL_FAILURE(expect_session(viewer, "from the address book"));
    shot(viewer, "book-session");
}

// Half the partner password, a click on the dialog's blank area beside the field, the rest and
// Enter, as a hand that strays with the mouse types it: the field takes the focus back with its
// text and caret, so the whole password reaches the host and the session opens.
TEST_P(Hands, PartnerPasswordTypedAroundAClickBesideTheFieldOpensTheSession) {
    const std::string password = "yarim2024Parola";
    Hand& host = new_hand("host", new_display(800, 600));
    ASSERT_NO_FATAL_FAILURE(start_host(host, password));
    Hand& viewer = new_hand("viewer", new_display(1280, 800));
    ASSERT_NO_FATAL_FAILURE(start(viewer, env_of(viewer)));
    ASSERT_NO_FATAL_FAILURE(click(viewer, "connect-id", 20s));
    ASSERT_NO_FATAL_FAILURE(type(viewer, host.id));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    const auto field = settled(viewer.display, kTitle, viewer.items(), "partner-password", 15s);
    ASSERT_TRUE(field) << "no partner-password dialog\n" << report();
    ASSERT_NO_FATAL_FAILURE(type(viewer, password.substr(0, 6)));
    // Right of the dialog's header, above the field: no widget there.
    ASSERT_TRUE(hand_click(viewer.display, dd::Point{field->x + 120, field->y - 55}).has_value());
    ASSERT_NO_FATAL_FAILURE(type(viewer, password.substr(6)));
    shot(viewer, "typed-around-a-click");
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    ASSERT_NO_FATAL_FAILURE(expect_session(viewer, "typed around a click beside the field"));
    shot(viewer, "session");
}

// The customer sets a permanent password in the dialog opened by a click, typed at once; the
// technician, on the Turkish keyboard map, connects with it (no consent: it is the permanent one)
// and chats in Turkish letters typed as a Turkish keyboard gives them; both windows show the line.
TEST_P(Hands, PermanentPasswordByHandThenTurkishChat) {
    const std::string permanent = "Kalıcı2024şifre";
    Hand& host = new_hand("host", new_display(1024, 700, "tr"));
    ASSERT_NO_FATAL_FAILURE(start_host(host, std::nullopt));
    ASSERT_TRUE(settled(host.display, kTitle, host.items(), "Katılımsız erişim", 20s)) << report();
    ASSERT_NO_FATAL_FAILURE(click(host, "Katılımsız erişim"));
    ASSERT_NO_FATAL_FAILURE(click(host, "unattended-password"));
    ASSERT_NO_FATAL_FAILURE(type(host, permanent));
    ASSERT_NO_FATAL_FAILURE(click(host, "unattended-confirm"));
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(type(host, permanent));
    shot(host, "permanent-typed");
    ASSERT_NO_FATAL_FAILURE(click(host, "Etkinleştir"));
    ASSERT_TRUE(shows(host, "Katılımsız erişim açık")) << "the permanent password was not taken\n" << report();
    shot(host, "permanent-on");

    Hand& viewer = new_hand("viewer", new_display(1280, 800, "tr"));
    ASSERT_NO_FATAL_FAILURE(start(viewer, env_of(viewer)));
    ASSERT_NO_FATAL_FAILURE(click(viewer, "connect-id", 20s));
    ASSERT_NO_FATAL_FAILURE(type(viewer, host.id));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    ASSERT_TRUE(shows(viewer, "partner-password")) << report();
    ASSERT_NO_FATAL_FAILURE(type(viewer, permanent));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    ASSERT_NO_FATAL_FAILURE(expect_session(viewer, "with the permanent password"));
    EXPECT_FALSE(host.has("İzin ver")) << "the permanent password asked for consent";
    shot(viewer, "session");

    const std::string line = "Merhaba, ğüşıöçİ ĞÜŞÖÇ çalışıyor";
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Sohbet"));
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Mesaj yazın"));
    ASSERT_NO_FATAL_FAILURE(type(viewer, line));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    EXPECT_TRUE(shows(viewer, line)) << "the viewer's bubble is not the typed line\n" << report();
    EXPECT_TRUE(shows(host, line)) << "the host did not get the typed line\n" << report();
    shot(viewer, "chat-viewer");
    shot(host, "chat-host");
}

// Two tabs at once: the first opened from its recent card with the password typed at once, the
// second from its card with the password pasted at once (and kept from copy and cut); each tab's
// chat, typed at once or a second after clicking its field, reaches its own host only.
TEST_P(Hands, TwoTabsEachTypedIntoAtOnce) {
    const std::string password = "ikiSekme2024";
    Hand& first = new_hand("host-1", new_display(800, 600));
    ASSERT_NO_FATAL_FAILURE(start_host(first, password));
    Hand& second = new_hand("host-2", new_display(800, 600));
    ASSERT_NO_FATAL_FAILURE(start_host(second, password));
    Hand& viewer = new_hand("viewer", new_display(1280, 800));
    fs::create_directories(viewer.config());
    testsupport::write_text(viewer.config() / "config.json",
                            fmt::format("{{\"recent\": [\"{}\", \"{}\"]}}", first.id, second.id));
    ASSERT_NO_FATAL_FAILURE(start(viewer, env_of(viewer)));

    ASSERT_NO_FATAL_FAILURE(click(viewer, "recent:" + first.id, 20s));
    ASSERT_NO_FATAL_FAILURE(type(viewer, password));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    ASSERT_NO_FATAL_FAILURE(expect_session(viewer, "tab to host 1"));

    ASSERT_NO_FATAL_FAILURE(click(viewer, "Ana sayfa"));
    ClipboardOwner clip(viewer.display, dir_.path() / "clip", password);
    ASSERT_TRUE(clip.started());
    ASSERT_NO_FATAL_FAILURE(click(viewer, "recent:" + second.id));
    ASSERT_NO_FATAL_FAILURE(quick_ctrl(viewer, 'v'));
    // Select all, copy and cut after the paste: the clipboard stays with the client that holds it.
    std::this_thread::sleep_for(300ms);
    ASSERT_NO_FATAL_FAILURE(ctrl(viewer, 'a'));
    ASSERT_NO_FATAL_FAILURE(ctrl(viewer, 'c'));
    ASSERT_NO_FATAL_FAILURE(ctrl(viewer, 'x'));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(clip.owns()) << "the masked field gave its text away: the clipboard holds "
                             << read_clipboard(viewer.display).value_or("nothing");
    shot(viewer, "second-dialog-pasted");
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    ASSERT_NO_FATAL_FAILURE(expect_session(viewer, "tab to host 2"));
    for (const Hand* host : {&first, &second}) {
        ASSERT_TRUE(shows(viewer, "× " + tab_name(host->id))) << "no tab for " << host->name << "\n" << report();
    }
    shot(viewer, "two-tabs");

    // The second tab is in front: its chat goes to the second host.
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Sohbet"));
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Mesaj yazın"));
    ASSERT_NO_FATAL_FAILURE(type(viewer, "ikinci sekme"));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    EXPECT_TRUE(shows(second, "ikinci sekme")) << report();
    shot(viewer, "chat-tab-2");

    // The first tab, clicked on its name left of its cross, then its own chat a second later.
    const auto cross = settled(viewer.display, kTitle, viewer.items(), "× " + tab_name(first.id), 10s);
    ASSERT_TRUE(cross) << report();
    ASSERT_TRUE(hand_click(viewer.display, dd::Point{cross->x - 50, cross->y}).has_value());
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Sohbet"));
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Mesaj yazın"));
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(type(viewer, "birinci sekme"));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    EXPECT_TRUE(shows(first, "birinci sekme")) << report();
    shot(viewer, "chat-tab-1");
    shot(first, "chat-host-1");
    shot(second, "chat-host-2");
    EXPECT_FALSE(first.has("ikinci sekme")) << "the second tab's chat reached the first host";
    EXPECT_FALSE(second.has("birinci sekme")) << "the first tab's chat reached the second host";
}

// 2,000 characters of mixed case, Turkish letters among them, as a fast typist gives them.
std::string long_mixed_line() {
    const std::vector<std::string> words = {"Merhaba", "DÜNYA", "çalışıyor", "İstanbul", "ŞİMDİ", "ğüşıöç", "ĞÜŞÖÇ",
                                            "Tavrune", "Yazıcı", "bağlantı", "2024", "Kalıcı"};
    std::string line;
    std::size_t chars = 0;
    for (std::size_t i = 0;; ++i) {
        std::string piece = words[(i * 7) % words.size()] + (i % 5 == 4 ? ", " : " ");
        for (std::size_t at = 0; at < piece.size();) {
            const std::size_t len = (static_cast<unsigned char>(piece[at]) >= 0xC0) ? 2 : 1;
            if (chars == 2000) return line;
            line.append(piece, at, len);
            at += len;
            ++chars;
        }
    }
}

// An ID, Enter and the password typed in one go, as a hand that knows both types them: the dialog
// takes the password although it opens only after the ID's Enter; then 2,000 characters typed
// fast into the chat reach the host whole, in order.
TEST_P(Hands, IdThenPasswordAtOnceAndALongFastChat) {
    const std::string permanent = "Hızlı2024Parola";
    Hand& host = new_hand("host", new_display(1024, 700, "tr"));
    ASSERT_NO_FATAL_FAILURE(start_host(host, permanent));
    Hand& viewer = new_hand("viewer", new_display(1280, 800, "tr"));
    ASSERT_NO_FATAL_FAILURE(start(viewer, env_of(viewer)));
    ASSERT_NO_FATAL_FAILURE(click(viewer, "connect-id", 20s));
    ASSERT_NO_FATAL_FAILURE(type(viewer, host.id));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    ASSERT_NO_FATAL_FAILURE(type(viewer, permanent));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    ASSERT_NO_FATAL_FAILURE(expect_session(viewer, "with the ID and password typed in one go"));
    shot(viewer, "session");

    const std::string line = long_mixed_line();
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Sohbet"));
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Mesaj yazın"));
    ASSERT_NO_FATAL_FAILURE(type(viewer, line, dd::TypingPace{1ms, 1ms}));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    const bool arrived = shows(host, line, 60s);
    if (!arrived) shot(host, "long-chat-missing");
    EXPECT_TRUE(arrived) << "the host did not get the 2,000 typed characters whole\n" << report();
    EXPECT_TRUE(shows(viewer, line)) << "the viewer's bubble is not the typed line\n" << report();
    shot(viewer, "long-chat-viewer");
    shot(host, "long-chat-host");
}

// The longest spacing of a double click's presses that the host's desktop still takes as one
// (GTK's default; Windows' is 500 ms).
constexpr auto kDoubleClickTime = 400ms;

// Where the host's pointer landed for a point of the picture: within a pixel or two of it (the
// view's points fall between the host's pixels).
bool near(int x, int y, dd::Point want) { return std::abs(x - want.x) <= 2 && std::abs(y - want.y) <= 2; }

// A double click and a drag over the remote picture, each made in one go so that the viewer's
// window finds all of it at one look, reach the host's programs as made: the two presses as close
// as a double click needs, the drag's moves between its press and its release, where they were.
TEST_P(Hands, ADoubleClickAndADragOverThePictureReachTheHostAsMade) {
    constexpr int kWidth = 1024, kHeight = 700;
    const std::string permanent = "CiftTik2024";
    Hand& host = new_hand("host", new_display(kWidth, kHeight));
    ASSERT_NO_FATAL_FAILURE(start_host(host, permanent));
    PointerWatch desktop(host.display, kWidth, kHeight);
    ASSERT_TRUE(desktop.ok());
    Hand& viewer = new_hand("viewer", new_display(1280, 800));
    ASSERT_NO_FATAL_FAILURE(start(viewer, env_of(viewer)));
    ASSERT_NO_FATAL_FAILURE(click(viewer, "connect-id", 20s));
    ASSERT_NO_FATAL_FAILURE(type(viewer, host.id));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    ASSERT_NO_FATAL_FAILURE(type(viewer, permanent));
    ASSERT_NO_FATAL_FAILURE(press(viewer, kReturn));
    ASSERT_NO_FATAL_FAILURE(expect_session(viewer, "for the pointer"));
    desktop.raise();

    const auto origin = dd::window_origin(viewer.display, viewer.title);
    const auto size = dd::window_size(viewer.display, viewer.title);
    ASSERT_TRUE(origin && size);
    const Picture picture = fitted_picture(*origin, *size, kWidth, kHeight);
    // The viewer's pointer reaches the host before anything is made in one go.
    int n = 0;
    std::optional<dd::Point> landed;
    const bool follows = wait_for(
        [&] {
            const dd::Point at = picture.to_view({300 + (n++ % 2), 300});
            (void)dd::move_pointer(viewer.display, at.x, at.y);
            landed = dd::pointer_position(host.display);
            return landed && near(landed->x, landed->y, {300, 300});
        },
        20s);
    ASSERT_TRUE(follows) << "the host's pointer does not follow the viewer's: it is at "
                         << (landed ? fmt::format("{},{}", landed->x, landed->y) : "?") << "\n" << report();
    shot(viewer, "picture");

    using Step = PointerStep;
    desktop.clear();
    const dd::Point icon = picture.to_view({400, 250});
    ASSERT_TRUE(send_at_once(viewer.display, {{Step::Kind::Move, icon}, {Step::Kind::Down, icon}, {Step::Kind::Up, icon},
                                              {Step::Kind::Down, icon}, {Step::Kind::Up, icon}})
                    .has_value());
    std::vector<PointerEvent> presses;
    for (const auto& e : desktop.take(2, 30s))
        if (e.kind == PointerEvent::Kind::Press) presses.push_back(e);
    ASSERT_EQ(presses.size(), 2u) << "the double click did not reach the host\n" << report();
    for (const auto& p : presses) EXPECT_TRUE(near(p.x, p.y, {400, 250})) << "a press at " << p.x << "," << p.y;
    RecordProperty("double_click_press_spacing_ms", std::to_string(presses[1].time - presses[0].time));
    EXPECT_LE(std::chrono::milliseconds(presses[1].time - presses[0].time), kDoubleClickTime)
        << "the host got the double click's presses " << presses[1].time - presses[0].time << " ms apart: two clicks";

    // A drag from (200, 200) to (600, 450) in twenty steps: the press, and once the window manager
    // let it through, the moves and the release in one go. (The window manager takes a press first,
    // for focus, and meanwhile the server holds the pointer back and merges the moves made into
    // one: its pointer moves on only when the press has gone through.)
    desktop.clear();
    const dd::Point from = picture.to_view({200, 200});
    const dd::Point nudged{from.x + 1, from.y};
    ASSERT_TRUE(send_at_once(viewer.display, {{Step::Kind::Move, from}, {Step::Kind::Down, from}, {Step::Kind::Move, nudged}})
                    .has_value());
    ASSERT_TRUE(wait_for(
        [&] {
            const auto at = dd::pointer_position(viewer.display);
            return at && at->x == nudged.x && at->y == nudged.y;
        },
        10s));
    std::vector<Step> drag;
    for (int i = 1; i <= 20; ++i) drag.push_back({Step::Kind::Move, picture.to_view({200 + 20 * i, 200 + 25 * i / 2})});
    drag.push_back({Step::Kind::Up, picture.to_view({600, 450})});
    ASSERT_TRUE(send_at_once(viewer.display, drag).has_value());
    const auto got = desktop.take(1, 30s);
    const auto press_at = std::find_if(got.begin(), got.end(), [](const auto& e) { return e.kind == PointerEvent::Kind::Press; });
    const auto release_at = std::find_if(got.begin(), got.end(), [](const auto& e) { return e.kind == PointerEvent::Kind::Release; });
    ASSERT_TRUE(press_at != got.end() && release_at != got.end()) << "the drag did not reach the host\n" << report();
    EXPECT_TRUE(near(press_at->x, press_at->y, {200, 200})) << "pressed at " << press_at->x << "," << press_at->y;
    EXPECT_TRUE(near(release_at->x, release_at->y, {600, 450})) << "let go at " << release_at->x << "," << release_at->y;
    ASSERT_LT(press_at, release_at) << "let go before it was pressed";
    const auto moves = std::count_if(press_at, release_at, [](const auto& e) { return e.kind == PointerEvent::Kind::Motion; });
    std::string seen;
    for (const auto& e : got)
        seen += fmt::format(" {}{},{}", e.kind == PointerEvent::Kind::Press ? "press@" : e.kind == PointerEvent::Kind::Release ? "release@" : "", e.x, e.y);
    EXPECT_GE(moves, 10) << "the host got " << moves << " of the drag's 20 moves between its press and its release:" << seen;
    shot(host, "after-the-drag");
}

// The customer's quick-support window at the size it opens with, on the Turkish keyboard map: the
// name typed right after clicking its field, the note pasted with Shift+Insert a second after
// clicking its own.
TEST_P(Hands, CustomerSupportFormAtItsRealSize) {
    accounts_->config({{"brands",
                        {{kTeamCode,
                          {{"name", "Anadolu Bilişim"},
                           {"color", "#0f766e"},
                           {"message", "Anadolu Bilişim destek hattı"},
                           {"privacy", "Oturum kayıt altına alınır."},
                           {"server", server_->url()}}}}}});
    Hand& customer = new_hand("customer", new_display(1280, 800, "tr"));
    customer.title = "Anadolu Bilişim - Tavrune Destek";
    const fs::path program = customer.folder / (std::string("tavrune-destek-") + kTeamCode);
    fs::create_directories(customer.folder);
    std::error_code ec;
    fs::create_hard_link(TAVRUNE_REMOTE_BIN, program, ec);
    if (ec) fs::copy_file(TAVRUNE_REMOTE_BIN, program, fs::copy_options::overwrite_existing);
    auto env = env_of(customer);
    env.erase("TAVRUNE_SERVER");
    env["TAVRUNE_PORTAL"] = fmt::format("http://127.0.0.1:{}", accounts_->port());
    ASSERT_NO_FATAL_FAILURE(start(customer, env, program));
    ASSERT_TRUE(settled(customer.display, customer.title, customer.items(), "support-name", 20s)) << report();
    shot(customer, "quick-support");

    const std::string name = "Ayşe Çağrı Işık";
    const std::string note = "Yazıcı çalışmıyor; İnternet bağlantısı da gidip geliyor.";
    ClipboardOwner clip(customer.display, dir_.path() / "clip", note);
    ASSERT_TRUE(clip.started());
    ASSERT_NO_FATAL_FAILURE(click(customer, "support-name"));
    ASSERT_NO_FATAL_FAILURE(type(customer, name));
    ASSERT_NO_FATAL_FAILURE(click(customer, "support-note"));
    std::this_thread::sleep_for(1s);
    // The toolkit's own paste, Shift+Insert, let go at once.
    ASSERT_TRUE(dd::quick_chord(customer.display, {kShift}, kInsert).has_value());
    std::this_thread::sleep_for(500ms);
    shot(customer, "form-filled");
    ASSERT_NO_FATAL_FAILURE(click(customer, "Destek iste"));
    ASSERT_TRUE(wait_for([&] { return server_->requests().size() == 1; }, 15s)) << "no support request\n" << report();
    const auto request = server_->requests().front();
    EXPECT_EQ(request.name, name);
    EXPECT_EQ(request.note, note);
    ASSERT_TRUE(shows(customer, "Talebi iptal et")) << report();
    shot(customer, "queued");
}

INSTANTIATE_TEST_SUITE_P(Machines, Hands, testing::Values(Machine::Idle, Machine::Busy),
                         [](const auto& info) { return info.param == Machine::Busy ? "Busy" : "Idle"; });

}  // namespace
}  // namespace desktop_e2e
