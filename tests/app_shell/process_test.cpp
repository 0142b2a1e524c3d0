// The program run as a process: the one-shot options' exit codes and what they write, two copies
// in one session, and a customer copy named with a team code.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/instance.hpp"
#include "app/settings/settings.hpp"
#include "platform/files.hpp"
#include "tests/account/fixture.hpp"
#include "tests/support/test_support.hpp"
#include "tools/demo/harness/time_scale.hpp"
#include "tools/signal-server/fixture.hpp"

// Last: Xlib's macros (Status, None, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;  // none: unset in the child

// A copy comes up in a second or two; the bound is for a machine that other work keeps busy.
std::chrono::milliseconds start_limit() { return tools::demo::scaled(60s); }
// For a copy to end or to take over, which takes it well under ten seconds.
std::chrono::milliseconds end_limit() { return tools::demo::scaled(30s); }

// A started program; killed (by its own pid) when still running at scope end.
class Proc {
public:
    Proc(std::vector<std::string> argv, const Env& env) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            const auto eq = kv.find('=');
            if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env) {
            if (v) {
                vars[k] = *v;
            } else {
                vars.erase(k);
            }
        }
        std::vector<std::string> envs;
        for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
        std::vector<char*> av, ev;
        for (auto& a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        for (auto& e : envs) ev.push_back(e.data());
        ev.push_back(nullptr);
        started_ = std::chrono::steady_clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::execve(av[0], av.data(), ev.data());
            ::_exit(127);
        }
    }
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;
    ~Proc() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            wait(5s);
        }
    }

    pid_t pid() const { return pid_; }
    bool running() {
        if (status_) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = st;
            ended_ = std::chrono::steady_clock::now();
            return false;
        }
        return true;
    }
    // The exit code, or none when it did not end within `limit` (or died by a signal: -signal).
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -WTERMSIG(*status_);
    }
    std::chrono::milliseconds run_time() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - started_);
    }
    void stop() {
        if (running()) ::kill(pid_, SIGTERM);
        if (!wait(5s)) ::kill(pid_, SIGKILL), wait(5s);
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::chrono::steady_clock::time_point started_, ended_;
};

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

// Whether a socket of `uid` listens on 127.0.0.1:port.
bool listening(std::uint16_t port, std::optional<uid_t> uid = std::nullopt) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    const std::string local = fmt::format("0100007F:{:04X}", port);
    while (std::getline(in, line)) {
        char sl[32], loc[64], rem[64], st[8], q[40], t[40], r[16];
        unsigned long u = 0;
        if (std::sscanf(line.c_str(), "%31s %63s %63s %7s %39s %39s %15s %lu", sl, loc, rem, st, q, t, r, &u) == 8 &&
            local == loc && std::string(st) == "0A" && (!uid || u == *uid)) {
            return true;
        }
    }
    return false;
}

using testsupport::eventually;

// The _NET_WM_NAME and _NET_WM_PID of every window on the display, recursively.
struct TitledWindow {
    std::string title;
    std::optional<long> pid;
};

void collect_titles(Display* d, Window w, std::vector<TitledWindow>& out) {
    const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
        TitledWindow t{std::string(reinterpret_cast<char*>(data), n), std::nullopt};
        XFree(data);
        data = nullptr;
        if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
            data) {
            if (type == XA_CARDINAL && format == 32 && n == 1) t.pid = *reinterpret_cast<long*>(data);
            XFree(data);
        }
        out.push_back(std::move(t));
    }
    Window root, parent, *kids = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &count)) {
        for (unsigned int i = 0; i < count; ++i) collect_titles(d, kids[i], out);
        if (kids) XFree(kids);
    }
}

// One connection for the whole run: an X server without clients resets, and a copy that starts
// during the reset cannot open the display.
Display* test_display() {
    static Display* d = [] {
        // A window may go away while the tree is walked; that is no failure of the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        // The server may be resetting after the clients of an earlier test left.
        for (int i = 0; i < 100; ++i) {
            if (Display* open = XOpenDisplay(nullptr)) return open;
            std::this_thread::sleep_for(20ms);
        }
        return static_cast<Display*>(nullptr);
    }();
    return d;
}

// Whether the copy `pid` shows a window titled `title`. Tests run side by side on one display, and
// another test's copy may show the same title.
bool window_titled(const std::string& title, pid_t pid) {
    Display* d = test_display();
    if (!d) return false;
    std::vector<TitledWindow> windows;
    collect_titles(d, DefaultRootWindow(d), windows);
    for (const auto& w : windows) {
        if (w.title == title && w.pid == pid) return true;
    }
    return false;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (have_display()) (void)test_display();
        env = {{"TAVRUNE_MACHINE_FILE", (dir / "machine.json").string()},
               {"TAVRUNE_CONFIG_DIR", (dir / "cfg").string()},
               {"TAVRUNE_SERVER", "ws://127.0.0.1:9"},
               {"HOME", (dir / "home").string()},
               {"APPDATA", std::nullopt},
               {"SIGNAL", std::nullopt},
               {"TAVRUNE_PORTAL", std::nullopt},
               {"TAVRUNE_UI_TEST", std::nullopt}};
        // A session whose instance port no other program holds at the start.
        next_session();
    }

    int run(std::vector<std::string> args, Env extra = {}) {
        args.insert(args.begin(), TAVRUNE_PROGRAM);
        Env e = env;
        for (auto& [k, v] : extra) e[k] = v;
        Proc p(args, e);
        return p.wait(start_limit()).value_or(-1000);
    }

    nlohmann::json machine() {
        return nlohmann::json::parse(testsupport::read_text(dir / "machine.json"), nullptr, false);
    }

    std::string key() const { return session + "|" + (dir / "cfg").string(); }
    std::uint16_t port() const { return app::instance_port(key()); }

    // Moves the test to the next session whose port no other program holds now.
    void next_session() {
        static int serial = 0;
        for (int tries = 0; tries < 100; ++tries) {
            session = fmt::format("{}", 700000 + (::getpid() % 10000) * 100 + serial++ % 100);
            if (testsupport::loopback_port_free(port())) break;
        }
        env["TAVRUNE_SESSION_ID"] = session;
    }

    // Whether a copy of this session and folder holds the port: it greets there with its id
    // (asked with "PASS\n", so it does not show its window).
    bool copy_holds_port() const {
        platform::FileHandle c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(c.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        const auto hello = app::read_greeting(c.fd(), tools::demo::scaled(10s));
        ::send(c.fd(), app::kPassMessage.data(), app::kPassMessage.size(), MSG_NOSIGNAL);
        const auto* g = std::get_if<app::Greeted>(&hello);
        return g && g->id == app::instance_id(key());
    }

    // The first copy of a test, once it holds its port. The port lies among the system's ephemeral
    // ones, so another program may take it between the check and the copy's bind: that copy runs
    // without it, and the test goes on with another session.
    std::unique_ptr<Proc> start_holding_copy(std::vector<std::string> extra_args = {}) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::filesystem::remove(dir / "cfg" / "tavrune.log");
            std::vector<std::string> argv{TAVRUNE_PROGRAM};
            argv.insert(argv.end(), extra_args.begin(), extra_args.end());
            auto p = std::make_unique<Proc>(argv, env);
            const auto without_port = [&] {
                return testsupport::read_text(dir / "cfg" / "tavrune.log").find("this copy runs without it") !=
                       std::string::npos;
            };
            eventually([&] { return !p->running() || without_port() || copy_holds_port(); }, start_limit());
            if (p->running() && copy_holds_port()) return p;
            std::printf("attempt %d: session %s did not get port %u: %s\n", attempt, session.c_str(), port(),
                        seen(*p, "Tavrune Remote").c_str());
            p->stop();
            next_session();
        }
        return nullptr;
    }

    // What a copy that did not come up was doing, for the failure message.
    std::string seen(Proc& p, std::string_view window_title) {
        const auto log = testsupport::read_text(dir / "cfg" / "tavrune.log");
        return fmt::format("window \"{}\": {}, listening on {}: {}, running: {}; tavrune.log:\n{}", window_title,
                           window_titled(std::string(window_title), p.pid()), port(), listening(port(), 0),
                           p.running(), log);
    }

    testsupport::TempDir dir;
    std::string session;
    Env env;
};

TEST_F(ProgramTest, SetServerExitCodes) {
    EXPECT_EQ(run({"--set-server"}), 2);
    EXPECT_EQ(run({"--set-server", "ftp://x.example"}), 2);
    EXPECT_EQ(run({"--set-server", "https://x.example"}), 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "machine.json"));

    EXPECT_EQ(run({"--set-server", "wss://a.example", "--ca-file"}), 0);
    EXPECT_EQ(machine(), nlohmann::json({{"server", "wss://a.example"}}));

    EXPECT_EQ(run({"--ca-file", "/etc/ca.pem", "--set-server", "ws://127.0.0.1:5", "--ca-file", "/other"}), 0);
    EXPECT_EQ(machine(), nlohmann::json({{"server", "ws://127.0.0.1:5"}, {"ca_file", "/etc/ca.pem"}}));

    testsupport::write_text(dir / "afile", "x");
    EXPECT_EQ(run({"--set-server", "wss://a.example"}, {{"TAVRUNE_MACHINE_FILE", (dir / "afile" / "m.json").string()}}), 1);
}

TEST_F(ProgramTest, SetUnattendedExitCodes) {
    EXPECT_EQ(run({"--set-unattended"}), 2);
    EXPECT_EQ(run({"--set-unattended", "1234567"}), 2);
    EXPECT_EQ(run({"--set-unattended", " pw123456"}), 2);
    EXPECT_EQ(run({"--set-unattended", "pw123456\t"}), 2);
    EXPECT_EQ(run({"--set-unattended", "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8"}), 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "cfg" / "config.json"));

    EXPECT_EQ(run({"--set-unattended", "çğıöşüÇĞ"}), 0);  // 8 letters, 16 bytes
    const auto s = app::Settings::load(dir / "cfg" / "config.json");
    ASSERT_TRUE(s.unattended);
    EXPECT_TRUE(s.unattended->starts_with("dpapi:"));
    EXPECT_EQ(app::unwrap_secret(s, dir / "tavrune-secret.key"), "çğıöşüÇĞ");
    EXPECT_EQ(testsupport::read_text(dir / "cfg" / "config.json").find("çğıöşüÇĞ"), std::string::npos);

    testsupport::write_text(dir / "afile", "x");
    EXPECT_EQ(run({"--set-unattended", "pw123456"}, {{"TAVRUNE_CONFIG_DIR", (dir / "afile" / "cfg").string()}}), 1);
}

TEST_F(ProgramTest, SetUnattendedForTheMachine) {
    EXPECT_EQ(run({"--set-unattended", "pw123456", "--machine"}, {{"SystemRoot", (dir / "win").string()}}), 0);
    const auto folder = dir / "win" / "System32" / "config" / "systemprofile" / "AppData" / "Roaming" / "TavruneRemote";
    EXPECT_TRUE(std::filesystem::exists(folder / "config.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "cfg" / "config.json"));
}

TEST_F(ProgramTest, BothOptionsOnlySetTheServer) {
    EXPECT_EQ(run({"--set-unattended", "pw123456", "--set-server", "wss://b.example"}), 0);
    EXPECT_EQ(machine(), nlohmann::json({{"server", "wss://b.example"}}));
    EXPECT_FALSE(std::filesystem::exists(dir / "cfg" / "config.json"));
}

TEST_F(ProgramTest, SecondCopyOfAnotherUserGivesWay) {
    if (!have_display()) GTEST_SKIP() << "needs an X display";
    if (::geteuid() != 0 || std::string(TAVRUNE_SETPRIV).empty()) GTEST_SKIP() << "needs root and setpriv";
    const auto first = start_holding_copy();
    ASSERT_TRUE(first);
    Proc second({TAVRUNE_SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups", TAVRUNE_PROGRAM}, env);
    EXPECT_EQ(second.wait(end_limit()), 0);
    std::printf("a giving-way copy ran %lld ms\n", static_cast<long long>(second.run_time().count()));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(copy_holds_port());
    first->stop();
}

TEST_F(ProgramTest, ElevatedSecondCopyTakesOver) {
    if (!have_display()) GTEST_SKIP() << "needs an X display";
    if (::geteuid() != 0) GTEST_SKIP() << "the second copy must run elevated (root)";
    const auto first = start_holding_copy();
    ASSERT_TRUE(first);
    Proc second({TAVRUNE_PROGRAM}, env);
    EXPECT_EQ(first->wait(end_limit()), 0);
    EXPECT_NE(testsupport::read_text(dir / "cfg" / "tavrune.log").find("[app] an elevated copy asked this one to quit"),
              std::string::npos);
    EXPECT_TRUE(eventually([&] { return copy_holds_port(); }, end_limit())) << seen(second, "Tavrune Remote");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(second.running());
    second.stop();
}

TEST_F(ProgramTest, ServiceCopyDoesNotTakeOver) {
    if (!have_display()) GTEST_SKIP() << "needs an X display";
    const auto first = start_holding_copy();
    ASSERT_TRUE(first);
    Proc second({TAVRUNE_PROGRAM, "--service"}, env);
    EXPECT_FALSE(second.wait(2s));  // gives way only after its 30-second pause
    EXPECT_TRUE(first->running());
    second.stop();
    first->stop();
}

// Another program's socket on 127.0.0.1:port. Listening, it accepts every connection and keeps it,
// sending `hello` first (nothing, for one that says nothing); not listening, it is what the local
// end of a program's connection is.
class ForeignListener {
public:
    static std::unique_ptr<ForeignListener> on(std::uint16_t port, std::string hello, bool listen = true) {
        platform::FileHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
        if (listen && ::listen(fd.fd(), 16) != 0) return nullptr;
        return std::unique_ptr<ForeignListener>(new ForeignListener(std::move(fd), std::move(hello), listen));
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;
    ~ForeignListener() {
        ::shutdown(socket_.fd(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }

private:
    ForeignListener(platform::FileHandle socket, std::string hello, bool listen)
        : socket_(std::move(socket)), hello_(std::move(hello)) {
        if (!listen) return;
        thread_ = std::thread([this] {
            for (;;) {
                platform::FileHandle conn(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!conn.is_open()) return;
                if (!hello_.empty()) ::send(conn.fd(), hello_.data(), hello_.size(), MSG_NOSIGNAL);
                kept_.push_back(std::move(conn));
            }
        });
    }
    platform::FileHandle socket_;
    std::string hello_;
    std::vector<platform::FileHandle> kept_;
    std::thread thread_;
};

// Another program's listener on the instance port, silent or answering garbage, does not stop a
// copy: it opens its window and logs why it runs without the port; nor does a socket that does not
// listen, once waited out. A later copy of the same session and folder gives way to it all the
// same, found by its lock; elevated, as the tests run as root, it cannot ask a copy without the
// port to quit. (A copy on the port: the tests above.)
TEST_F(ProgramTest, AnotherProgramOnThePortDoesNotStopTheCopy) {
    if (!have_display()) GTEST_SKIP() << "needs an X display";
    struct Case {
        const char* name;
        std::string hello;
        bool listen = true;
    };
    const Case cases[] = {
        {"a listener that says nothing", ""},
        {"a listener that answers garbage", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n"},
        {"a socket that does not listen", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ForeignListener> foreign;
        for (int i = 0; i < 20 && !(foreign = ForeignListener::on(port(), c.hello, c.listen)); ++i) next_session();
        ASSERT_TRUE(foreign) << "no free port to hold";
        std::filesystem::remove(dir / "cfg" / "tavrune.log");
        Proc first({TAVRUNE_PROGRAM}, env);
        EXPECT_TRUE(eventually([&] { return window_titled("Tavrune Remote", first.pid()); }, start_limit()))
            << seen(first, "Tavrune Remote");
        EXPECT_NE(testsupport::read_text(dir / "cfg" / "tavrune.log").find("this copy runs without it"), std::string::npos)
            << seen(first, "Tavrune Remote");
        Proc later({TAVRUNE_PROGRAM}, env);
        EXPECT_EQ(later.wait(end_limit()), 0) << seen(later, "Tavrune Remote");
        EXPECT_TRUE(first.running());
        first.stop();
        next_session();
    }
}

// A hard link (so /proc/self/exe shows the name) to the program under another name.
std::optional<std::filesystem::path> program_named(const std::string& name) {
    const auto folder = std::filesystem::path(TAVRUNE_LINK_DIR) / fmt::format("{}-{}", ::getpid(), name);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto path = folder / name;
    std::filesystem::remove(path, ec);
    std::filesystem::create_hard_link(TAVRUNE_PROGRAM, path, ec);
    if (ec) std::filesystem::copy_file(TAVRUNE_PROGRAM, path, ec);
    if (ec) return std::nullopt;
    return path;
}

TEST_F(ProgramTest, CustomerCopyFetchesItsBrandAndKeepsIt) {
    if (!have_display()) GTEST_SKIP() << "needs an X display";
    const auto program = program_named("tavrune-destek-K7M2QX9P");
    ASSERT_TRUE(program);
    tools::signal_server::SignalServer signal;
    ASSERT_TRUE(signal.start());
    auto portal = std::make_unique<accounttest::AccountServer>();
    portal->config({{"brands",
                     {{"K7M2QX9P", {{"name", "Çözüm Ltd"}, {"color", "#1e90ff"}, {"server", signal.url()}}}}}});
    Env customer = env;
    customer["TAVRUNE_CONFIG_DIR"] = std::nullopt;
    customer["TAVRUNE_SERVER"] = std::nullopt;
    customer["TAVRUNE_PORTAL"] = fmt::format("http://127.0.0.1:{}", portal->port());
    const auto folder = dir / "home" / ".config" / "TavruneDestek";
    const std::string title = "Çözüm Ltd - Tavrune Destek";
    {
        Proc copy({program->string()}, customer);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([&] { return window_titled(title, copy.pid()); }, start_limit()))
            << "running: " << copy.running() << ", exit: " << copy.wait(0ms).value_or(999);
        std::printf("customer copy: window after %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()));
        const auto cached = nlohmann::json::parse(testsupport::read_text(folder / "brand.json"), nullptr, false);
        EXPECT_EQ(cached.value("name", ""), "Çözüm Ltd");
        EXPECT_TRUE(eventually([&] { return !signal.online().empty(); }, start_limit()));
        EXPECT_TRUE(std::filesystem::exists(folder / "host.key"));
        EXPECT_FALSE(std::filesystem::exists(dir / "cfg"));
        // The customer's folder and what the copy keeps there are nobody else's to read.
        for (const auto& [path, mode] : {std::pair{folder, 0700u}, {folder / "brand.json", 0600u}}) {
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_mode & 0777, mode) << path;
        }
        copy.stop();
    }
    portal.reset();  // the portal is down: the cached brand serves
    const auto cached_before = testsupport::read_text(folder / "brand.json");
    {
        Proc copy({program->string()}, customer);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([&] { return window_titled(title, copy.pid()); }, start_limit()));
        std::printf("customer copy, portal down: window after %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()));
        copy.stop();
    }
    EXPECT_EQ(testsupport::read_text(folder / "brand.json"), cached_before);
    std::error_code ec;
    std::filesystem::remove_all(program->parent_path(), ec);
}

TEST_F(ProgramTest, ServerAlreadySetIsNotReplacedByTheBrand) {
    if (!have_display()) GTEST_SKIP() << "needs an X display";
    const auto program = program_named("tavrune-destek-K7M2QX9P");
    ASSERT_TRUE(program);
    tools::signal_server::SignalServer branded, chosen;
    ASSERT_TRUE(branded.start());
    ASSERT_TRUE(chosen.start());
    accounttest::AccountServer portal;
    portal.config({{"brands", {{"K7M2QX9P", {{"name", "Çözüm Ltd"}, {"server", branded.url()}}}}}});
    Env customer = env;
    customer["TAVRUNE_CONFIG_DIR"] = std::nullopt;
    customer["TAVRUNE_SERVER"] = chosen.url();
    customer["TAVRUNE_PORTAL"] = fmt::format("http://127.0.0.1:{}", portal.port());
    Proc copy({program->string()}, customer);
    EXPECT_TRUE(eventually([&] { return !chosen.online().empty(); }, start_limit()));
    EXPECT_TRUE(branded.online().empty());
    copy.stop();
    std::error_code ec;
    std::filesystem::remove_all(program->parent_path(), ec);
}

TEST_F(ProgramTest, AppendedBrandWinsOverTheNameAndFetchesNothing) {
    if (!have_display()) GTEST_SKIP() << "needs an X display";
    const auto folder = std::filesystem::path(TAVRUNE_LINK_DIR) / fmt::format("{}-branded", ::getpid());
    std::filesystem::create_directories(folder);
    const auto program = folder / "tavrune-destek-K7M2QX9P";
    std::filesystem::copy_file(TAVRUNE_PROGRAM, program, std::filesystem::copy_options::overwrite_existing);
    {
        const std::string text = R"({"name":"Ekli Marka"})";
        std::ofstream out(program, std::ios::binary | std::ios::app);
        const std::uint32_t n = static_cast<std::uint32_t>(text.size());
        const unsigned char len[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                      static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
        out << text;
        out.write(reinterpret_cast<const char*>(len), 4);
        out << "TAVRBRND";
    }
    accounttest::AccountServer portal;
    portal.config({{"brands", {{"K7M2QX9P", {{"name", "Portal Marka"}}}}}});
    Env customer = env;
    customer["TAVRUNE_CONFIG_DIR"] = std::nullopt;
    customer["TAVRUNE_PORTAL"] = fmt::format("http://127.0.0.1:{}", portal.port());
    {
        Proc copy({program.string()}, customer);
        EXPECT_TRUE(eventually([&] { return window_titled("Ekli Marka - Tavrune Destek", copy.pid()); }, start_limit()));
        // The host task's key shows the copy's own folder in use.
        EXPECT_TRUE(eventually(
            [&] { return std::filesystem::exists(dir / "home" / ".config" / "TavruneDestek" / "host.key"); }, start_limit()));
        copy.stop();
    }
    EXPECT_TRUE(portal.requests("GET /api/v1/brand/K7M2QX9P").empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "home" / ".config" / "TavruneDestek" / "brand.json"));
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// A brand whose name is 200 KB or nearly 4 MiB long (the most a cached brand.json may hold),
// cached as brand.json (the portal is down) or appended to the program (at most 2 MiB there): the
// copy opens its window, with the name cut in the title, and keeps drawing it. A 100 MB brand.json
// is not read at all: the copy starts as a plain quick-support copy.
TEST_F(ProgramTest, CustomerCopyWithAHugeBrandName) {
    if (!have_display()) GTEST_SKIP() << "needs an X display";
    struct Case {
        const char* name;
        std::size_t bytes;
        bool appended;
        bool read = true;
    };
    const Case cases[] = {
        {"brand.json, 200 KB", 200'000, false},
        {"brand.json, just under its read limit", (4u << 20) - 64, false},
        {"brand.json, 100 MB", 100'000'000, false, false},
        {"appended, 200 KB", 200'000, true},
    };
    const auto folder = dir / "home" / ".config" / "TavruneDestek";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name;
        name.reserve(c.bytes);
        while (name.size() + 2 <= c.bytes) name += "Ç";
        const std::string message = c.bytes <= 1'000'000 ? name : std::string("Merhaba");
        const std::string text = nlohmann::json{{"name", name}, {"message", message}}.dump();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        std::filesystem::create_directories(folder);
        const auto links = std::filesystem::path(TAVRUNE_LINK_DIR) / fmt::format("{}-huge-brand", ::getpid());
        std::filesystem::create_directories(links);
        const auto program = links / "tavrune-destek-K7M2QX9P";
        std::filesystem::remove(program, ec);
        std::filesystem::copy_file(TAVRUNE_PROGRAM, program);
        if (c.appended) {
            std::ofstream out(program, std::ios::binary | std::ios::app);
            const auto n = static_cast<std::uint32_t>(text.size());
            const unsigned char len[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                          static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
            out << text;
            out.write(reinterpret_cast<const char*>(len), 4);
            out << "TAVRBRND";
        } else {
            std::ofstream(folder / "brand.json", std::ios::binary) << text;
        }
        std::string title = "Tavrune Destek";
        if (c.read) {
            title = "… - Tavrune Destek";
            for (int i = 0; i < 79; ++i) title.insert(0, "Ç");
        }
        Env customer = env;
        customer["TAVRUNE_CONFIG_DIR"] = std::nullopt;
        customer["TAVRUNE_PORTAL"] = "http://127.0.0.1:9";  // nothing listens: the cached brand serves
        Proc copy({program.string()}, customer);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([&] { return window_titled(title, copy.pid()); }, start_limit()))
            << "running: " << copy.running() << ", exit: " << copy.wait(0ms).value_or(999);
        std::printf("%s: window after %lld ms\n", c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()));
        // Frames go on being drawn: a draw list that overflowed would have aborted the copy.
        std::this_thread::sleep_for(1500ms);
        EXPECT_TRUE(copy.running()) << "exit: " << copy.wait(0ms).value_or(999);
        copy.stop();
        std::filesystem::remove_all(links, ec);
    }
}

TEST_F(ProgramTest, NormalCopyTitle) {
    if (!have_display()) GTEST_SKIP() << "needs an X display";
    const auto start = std::chrono::steady_clock::now();
    const auto copy = start_holding_copy();
    ASSERT_TRUE(copy);
    Proc& p = *copy;
    ASSERT_TRUE(eventually([&] { return window_titled("Tavrune Remote", p.pid()); }, start_limit()))
        << seen(p, "Tavrune Remote");
    std::printf("normal copy: window after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    p.stop();
}

}  // namespace
