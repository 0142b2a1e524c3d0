// The window frame: modals present exactly while their fields say so, the answers of the screens
// turned into commands and field changes, the sign-in tasks, and the exit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/frame.hpp"
#include "tests/app_pump/fixture.hpp"
#include "tools/demo/harness/time_scale.hpp"

namespace pump_test {
namespace {

namespace hev = core::host::event;
namespace hcmd = core::host::command;
namespace vcmd = core::viewer::command;
using app::ConsentAnswer;
using app::account_ui::LoginMode;
using app::host_ui::AuditKind;
using app::toolkit::Key;

// An HTTP listener on loopback that answers every request with 404 and keeps the request texts.
class RecordingHttp {
public:
    // The port in addr stays zero, so the kernel picks a free one at bind, and getsockname then
    // reads back which one it was. Tests running side by side therefore do not compete for a fixed
    // port.
    RecordingHttp() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread starts last because serve() uses fd_ at once. By then the socket is listening
        // and port_ is set, so a client that connects right after construction is already queued.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag first, then the join, then the close, so serve() never polls a
    // descriptor that has been closed. An idle listener notices the flag within one 50 ms poll; a
    // request being read is finished first.
    ~RecordingHttp() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Returns a copy made under the lock, so the caller can walk it while the listener thread goes
    // on appending.
    std::vector<std::string> requests() {
        std::lock_guard lock(m_);
        return requests_;
    }

private:
    // Runs on thread_ and serves one connection at a time. The request is stored before the reply
    // is written, so a client that has seen its 404 can count on its request being in requests().
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms bound makes the loop come back to stop_ even when nobody connects; a plain
            // blocking accept would leave the destructor waiting in join.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            const std::string text = read_request(c);
            {
                std::lock_guard lock(m_);
                requests_.push_back(text);
            }
            // The zero Content-Length tells the client that the answer ends with the head, so it
            // does not wait for a body.
            const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)::write(c, reply.data(), reply.size());
            ::close(c);
        }
    }
    // The head and as much body as its Content-Length says, however the client's writes are
    // spaced; what came when the client stops sending or the bound is reached.
    static std::string read_request(int c) {
        // Data is gathered until complete() accepts it, since one read may return only part of a
        // request, for instance the head without its body.
        std::string text;
        char buf[4096];
        const auto deadline = std::chrono::steady_clock::now() + tools::demo::scaled(std::chrono::seconds(30));
        while (!complete(text) && std::chrono::steady_clock::now() < deadline) {
            pollfd q{c, POLLIN, 0};
            // A timeout is no failure here: the loop goes back to test the deadline and polls
            // again, so a silent client cannot block the listener beyond the bound.
            if (::poll(&q, 1, 50) <= 0) continue;
            const auto n = ::read(c, buf, sizeof buf);
            // Zero means the client closed its side, a negative value an error. Either way the
            // partial text is returned and recorded rather than dropped.
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }
    // Tells whether text holds a whole request. With the blank line found at offset 100 and a
    // Content-Length of 16, it turns true once text has 120 bytes: 100 of head, 4 of separator and
    // 16 of body.
    static bool complete(const std::string& text) {
        const auto head_end = text.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        std::string head = text.substr(0, head_end);
        // Header names are case-insensitive, so the search runs on a lower-case copy of the head
        // and the recorded text keeps its spelling. Taking unsigned char matters, as tolower is
        // undefined for negative values.
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
        const auto field = head.find("\r\ncontent-length:");
        // Without a length field the request is taken to have no body and to end with its head.
        if (field == std::string::npos) return true;
        // 17 is the length of the searched text: two bytes of line break and 15 of
        // "content-length:". strtoul skips the blank that follows and stops at the end of the
        // line.
        const std::size_t length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
        // The subtraction cannot wrap, because the separator was found and text is at least
        // head_end + 4 bytes long.
        return text.size() - head_end - 4 >= length;
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destroying thread sets it while the listener thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards requests_, which the listener thread appends to and the test thread copies.
    std::mutex m_;
    std::vector<std::string> requests_;
};

// The tests put lambdas into single entries of app::screen_set(), often capturing their own locals
// by reference. The set is global, so they rely on the fixture's TearDown, which destroys the App
// and then puts the saved set back.
class WindowFrame : public AppFixture {
protected:
    // An App whose account tasks run on its own runtime against a local HTTP listener (make_app
    // would set its own server address again and park the tasks).
    void app_talking_to(std::uint16_t port) {
        // The address has to be in the environment before App::create below runs. The other
        // variables keep the values make_app gave them in SetUp, the configuration folder
        // included.
        env.set("TAVRUNE_SERVER", "ws://127.0.0.1:" + std::to_string(port));
        app.reset();
        app::Starters s;
        // The host task stays a fake that only hands over its channel ends; the old ends belonged
        // to the App just reset, so both are replaced.
        s.run_host = [this](boost::asio::any_io_executor, core::host::HostConfig, core::host::HostEventSender events,
                            core::host::HostCommandReceiver commands) {
            host_events = std::move(events);
            host_commands = std::move(commands);
        };
        s.restore_login_task = [](app::account_ui::AccountUi&) {};
        // Unlike in make_app, account_ui.rt is left as create() set it, so account tasks really
        // run and reach the listener.
        app = app::App::create({}, harness.gui(), clock, std::move(s));
        // The sign-in window's stand-in submits once each time `submit_login` is set.
        app::screen_set().login_window = [this](LoginMode, app::account_ui::AccountUi&) {
            // The exchange clears the flag as it reads it, so one request from the test gives one
            // submission however many frames follow.
            return app::LoginAnswer{std::exchange(submit_login, false), std::nullopt};
        };
    }
    // Submits the sign-in window once and waits for its task; the body of the last request to
    // `route` (under /api/v1) made since, empty when there was none.
    std::string submit_sign_in(RecordingHttp& http, const std::string& route) {
        submit_login = true;
        // Requests of earlier submissions are counted here and skipped below, so one listener can
        // serve several sign-ins in a test.
        const auto before = http.requests().size();
        frame();
        // Real time, not the manual clock: the task runs on real threads, and the fixture's clock
        // moves only when a test advances it.
        const auto deadline = std::chrono::steady_clock::now() + tools::demo::scaled(30s);
        while (app->account_ui.account_busy && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            // Drawing goes on while waiting because the task's result comes back as an event, and
            // events are taken in by the logic step of a frame. Sleeping alone would leave
            // account_busy set until the deadline.
            frame();
        }
        EXPECT_FALSE(app->account_ui.account_busy) << "the sign-in task did not end; requests so far: "
                                                   << http.requests().size() - before;
        std::string request;
        const auto all = http.requests();
        for (std::size_t i = before; i < all.size(); ++i) {
            // The blank after the route makes the match exact, so a route that is merely the
            // beginning of a longer one does not match. If several requests fit, the last one
            // wins.
            if (all[i].find("POST /api/v1" + route + " ") != std::string::npos) request = all[i];
        }
        return request.empty() ? request : request.substr(request.find("\r\n\r\n") + 4);
    }
    bool submit_login = false;
};

// Counts the commands of type C in a list of variants. Other alternatives are ignored, so a test
// can check one command without fixing what else was sent.
template <class C, class V>
int count_of(const std::vector<V>& commands) {
    int n = 0;
    for (const auto& c : commands) n += std::holds_alternative<C>(c) ? 1 : 0;
    return n;
}

// Runs two frames with the screen set as it was linked in, replacing nothing; it shows that plain
// drawing completes and opens no session by itself.
TEST_F(WindowFrame, NormalLayoutDrawsTheStandIns) {
    frame();
    frame();
    EXPECT_TRUE(app->sessions.empty());
}

TEST_F(WindowFrame, ConsentDenyWritesOneDeniedEntry) {
    int drawn = 0;
    // The window's lambda reads this by reference, so the test decides between frames what the
    // customer answers next.
    ConsentAnswer answer = ConsentAnswer::None;
    app::screen_set().consent_window = [&](const app::PendingRequest&, const std::optional<app::CustomerUi>&,
                                           std::chrono::nanoseconds remaining, std::chrono::seconds countdown,
                                           app::Rgba8 accent) {
        ++drawn;
        EXPECT_EQ(countdown, 30s);
        // The manual clock stands still in this test, so the time left can equal the 30 seconds of
        // the request but not exceed them.
        EXPECT_LE(remaining, std::chrono::nanoseconds(30s));
        EXPECT_EQ(accent, (app::Rgba8{91, 61, 245, 255}));
        return answer;
    };
    frame();
    EXPECT_EQ(drawn, 0);
    host(hev::IncomingRequest{"111222333", std::nullopt, 30});
    frame();
    EXPECT_EQ(drawn, 1);
    answer = ConsentAnswer::Deny;
    frame();
    // The window is still drawn in the frame that takes the answer; the request is cleared from
    // that answer, so the count goes to 2 and then stays there.
    EXPECT_EQ(drawn, 2);
    EXPECT_FALSE(app->pending_request);
    const auto sent = sent_host_commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], core::host::HostCommand(hcmd::ConsentAnswer{false}));
    // The host's ConsentClosed that follows finds no request.
    host(hev::ConsentClosed{});
    frame();
    EXPECT_EQ(drawn, 2);
    // The newest entry comes first: the denial at 0, the request that led to it at 1. A third
    // entry would mean that ConsentClosed had been logged as a second ending.
    ASSERT_EQ(app->audit.size(), 2u);
    EXPECT_EQ(app->audit[0].kind, AuditKind::Denied);
    EXPECT_EQ(app->audit[0].detail, "");
    EXPECT_EQ(app->audit[1].kind, AuditKind::Request);
}

TEST_F(WindowFrame, ConsentRemainingTimeNeverNegative) {
    // Starts at a value that the test does not accept, so a window that was never drawn cannot
    // pass.
    std::chrono::nanoseconds seen{-1};
    app::screen_set().consent_window = [&](const app::PendingRequest&, const std::optional<app::CustomerUi>&,
                                           std::chrono::nanoseconds remaining, std::chrono::seconds, app::Rgba8) {
        seen = remaining;
        return ConsentAnswer::None;
    };
    host(hev::IncomingRequest{"111222333", std::nullopt, 30});
    frame();
    // 45 seconds into a 30 second request the plain difference would be -15 seconds; the window
    // must be given zero instead.
    clock.advance(45s);
    frame();
    EXPECT_EQ(seen, std::chrono::nanoseconds{0});
}

TEST_F(WindowFrame, EscapeClosesTheTopmostSignInWindow) {
    auto& ui = app->account_ui;
    ui.login_mode = LoginMode::Login;
    ui.login_email = "tek@ornek.com";
    ui.login_password = "gizli";
    ui.login_message = "eski";
    const auto draw = [this](app::toolkit::Gui& g) {
        app->logic(g);
        app->ui(g);
    };
    // The window is drawn before the key is pressed, so that Escape meets a modal that is already
    // open.
    harness.frame(draw);
    harness.frame(draw);
    harness.press(Key::Escape, draw);
    EXPECT_FALSE(ui.login_mode);
    // Closing drops the password and the old message but keeps the e-mail address for the next
    // time, and sets login_focus again.
    EXPECT_TRUE(ui.login_password.empty());
    EXPECT_EQ(ui.login_email, "tek@ornek.com");
    EXPECT_FALSE(ui.login_message);
    EXPECT_TRUE(ui.login_focus);
}

TEST_F(WindowFrame, EscapeGoesToTheTopmostDialogOnly) {
    // The permanent-password dialog lies above the sign-in window and does not close on Escape.
    auto& ui = app->account_ui;
    ui.login_mode = LoginMode::Login;
    app->unattended_dialog = app::UnattendedDialog{};
    const auto draw = [this](app::toolkit::Gui& g) {
        app->logic(g);
        app->ui(g);
    };
    harness.frame(draw);
    harness.frame(draw);
    harness.press(Key::Escape, draw);
    // Both fields survive: the upper dialog ignores the key, and the key is not handed down to the
    // window beneath it.
    EXPECT_TRUE(ui.login_mode);
    EXPECT_TRUE(app->unattended_dialog);
}

TEST_F(WindowFrame, SignInSubmitStartsTheTaskOfTheShownMode) {
    auto& ui = app->account_ui;
    app::LoginAnswer answer;
    std::optional<LoginMode> shown;
    app::screen_set().login_window = [&](LoginMode mode, app::account_ui::AccountUi&) {
        shown = mode;
        // Each answer lasts for one frame; the next frame gets an empty one unless the test fills
        // it again.
        return std::exchange(answer, app::LoginAnswer{});
    };
    ui.login_mode = LoginMode::Login;
    ui.login_email = "  tek@ornek.com ";
    ui.login_password = "gizli";
    ui.login_code = "123456";  // no second factor asked for: not sent
    ui.login_message = "eski";
    const auto generation = ui.client->generation();
    answer.submit = true;
    frame();
    EXPECT_EQ(shown, LoginMode::Login);
    // The fixture queues account tasks on a context that nobody runs, so the task never finishes
    // and the busy flag stays set for the test to see.
    EXPECT_TRUE(ui.account_busy);
    EXPECT_FALSE(ui.login_message);
    EXPECT_EQ(ui.client->generation(), generation + 1);  // a sign-in starts a new generation
    EXPECT_TRUE(ui.login_mode);

    // Another mode's task leaves the generation alone.
    ui.account_busy = false;
    // The busy flag was cleared by hand because the queued task will not do it; the check after
    // the frame then shows that this second submission set it anew.
    ui.login_mode = LoginMode::Register;
    answer.submit = true;
    frame();
    EXPECT_EQ(shown, LoginMode::Register);
    EXPECT_TRUE(ui.account_busy);
    EXPECT_EQ(ui.client->generation(), generation + 1);

    // A mode change from the window.
    answer.mode = std::optional<LoginMode>{LoginMode::ResetRequest};
    ui.login_password = "x";
    frame();
    EXPECT_EQ(ui.login_mode, LoginMode::ResetRequest);
    EXPECT_TRUE(ui.login_password.empty());
    // The outer optional says that the window asked for a change, the inner one names the new
    // mode. An engaged outer with an empty inner closes the window, while an empty outer, as in
    // the earlier frames, changes nothing.
    answer.mode = std::optional<LoginMode>{};
    frame();
    EXPECT_FALSE(ui.login_mode);
}

TEST_F(WindowFrame, SignInWithoutSecondFactorSendsNoCode) {
    RecordingHttp http;
    app_talking_to(http.port());
    auto& ui = app->account_ui;
    ui.login_mode = LoginMode::Login;
    ui.login_email = " tek@ornek.com ";
    ui.login_password = " gizli ";
    ui.login_code = "123456";
    // The task runs on the program's own runtime and reports an error back.
    EXPECT_EQ(submit_sign_in(http, "/auth/login"), R"({"email":"tek@ornek.com","password":" gizli "})");
    // The listener's 404 ended the task and its result was pumped, so the next submission can
    // start.
    EXPECT_FALSE(ui.account_busy);

    // With the second factor asked for, the code goes trimmed.
    ui.two_factor = true;
    ui.login_code = " 654321 ";
    // The bodies are compared as text, so the alphabetical key order counts too. The blanks around
    // the password must survive, while those around the code and the address must not.
    EXPECT_EQ(submit_sign_in(http, "/auth/login"), R"({"code":"654321","email":"tek@ornek.com","password":" gizli "})");
}

// Every sign-in field that is trimmed loses Unicode white space at its ends (no-break space,
// ideographic and em spaces), not only ASCII blanks; passwords go as typed.
TEST_F(WindowFrame, SignInFieldsTrimUnicodeWhiteSpace) {
    RecordingHttp http;
    app_talking_to(http.port());
    auto& ui = app->account_ui;
    struct Case {
        LoginMode mode;
        bool two_factor;
        std::string route;
        std::string body;
    };
    const std::vector<Case> cases = {
        {LoginMode::Login, true, "/auth/login", R"({"code":"654321","email":"tek@ornek.com","password":"\u00a0gizli\u00a0"})"},
        {LoginMode::Register, false, "/auth/register", R"({"email":"tek@ornek.com","password":"\u00a0gizli\u00a0"})"},
        {LoginMode::Verify, false, "/auth/verify", R"({"token":"654321"})"},
        {LoginMode::ResetRequest, false, "/auth/reset-request", R"({"email":"tek@ornek.com"})"},
        {LoginMode::ResetConfirm, false, "/auth/reset-confirm", R"({"new_password":"\u00a0gizli\u00a0","token":"654321"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        // One App serves all the cases, so mode and fields are written afresh before each
        // submission and nothing depends on what the previous task left behind.
        ui.login_mode = c.mode;
        ui.two_factor = c.two_factor;
        ui.login_email = "\u00a0tek@ornek.com\u3000";
        ui.login_password = "\u00a0gizli\u00a0";
        ui.login_code = "\u2003654321\u00a0";
        const std::string sent = submit_sign_in(http, c.route);
        ASSERT_FALSE(sent.empty());
        // Parsing both sides makes key order and the way white space is escaped irrelevant. The
        // sent text is parsed without exceptions, so a malformed body fails this comparison
        // instead of throwing out of the test.
        EXPECT_EQ(nlohmann::json::parse(sent, nullptr, false), nlohmann::json::parse(c.body));
    }
}

TEST_F(WindowFrame, PartnerPasswordConnect) {
    struct Case {
        const char* name;
        std::string id;
        std::string password;
        std::optional<std::string> error;
        std::optional<std::string> target;  // the session opened
    };
    // The blanks of "123 456 789" are removed before the check, which leaves nine digits.
    // "012345678" also has nine digits but is refused for its leading zero, and a password of
    // nothing but blanks counts as missing.
    const std::vector<Case> cases = {
        {"blanks in the ID", "123 456 789", "  parola  ", std::nullopt, "123456789"},
        {"eight digits", "12345678", "parola", "Kimlik 9 haneli bir sayı olmalı.", std::nullopt},
        {"leading zero", "012345678", "parola", "Kimlik 9 haneli bir sayı olmalı.", std::nullopt},
        {"blank password", "123456789", "   ", "Parolayı girin.", std::nullopt},
        {"no-break space only", "123456789", "\u00a0", "Parolayı girin.", std::nullopt},
        {"Unicode blanks only", "123456789", "\u3000\u2003\u00a0", "Parolayı girin.", std::nullopt},
        {"Unicode blanks around", "123456789", "\u00a0parola\u3000", std::nullopt, "123456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new App for each case empties viewer_tasks and drops the previous error, so the counts
        // below belong to this case alone.
        make_app({});
        bool connect = true;
        app::screen_set().partner_password_window = [&](std::string, std::string&, const std::optional<std::string>&) {
            return app::PartnerAnswer{std::exchange(connect, false), false};
        };
        app->partner_dialog_open = true;
        app->connect_id = c.id;
        app->partner_password = c.password;
        frame();
        EXPECT_EQ(app->connect_error, c.error);
        // The dialog stays open exactly when there is an error to show in it.
        EXPECT_EQ(app->partner_dialog_open, c.error.has_value());
        if (c.target) {
            ASSERT_EQ(viewer_tasks.size(), 1u);
            EXPECT_EQ(viewer_tasks[0].config.target_id, *c.target);
            // The expected password is the same in the accepted cases, since blanks around it are
            // trimmed, whether ASCII or Unicode.
            EXPECT_EQ(viewer_tasks[0].config.password, "parola");
            EXPECT_TRUE(app->connect_id.empty());
            EXPECT_TRUE(app->partner_password.empty());
        } else {
            EXPECT_TRUE(viewer_tasks.empty());
        }
    }
}

TEST_F(WindowFrame, PartnerPasswordForAnOpenSessionFocusesIt) {
    open("111111111");
    open("222222222");
    bool connect = true;
    app::screen_set().partner_password_window = [&](std::string, std::string&, const std::optional<std::string>&) {
        return app::PartnerAnswer{std::exchange(connect, false), false};
    };
    app->partner_dialog_open = true;
    app->connect_id = "111 111 111";
    app->partner_password = "baska";
    frame();
    // No third task is started: "111 111 111" without its blanks is the target of session 0, which
    // gets the focus instead. The newly typed password is dropped with the dialog.
    EXPECT_EQ(viewer_tasks.size(), 2u);
    EXPECT_EQ(app->focused_session, 0u);
    EXPECT_FALSE(app->partner_dialog_open);
    EXPECT_TRUE(app->partner_password.empty());
}

TEST_F(WindowFrame, PartnerPasswordCancel) {
    app::screen_set().partner_password_window = [&](std::string, std::string&, const std::optional<std::string>&) {
        // Cancelling without connecting must clear the password and the error as well, or both
        // would show up again the next time the dialog opens.
        return app::PartnerAnswer{false, true};
    };
    app->partner_dialog_open = true;
    app->partner_password = "x";
    app->connect_error = "y";
    frame();
    EXPECT_FALSE(app->partner_dialog_open);
    EXPECT_TRUE(app->partner_password.empty());
    EXPECT_FALSE(app->connect_error);
}

TEST_F(WindowFrame, PermanentPasswordRemovalAndStore) {
    // Two layers: an empty outer optional means that the dialog has not been answered, an engaged
    // outer with an empty inner means remove the password, and an inner text is the password to
    // store.
    std::optional<std::optional<std::string>> result;
    app::screen_set().unattended_password_window = [&](app::UnattendedDialog&, const std::optional<app::HostSession>&,
                                                       bool) { return app::UnattendedAnswer{std::exchange(result, {}), false}; };
    app->unattended_dialog = app::UnattendedDialog{};
    result = std::optional<std::string>{"kalici-parola"};
    frame();
    EXPECT_FALSE(app->unattended_dialog);
    EXPECT_FALSE(app->notice);
    EXPECT_TRUE(app->settings.unattended);
    // Reading the sent commands also drains the channel, so the second count below covers the
    // removal alone.
    auto sent = sent_host_commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], core::host::HostCommand(hcmd::SetPassword{std::string("kalici-parola")}));

    app->unattended_dialog = app::UnattendedDialog{};
    // This engages the outer optional with an empty inner one, which is the removal; assigning
    // std::nullopt would instead mean no answer, and the dialog would stay open.
    result = std::optional<std::string>{};
    frame();
    EXPECT_FALSE(app->settings.unattended);
    sent = sent_host_commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], core::host::HostCommand(hcmd::SetPassword{std::nullopt}));
}

TEST_F(WindowFrame, PasswordThatCannotBeStoredIsStillSent) {
    // A directory where the configuration file belongs makes writing that file fail, without
    // relying on permissions, which would not stop a test run as root.
    std::filesystem::create_directories(config_dir() / "config.json");
    std::optional<std::optional<std::string>> result = std::optional<std::string>{"kalici-parola"};
    app::screen_set().unattended_password_window = [&](app::UnattendedDialog&, const std::optional<app::HostSession>&,
                                                       bool) { return app::UnattendedAnswer{std::exchange(result, {}), false}; };
    app->unattended_dialog = app::UnattendedDialog{};
    frame();
    const auto sent = sent_host_commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], core::host::HostCommand(hcmd::SetPassword{std::string("kalici-parola")}));
    // The failure is reported without holding back the command: the host has the password for this
    // run, and the notice says that it lasts until the program closes.
    EXPECT_EQ(app->notice, "Kalıcı parola kaydedilemedi; program kapanana kadar geçerli.");
    EXPECT_FALSE(app->unattended_dialog);
}

TEST_F(WindowFrame, RecordConsentAllow) {
    app::screen_set().record_consent_window = [] { return ConsentAnswer::Allow; };
    host(hev::SessionStarted{"123456789"});
    host(hev::RecordRequested{});
    // Both events are pumped and the window's answer is applied in this single frame, because
    // logic runs before the windows are drawn.
    frame();
    EXPECT_FALSE(app->record_request);
    EXPECT_TRUE(app->recording);
    const auto sent = sent_host_commands();
    EXPECT_EQ(count_of<hcmd::RecordConsent>(sent), 1);
    EXPECT_EQ(app->audit.at(0).kind, AuditKind::RecordAllowed);
    EXPECT_EQ(app->audit.at(0).who, "123456789");
}

// A claimed support request that ends without a session brings the customer back to the form with
// a line saying so, and the host forgets the claim; every way it can end, through the real screens.
TEST_F(WindowFrame, ClaimThatEndsWithoutASessionBringsTheFormBack) {
    const auto request = [] { return hev::IncomingRequest{"111222333", std::string("Ali Usta"), 30}; };
    struct Case {
        const char* name;
        // Runs the rest of one story after the claim. It returns nothing because ASSERT macros
        // need a void function; a failing one leaves only this function, not the test.
        std::function<void()> ends;
    };
    const std::vector<Case> cases = {
        {"consent timeout",
         [&] {
             host(request());
             frame();
             // Moves the clock by the whole countdown before the host closes the question, so
             // nothing is left of the consent time.
             clock.advance(30s);
             host(hev::ConsentClosed{});
         }},
        {"viewer withdrew during the consent", [&] {
             host(request());
             frame();
             host(hev::ConsentClosed{});
         }},
        // Refused before any question (an expired ticket, too many wrong tries): the host replaces
        // the password, so the ticket the technician holds is gone.
        {"refused, ticket replaced", [&] { host(hev::Password{"YeniParola"}); }},
        {"allowed, then the session failed before it started",
         [&] {
             // click_id looks the button up among the items of the last frame, so the consent
             // window has to be drawn once before the click.
             host(request());
             frame();
             ASSERT_TRUE(click_id("İzin ver"));
             host(hev::ConsentClosed{});
             host(hev::SessionEnded{core::host::end::Text{"connection lost"}});
         }},
        {"consent denied by the customer", [&] {
             host(request());
             frame();
             // The rest of this label is not fixed, so the button is found by how it begins, and
             // the whole label found is then clicked.
             std::optional<app::theme::ItemRecord> deny;
             for (const auto& i : harness.items())
                 if (i.id.starts_with("Reddet (")) deny = i;
             ASSERT_TRUE(deny);
             ASSERT_TRUE(click_id(deny->id));
             host(hev::ConsentClosed{});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The brand is what gives the App its customer part; without it app->customer would have
        // nothing to check.
        app::AppInit init;
        init.brand = app::brand::Brand{};
        init.brand->team = "TEAM2345";
        make_app(std::move(init));
        host(hev::SupportClaimed{"Ali Usta"});
        frame();
        ASSERT_EQ(app->customer->support, app::SupportState(app::support_state::Claimed{"Ali Usta"}));
        (void)sent_host_commands();
        c.ends();
        // Some stories only queue their last events; these frames pump them, and by_id below then
        // reads the items of the last frame.
        frames(2);
        EXPECT_EQ(app->customer->support,
                  app::SupportState(app::support_state::Failed{std::string(app::kClaimEndedLine)}));
        // Exactly one, even where two events mark the end, such as ConsentClosed followed by
        // SessionEnded. The channel was drained before the story began, so earlier commands do not
        // count.
        EXPECT_EQ(count_of<hcmd::CancelSupport>(sent_host_commands()), 1);
        // The form is back: the customer can ask again.
        EXPECT_TRUE(by_id("Destek iste"));
        EXPECT_TRUE(by_id(app::kClaimEndedLine));
    }
}

// A claim that led to a session ends in the ordinary way: no line and nothing cancelled afterwards.
TEST_F(WindowFrame, ClaimThatBecameASessionShowsNoClaimLine) {
    app::AppInit init;
    init.brand = app::brand::Brand{};
    init.brand->team = "TEAM2345";
    make_app(std::move(init));
    host(hev::SupportClaimed{"Ali Usta"});
    host(hev::IncomingRequest{"111222333", std::string("Ali Usta"), 30});
    frames(2);
    ASSERT_TRUE(click_id("İzin ver"));
    host(hev::ConsentClosed{});
    host(hev::SessionStarted{"111222333"});
    frame();
    // The same event ends a claim in the refused case above. Here a session has already come out
    // of the claim, so the replaced password must not bring up the line.
    host(hev::Password{"YeniParola"});
    host(hev::SessionEnded{core::host::end::Ended{}});
    frames(2);
    EXPECT_EQ(app->customer->support, app::SupportState(app::support_state::Idle{}));
    // Nothing was drained before, so this covers the commands of the whole test.
    EXPECT_EQ(count_of<hcmd::CancelSupport>(sent_host_commands()), 0);
}

TEST_F(WindowFrame, HostBannerAnswers) {
    app::HostBannerAnswer answer{true, true, false, true};
    // The exchange gives the filled answer in the first frame and an empty one afterwards, so each
    // command should be sent once.
    app::screen_set().host_banner = [&](const app::HostSession&, bool, std::uint32_t, const std::optional<app::StatusLine>&,
                                        bool) { return std::exchange(answer, {}); };
    host(hev::SessionStarted{"123456789"});
    app->recording = true;
    app->host_chat.unread = 4;
    frame();
    const auto sent = sent_host_commands();
    EXPECT_EQ(count_of<hcmd::EndSession>(sent), 1);
    EXPECT_EQ(count_of<hcmd::StopRecording>(sent), 1);
    // The flag falls as soon as the banner asks for it; no event from the host has come in to
    // clear it.
    EXPECT_FALSE(app->recording);
    EXPECT_TRUE(app->host_chat.open);
    EXPECT_EQ(app->host_chat.unread, 0u);
    EXPECT_FALSE(harness.gui().repaint_delays.empty());
}

TEST_F(WindowFrame, CustomerChatDuringASessionHidesTheCustomerScreen) {
    app::AppInit init;
    init.brand = app::brand::Brand{};
    make_app(std::move(init));
    int headers = 0, screens = 0;
    app::screen_set().branded_header = [&](const std::optional<app::toolkit::Texture>&, std::string_view) { ++headers; };
    app::screen_set().quick_support_screen = [&](std::string_view, app::App&, app::Rgba8, app::toolkit::Gui&) { ++screens; };
    frame();
    EXPECT_EQ(headers, 1);
    EXPECT_EQ(screens, 1);
    host(hev::SessionStarted{"123456789"});
    host(hev::Chat{"merhaba"});  // opens the chat
    frame();
    EXPECT_EQ(headers, 1);
    EXPECT_EQ(screens, 1);
}

TEST_F(WindowFrame, CloseAndFocusInOneFrame) {
    struct Case {
        const char* name;
        std::size_t close;
        std::optional<std::size_t> focus;
        std::optional<std::size_t> want;
    };
    // The focus index refers to the tabs before the close. With three tabs, closing 0 moves tab 2
    // to position 1, closing 2 leaves tab 0 where it is, and focusing the closed tab leaves no
    // focus.
    const std::vector<Case> cases = {
        {"focus behind the closed tab moves down", 0, 2, 1},
        {"focus before the closed tab stays", 2, 0, 0},
        {"the closed tab itself gives no focus", 1, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_app({});
        open("111111111");
        open("222222222");
        open("333333333");
        harness.frame([&](app::toolkit::Gui&) { app::apply_quality_presets(*app, false, 0); });
        bool once = true;
        app::screen_set().session_tabs = [&](app::App&, app::toolkit::Gui&) {
            app::session::TabAnswers tabs;
            if (std::exchange(once, false)) {
                tabs.close = c.close;
                // The choice itself holds an optional: a choice with an empty index means that no
                // tab has the focus, whereas leaving tabs.focus unset asks for no change.
                tabs.focus = app::session::FocusChoice{c.focus};
            }
            return tabs;
        };
        app::screen_set().session_view = [](app::SessionEntry&, std::string_view, app::toolkit::Gui&, app::SteadyTime) {
            return app::session_ui::ViewAnswer{};
        };
        frame();
        EXPECT_EQ(app->sessions.size(), 2u);
        EXPECT_EQ(app->focused_session, c.want);
    }
}

TEST_F(WindowFrame, TabDisconnectAndViewCancel) {
    open("111111111");
    open("222222222");
    app::screen_set().session_tabs = [](app::App&, app::toolkit::Gui&) {
        app::session::TabAnswers tabs;
        // Names tab 0 although tab 1, opened last, has the focus, so the two Disconnects come by
        // different ways: one from the tab strip, one from the cancelled view.
        tabs.disconnect = 0;
        return tabs;
    };
    bool cancel = true;
    std::string title;
    app::screen_set().session_view = [&](app::SessionEntry&, std::string_view t, app::toolkit::Gui&, app::SteadyTime) {
        title = t;
        return app::session_ui::ViewAnswer{std::exchange(cancel, false)};
    };
    (void)sent_viewer_commands(0);
    (void)sent_viewer_commands(1);
    frame();
    EXPECT_EQ(count_of<vcmd::Disconnect>(sent_viewer_commands(0)), 1);
    EXPECT_EQ(count_of<vcmd::Disconnect>(sent_viewer_commands(1)), 1);
    EXPECT_EQ(title, "222 222 222");
    // Disconnecting from the tab only sends the command and keeps the entry, while cancelling the
    // view also removes its session and leaves no tab focused.
    ASSERT_EQ(app->sessions.size(), 1u);
    EXPECT_EQ(app->sessions[0].target_id, "111111111");
    EXPECT_FALSE(app->focused_session);
}

// The tab that comes to the front draws its newest picture in that very frame.
TEST_F(WindowFrame, TabComingToTheFrontShowsItsNewestPictureAtOnce) {
    open("111111111");
    open("222222222");
    for (auto& task : viewer_tasks) {
        task.events.send(core::viewer::event::Connected{});
        // A picture of 4 by 2 pixels at four bytes each, 32 bytes in all, filled with 9 so that
        // the uploaded texture can be recognised below.
        task.frame->put(core::record::whole_update(core::record::RgbaFrame{std::vector<std::uint8_t>(4 * 2 * 4, 9), 4, 2}));
    }
    logic();
    // The session in the background has received its picture but has no texture yet; this is the
    // state from which the focus change has to catch up.
    ASSERT_FALSE(app->sessions[0].texture);
    bool focus = true;
    app::screen_set().session_tabs = [&](app::App&, app::toolkit::Gui&) {
        app::session::TabAnswers tabs;
        if (std::exchange(focus, false)) tabs.focus = app::session::FocusChoice{0};
        return tabs;
    };
    std::vector<bool> drawn_with_picture;
    app::screen_set().session_view = [&](app::SessionEntry& e, std::string_view, app::toolkit::Gui&, app::SteadyTime) {
        drawn_with_picture.push_back(e.target_id == "111111111" && e.texture.has_value());
        return app::session_ui::ViewAnswer{};
    };
    frame();
    // A single true says three things: the view was drawn once in that frame, it was the first
    // session, and its texture was already there.
    EXPECT_EQ(drawn_with_picture, std::vector<bool>{true});
    ASSERT_TRUE(app->sessions[0].texture);
    EXPECT_EQ(harness.gui().textures.at(app->sessions[0].texture->handle()).rgba[0], 9);
}

TEST_F(WindowFrame, FocusAfterClose) {
    using app::session::FocusChoice;
    // Closing tab 1 moves tab 3 to 2 and leaves tab 0 alone. Focusing the closed tab yields no
    // choice at all, which differs from a choice of no tab: that one passes through unchanged, as
    // does any choice when nothing closes.
    EXPECT_EQ(app::focus_after_close(FocusChoice{3}, 1), FocusChoice{2});
    EXPECT_EQ(app::focus_after_close(FocusChoice{1}, 1), std::nullopt);
    EXPECT_EQ(app::focus_after_close(FocusChoice{0}, 1), FocusChoice{0});
    EXPECT_EQ(app::focus_after_close(FocusChoice{std::nullopt}, 1), FocusChoice{std::nullopt});
    EXPECT_EQ(app::focus_after_close(FocusChoice{3}, std::nullopt), FocusChoice{3});
}

TEST_F(WindowFrame, CopyNoticeKeepsRepaintingForTwoSeconds) {
    app->copy_notice = app::CopyNotice{app->now(), "id"};
    frame();
    EXPECT_EQ(harness.gui().repaint_delays.back(), std::chrono::nanoseconds(500ms));
    harness.gui().repaint_delays.clear();
    // With exactly two seconds gone the notice already counts as over, so the frame asks for no
    // further repaint. The list was cleared first, or the old 500 ms entry would still be in it.
    clock.advance(2s);
    frame();
    EXPECT_TRUE(harness.gui().repaint_delays.empty());
}

// The death test's child ends in on_exit with _Exit, past the fixture's end: its own folder goes
// first (nothing is written there on the way out), or every run leaves one behind.
class WindowFrameExit : public AppFixture {
protected:
    void exit_app() {
        // The error code overload keeps a failed removal from throwing, so on_exit is reached in
        // any case.
        std::error_code ec;
        std::filesystem::remove_all(dir.path(), ec);
        app->on_exit();
    }
};

// The commands reach the tasks before the pause, and the process then ends with 0.
TEST_F(WindowFrameExit, SendsShutdownAndDisconnectsThenEndsTheProcess) {
    // In this style the child runs the test binary again from the start of this test instead of
    // continuing a forked copy, which matters with threads around. The lines before EXPECT_EXIT
    // therefore run in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    open("111111111");
    open("222222222");
    (void)sent_viewer_commands(0);
    (void)sent_viewer_commands(1);
    EXPECT_EXIT(
        {
            std::thread watcher([this] {
                // A second thread has to watch, since exit_app() does not return to this one. It
                // is detached for the same reason: nobody would be left to join it.
                int shutdowns = 0, disconnects = 0;
                for (int i = 0; i < 1000; ++i) {
                    while (auto c = host_commands.try_recv()) shutdowns += std::holds_alternative<hcmd::Shutdown>(*c);
                    for (auto& t : viewer_tasks) {
                        while (auto c = t.commands.try_recv()) disconnects += std::holds_alternative<vcmd::Disconnect>(*c);
                    }
                    if (shutdowns == 1 && disconnects == 2) {
                        // The parent matches this line in the child's stderr. It appears only if
                        // the commands were received while the process was still alive, so
                        // commands sent too late fail the test.
                        std::fputs("seen one Shutdown and two Disconnects\n", stderr);
                        std::fflush(stderr);
                        return;
                    }
                    std::this_thread::sleep_for(1ms);
                }
            });
            watcher.detach();
            exit_app();
        },
        testing::ExitedWithCode(0), "seen one Shutdown and two Disconnects");
}

// A history rewrite that takes longer than the 200 ms pause is finished before the process ends.
TEST_F(WindowFrameExit, FinishesASlowHistoryRewriteFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            app->history_writer = std::make_unique<app::HistoryWriter>(
                std::filesystem::path("/nonexistent"), [](std::string_view text) -> base::Status {
                    std::this_thread::sleep_for(600ms);
                    // Printed after the sleep, so the line shows that the write ran to its end.
                    // The pattern below wants a size that does not start with 0, so an empty
                    // history would not pass.
                    std::fprintf(stderr, "history written: %zu bytes\n", text.size());
                    std::fflush(stderr);
                    return {};
                });
            app::Record r;
            r.id = "1800000000-0";
            r.start = 1'800'000'000;
            r.device = "123456789";
            app->history.push_back(r);
            app->save_history();
            exit_app();
        },
        testing::ExitedWithCode(0), "history written: [1-9][0-9]* bytes");
}

// A writer stuck on its disk does not keep the process from ending.
TEST_F(WindowFrameExit, AStuckHistoryRewriteDoesNotHoldTheExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            app->history_writer = std::make_unique<app::HistoryWriter>(
                std::filesystem::path("/nonexistent"), [](std::string_view) -> base::Status {
                    // Ten times the limit checked at the end, so an exit that waited for this
                    // write could not pass.
                    std::this_thread::sleep_for(600s);
                    return {};
                });
            app->save_history();
            std::fputs("exiting\n", stderr);
            exit_app();
        },
        testing::ExitedWithCode(0), "exiting");
    // Measured in the parent around the whole child, its start included, hence a limit far wider
    // than the exit itself needs.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

}  // namespace
}  // namespace pump_test
