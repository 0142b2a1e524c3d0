// The standalone signalling server program, driven through its standard input.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/account/http.hpp"
#include "core/net/signal_client.hpp"
#include "proto/relay/device_key.hpp"
#include "tests/signal/signal_support.hpp"
#include "tests/support/test_support.hpp"
#include "tools/demo/harness/time_scale.hpp"

// Declared here because the Program constructor hands it to posix_spawn, so the server starts with
// the environment the test process has at that moment.
extern char** environ;

namespace {

// The program with pipes on its standard input and output.
class Program {
public:
    // `launcher`: a program (absolute path and its arguments) that runs the server, e.g. prlimit.
    explicit Program(std::vector<std::string> args, std::vector<std::string> launcher = {}) {
        // Two one-way pipes: index 0 is the read end and index 1 the write end, so the child keeps
        // in[0] and out[1] and the test keeps in[1] and out[0].
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // The child must not keep the test's ends. Holding in[1] itself, it would never see end of
        // input after the test closes to_.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // Both inserts go to the front, so the launcher ends up before the server binary:
        // {"/usr/bin/prlimit", "--nofile=48:48", server, "--port", "0"}.
        args.insert(args.begin(), TAVRUNE_SIGNAL_SERVER_BIN);
        args.insert(args.begin(), launcher.begin(), launcher.end());
        std::vector<char*> argv;
        // The pointers refer into the strings of args, so args must not change from here until the
        // spawn. The null entry ends the list.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, which is why argv[0] has to be a full path.
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        // The test's copies of the child's ends have to go. With out[1] still open here, read_all
        // would never see end of file when the server exits.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Program() {
        close(to_);
        close(from_);
        // A process already reaped by wait_exit is skipped, since its pid may belong to another
        // process by now. Otherwise it is terminated and waited for, so that no zombie remains.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    void write_line(const std::string& line) {
        const std::string l = line + "\n";
        EXPECT_EQ(write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The next line of output; empty after 10 s or at the end.
    std::string read_line() {
        for (;;) {
            // The buffer is searched before the pipe is polled because one read can bring several
            // lines: after "ok\nend\n" this call returns "ok" and leaves "end\n" for the next one.
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            pollfd p{from_, POLLIN, 0};
            // The 10 s limit applies to each wait, so it starts again whenever a chunk without a
            // newline arrives. An unfinished line stays in buf_.
            if (poll(&p, 1, 10000) <= 0) return {};
            char chunk[4096];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Everything until the program closes its output (or 10 s pass without any).
    std::string read_all() {
        // Starts with what earlier read_line calls left over. A moved-from string has an
        // unspecified value, hence the clear.
        std::string all = std::move(buf_);
        buf_.clear();
        for (;;) {
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return all;
            char chunk[4096];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) return all;
            all.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Sends one command and collects its lines up to the closing "end", which is not returned:
    // "dropped 1", "end" gives {"dropped 1"}. An empty line also stops the loop, so a server that
    // went silent or exited cannot hang it. Commands must not overlap, because replies are matched
    // by order alone.
    std::vector<std::string> answer(const std::string& command) {
        write_line(command);
        std::vector<std::string> lines;
        for (std::string l = read_line(); l != "end" && !l.empty(); l = read_line()) lines.push_back(l);
        return lines;
    }
    // Blocks until the server ends, so call it after "quit" or when the program finishes by
    // itself. Gives the exit code, or -1 if a signal ended the process.
    int wait_exit() {
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    // Set once wait_exit has reaped the process; tells the destructor to leave pid_ alone.
    bool exited_ = false;
    // Bytes read from the pipe but not yet returned as lines.
    std::string buf_;
};

TEST(SignalServerProgram, HelpDescribesTheControlCommands) {
    Program p({"--help"});
    // Output is drained before waiting for the exit, so the program cannot block on a full pipe
    // while the test waits for it.
    const std::string all = p.read_all();
    EXPECT_EQ(p.wait_exit(), 0);
    for (const char* word : {"--port", "--cert", "--ice-url", "--accounts-url", "--technician", "claim", "drop", "seen",
                             "online", "accounts-url", "quit"}) {
        EXPECT_NE(all.find(word), std::string::npos) << word;
    }
}

TEST(SignalServerProgram, ServesClientsAndAnswersControlLines) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    // The variables must be set before Program is built, since the child gets its environment at
    // the spawn.
    env.set("TAVRUNE_CONFIG_DIR", (dir / "config").string());
    env.set("TAVRUNE_MACHINE_FILE", (dir / "machine.json").string());
    // Port 0 lets the system pick a free port, and the first output line then tells which one. The
    // team option pairs the id t1 with the name expected in the queued reply below.
    Program p({"--port", "0", "--team", "t1=Ekip Bir"});
    const std::string ready = p.read_line();
    ASSERT_TRUE(ready.starts_with("listening ws://127.0.0.1:")) << ready;
    const std::string url = ready.substr(std::string("listening ").size());

    core::async::Runtime rt;
    const auto key = proto::relay::generate_device_key();
    auto conn = signaltest::run(rt, core::net::connect_signal(url, key));
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // good connection.
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ(p.answer("online"), std::vector<std::string>{"online " + conn->device_id});

    using namespace core::net;
    ASSERT_TRUE(signaltest::run(rt, send_client_msg(conn->sink, ClientMsg{client::SupportRequest{"t1", "Ayşe", "not"}})));
    auto queued = signaltest::run(rt, recv_server_msg(conn->stream));
    ASSERT_TRUE(queued);
    EXPECT_EQ(std::get<server::SupportQueued>(*queued).team_name, "Ekip Bir");
    // The request id is needed later: the claim message and the client's SupportClaimed both refer
    // to req-1.
    EXPECT_EQ(p.answer("requests"), std::vector<std::string>{"request req-1 " + conn->device_id + " t1"});
    EXPECT_EQ(p.answer("claim any Mehmet 123456"), std::vector<std::string>{"ok"});
    auto claimed = signaltest::run(rt, recv_server_msg(conn->stream));
    ASSERT_TRUE(claimed);
    EXPECT_EQ(*claimed, ServerMsg(server::SupportClaimed{"req-1", "Mehmet", "123456"}));
    // The first claim took the single request off the queue, so "any" finds nothing the second
    // time.
    EXPECT_EQ(p.answer("claim any Mehmet 1"), std::vector<std::string>{"error no such request"});

    const auto seen = p.answer("seen");
    ASSERT_EQ(seen.size(), 2u);
    // The register message is logged with "-" in place of a device id, while the later support
    // request carries the id. The order of the two lines is the order of arrival.
    EXPECT_TRUE(seen[0].starts_with("seen - register {\"t\":\"register\"")) << seen[0];
    EXPECT_EQ(seen[1], "seen " + conn->device_id +
                           R"( support_request {"t":"support_request","team_id":"t1","name":"Ayşe","note":"not"})");

    // The JSON after the device id goes to the client as written. The client turns an error
    // message into a failed receive, so the expected value is an unexpected SignalError and not a
    // ServerMsg.
    EXPECT_EQ(p.answer("send " + conn->device_id + R"( {"t":"error","code":"timeout","message":"a b"})"),
              std::vector<std::string>{"ok"});
    EXPECT_EQ(signaltest::run(rt, recv_server_msg(conn->stream)),
              SignalResult<ServerMsg>(std::unexpected(SignalError::server(ServerErrorCode::Timeout, "a b"))));
    EXPECT_EQ(p.answer("send 100000001 {}"), std::vector<std::string>{"error not online"});

    EXPECT_EQ(p.answer("drop"), std::vector<std::string>{"dropped 1"});
    // The receive fails because the server closed the connection, which shows that drop reached
    // the real socket and did not just count it.
    auto closed = signaltest::run(rt, recv_server_msg(conn->stream));
    EXPECT_FALSE(closed);
    p.write_line("quit");
    EXPECT_EQ(p.wait_exit(), 0);
}

// The program's web API: the account service and technician given on its command line, the
// account service replaced by a control line.
TEST(SignalServerProgram, WebApiFollowsItsOptionsAndControlLine) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    env.set("TAVRUNE_CONFIG_DIR", (dir / "config").string());
    env.set("TAVRUNE_MACHINE_FILE", (dir / "machine.json").string());
    env.unset("TAVRUNE_CA_FILE");
    Program p({"--port", "0", "--accounts-url", "http://127.0.0.1:9/api/v1", "--technician", "Ali Veli"});
    const std::string ready = p.read_line();
    ASSERT_TRUE(ready.starts_with("listening ws://127.0.0.1:")) << ready;
    const std::string url = ready.substr(std::string("listening ").size());
    const std::string web = "http" + url.substr(2);

    core::async::Runtime rt;
    auto http = core::account::HttpClient::create(std::chrono::seconds(10));
    ASSERT_TRUE(http);
    auto get = [&](core::account::HttpMethod method, const std::string& path) {
        core::account::HttpRequest req{method, web + path, {{"Authorization", "Bearer ent-7"}}, std::nullopt};
        auto res = signaltest::run(rt, http->send(std::move(req)));
        EXPECT_TRUE(res) << res.error().to_string();
        // A failed request yields a default response, so the comparisons that follow fail normally
        // instead of reading a missing value.
        return res ? *res : core::account::HttpResponse{};
    };
    EXPECT_EQ(get(core::account::HttpMethod::Get, "/api/v1/info").body, R"({"accounts_url":"http://127.0.0.1:9/api/v1"})");

    using namespace core::net;
    const auto key = proto::relay::generate_device_key();
    auto conn = signaltest::run(rt, connect_signal(url, key));
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(signaltest::run(rt, send_client_msg(conn->sink, ClientMsg{client::SupportRequest{"t1", "Ayşe", ""}})));
    // Takes the queued notice off the stream, so that the next receive gets the claim.
    ASSERT_TRUE(signaltest::run(rt, recv_server_msg(conn->stream)));
    const auto claim = get(core::account::HttpMethod::Post, "/api/v1/team/queue/req-1/claim");
    EXPECT_EQ(claim.status, 200) << claim.body;
    auto claimed = signaltest::run(rt, recv_server_msg(conn->stream));
    ASSERT_TRUE(claimed);
    // The HTTP claim carries no name, so this one must come from the --technician option.
    EXPECT_EQ(std::get<server::SupportClaimed>(*claimed).by, "Ali Veli");

    // Without an argument the command clears the address, and /info then answers an empty object.
    // With one, it sets the new address while the server runs.
    EXPECT_EQ(p.answer("accounts-url"), std::vector<std::string>{"ok"});
    EXPECT_EQ(get(core::account::HttpMethod::Get, "/api/v1/info").body, "{}");
    EXPECT_EQ(p.answer("accounts-url https://accounts.example/api/v1"), std::vector<std::string>{"ok"});
    EXPECT_EQ(get(core::account::HttpMethod::Get, "/api/v1/info").body,
              R"({"accounts_url":"https://accounts.example/api/v1"})");
    p.write_line("quit");
    EXPECT_EQ(p.wait_exit(), 0);
}

// The CPU seconds process `pid` has used so far (user and system).
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field of the stat line is the program name in parentheses, which may itself hold
    // spaces or ")". Searching for the last ")" finds its true end.
    const auto close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // The text after ") " starts at field 3, so the counter starts there too. Fields 14 and 15 are
    // user and system time in clock ticks: 150 and 50 at 100 ticks a second give 2.0 s.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The descriptors the process has open.
std::size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    // Counts the entries of /proc/<pid>/fd, one for each open descriptor. The error code overloads
    // do not throw, so a process that has gone gives 0 or a partial count.
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++n;
    }
    return n;
}

// Out of file descriptors, the accept loop rests instead of spinning on the waiting connections.
TEST(SignalServerProgram, AcceptLoopBacksOffWhenDescriptorsRunOut) {
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
    constexpr std::size_t kDescriptors = 48;
    // Soft and hard limit are both 48, so the server cannot raise its own. prlimit replaces itself
    // with the server, so pid() is the server's pid and the /proc readings concern the right
    // process.
    Program p({"--port", "0"}, {"/usr/bin/prlimit", "--nofile=" + std::to_string(kDescriptors) + ":" + std::to_string(kDescriptors)});
    const std::string ready = p.read_line();
    ASSERT_TRUE(ready.starts_with("listening ws://127.0.0.1:")) << ready;
    const auto port = static_cast<std::uint16_t>(std::stoul(ready.substr(ready.rfind(':') + 1)));
    std::vector<int> fds;
    for (int i = 0; i < 80; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes connections into the listen queue before the server accepts them,
        // so connect can succeed for clients beyond the 48 descriptors. Those left in the queue
        // keep the listening socket readable, the state that tempts an accept loop to spin.
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        fds.push_back(fd);
    }
    // The server has taken what it can: every descriptor it may have is open.
    ASSERT_TRUE(testsupport::eventually([&] { return open_descriptors(p.pid()) >= kDescriptors; },
                                        tools::demo::scaled(std::chrono::seconds(30))))
        << "the server holds " << open_descriptors(p.pid()) << " descriptors of " << kDescriptors << " with 80 waiting";
    // Measured only after the limit is reached, so the work of accepting the first clients is not
    // counted. Over the one second sleep a spinning loop would use close to 1 s of CPU; the test
    // allows less than 0.3 s.
    const double before = cpu_seconds(p.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double used = cpu_seconds(p.pid()) - before;
    EXPECT_GE(before, 0);
    EXPECT_LT(used, 0.3) << "the accept loop spun";
    EXPECT_EQ(p.answer("online"), std::vector<std::string>{}) << "still answering its control lines";
    for (const int fd : fds) ::close(fd);
}

}  // namespace
