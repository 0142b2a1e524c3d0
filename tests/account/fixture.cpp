/*
 * Starts the account server as a child process for tests, drives it over a second, plain http
 * port, and makes short-lived certificates for its https mode. The AccountServer constructor
 * spawns the child and blocks until it prints both port numbers; the address builders use the
 * first, control() the second. The scripting and logging helpers in the header all go through
 * control(), and requests() filters what log() fetched. make_test_pki() has to run before a server
 * that uses its certificate, because its paths go into ServerOptions.
 */
#include "fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace accounttest {

// The work guard keeps run() from returning while nothing is queued, so both threads stay
// available between spawn() calls.
TestRuntime::TestRuntime() : work_(asio::make_work_guard(ctx_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

TestRuntime::~TestRuntime() {
    work_.reset();
    // stop() makes run() return even with tasks still pending, so a suspended coroutine cannot
    // hang the joins. The joins must finish before the members go, since both threads use ctx_.
    ctx_.stop();
    for (auto& t : threads_) t.join();
}

namespace {

// The pointers refer into `args`, which must outlive the result and stay unmodified. The closing
// nullptr is how posix_spawn finds the end of the list.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// Reads one line from `fd` within `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (line.find('\n') == std::string::npos) {
        // Recomputed on each pass, so the timeout covers the whole line: with 20 s allowed and 5 s
        // spent, the next poll() waits at most 15 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    // After a timeout, end of file or error this is whatever had arrived, possibly nothing. It can
    // also run past the newline, because reads are not cut there.
    return line;
}

// A blocking HTTP/1.1 exchange with the control port (always plain http on 127.0.0.1).
std::string http_exchange(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot reach the fixture's control port");
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test program.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buf[65536];
    // The end of the reply is the server closing the connection, which is why control() sends
    // "Connection: close". Ten seconds without data also ends the loop, with the part received so
    // far.
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

}  // namespace

AccountServer::AccountServer(ServerOptions options)
    : https_(options.cert.has_value()), account_prefix_(options.account_prefix) {
    // Port 0 is only a request; the real numbers come back on the child's first output line.
    std::vector<std::string> args = {TAVRUNE_PYTHON, TAVRUNE_ACCOUNT_SERVER, "--port", "0", "--account-prefix",
                                      options.account_prefix};
    if (options.cert) {
        // `key` must be set whenever `cert` is, as it is dereferenced without a check.
        args.insert(args.end(), {"--cert", options.cert->string(), "--key", options.key->string()});
    }
    int out[2];
    // O_CLOEXEC keeps the raw pipe ends out of the child. The dup2 action makes a copy on stdout
    // without that flag, so only this copy survives the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    auto argv = argv_of(args);
    const int rc = ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start the account fixture");
    }
    // The parent's write end is closed by now, so a child that dies early yields end of file at
    // once instead of using up the 20 s.
    const std::string line = read_line(out[0], std::chrono::seconds(20));
    ::close(out[0]);
    unsigned p = 0;
    unsigned c = 0;
    // "PORT 40001 CONTROL 40002" fills both numbers and returns 2. With anything less the child is
    // killed and reaped right here, because the destructor does not run for a constructor that
    // throws.
    if (std::sscanf(line.c_str(), "PORT %u CONTROL %u", &p, &c) != 2) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the account fixture did not start: " + line);
    }
    port_ = static_cast<std::uint16_t>(p);
    control_port_ = static_cast<std::uint16_t>(c);
}

AccountServer::~AccountServer() {
    // pid_ starts at -1, and kill(-1) would signal every process the user may signal. Waiting
    // after SIGTERM means the child is gone, and its ports with it, when the destructor returns.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string AccountServer::signalling() const {
    return std::string(https_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/ws";
}

std::string AccountServer::web_base() const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/api/v1";
}

std::string AccountServer::account_root() const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + account_prefix_;
}

json AccountServer::control(const std::string& method, const std::string& path, const json& body) const {
    // A null body is sent as no body with Content-Length 0, not as the JSON text "null".
    const std::string payload = body.is_null() ? std::string() : body.dump();
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    request += "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
    const std::string reply = http_exchange(control_port_, request);
    const auto head_end = reply.find("\r\n\r\n");
    // The 12 characters compared are the version and status code, so any status other than 200
    // throws, as does a reply cut off before the blank line.
    if (head_end == std::string::npos || reply.compare(0, 12, "HTTP/1.1 200") != 0) {
        throw std::runtime_error("fixture control " + path + " failed: " + reply.substr(0, 200));
    }
    return json::parse(reply.substr(head_end + 4));
}

std::vector<json> AccountServer::requests(const std::string& route) const {
    std::vector<json> out;
    for (const auto& r : log()) {
        std::string path = r["path"].get<std::string>();
        // "/api/v1/info?x=1" becomes "/api/v1/info". Without a '?' find() gives npos and substr()
        // keeps the whole path.
        path = path.substr(0, path.find('?'));
        if (r["method"].get<std::string>() + " " + path == route) out.push_back(r);
    }
    return out;
}

int run_program(const std::vector<std::string>& argv_in, const std::filesystem::path& cwd) {
    std::vector<std::string> args = argv_in;
    auto argv = argv_of(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // No PATH search takes place, so args[0] has to be a path. If the directory change could not
    // be registered, nothing is spawned, since the program would run in the wrong place.
    if (rc != 0 || ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // A program ended by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestPki make_test_pki(const std::filesystem::path& dir, const std::string& subject_alt_names) {
    const std::string ssl = TAVRUNE_OPENSSL;
    {
        // The inner scope closes the file, and so flushes it, before openssl reads it.
        std::ofstream ext(dir / "server.ext");
        ext << "subjectAltName=" << subject_alt_names << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    }
    // The order matters: the third step signs server.csr from the second with the CA key from the
    // first. The bare file names resolve because each step runs inside `dir`.
    const std::vector<std::vector<std::string>> steps = {
        {ssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Tavrune Test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {ssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
         "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
        {ssl, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
         "server.pem", "-days", "2", "-extfile", "server.ext"},
    };
    for (const auto& step : steps) {
        if (run_program(step, dir) != 0) throw std::runtime_error("openssl step failed: " + step[1]);
    }
    return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

}  // namespace accounttest
