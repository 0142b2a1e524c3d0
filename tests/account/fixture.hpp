#pragma once
// The local account service (tools/account-server) driven from tests, and a 2-thread runtime.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

namespace accounttest {

namespace asio = boost::asio;
using nlohmann::json;

// One io_context run by two worker threads, like the program's runtime.
class TestRuntime {
public:
    TestRuntime();
    ~TestRuntime();
    asio::io_context& context() { return ctx_; }

    template <class T>
    std::future<T> spawn(asio::awaitable<T> task) {
        return asio::co_spawn(ctx_, std::move(task), asio::use_future);
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        return spawn(std::move(task)).get();
    }

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

struct ServerOptions {
    std::optional<std::filesystem::path> cert;  // https when set
    std::optional<std::filesystem::path> key;
    std::string account_prefix = "/api/v1";
};

// A running fixture process on 127.0.0.1; stopped when destroyed.
class AccountServer {
public:
    explicit AccountServer(ServerOptions options = {});
    AccountServer(const AccountServer&) = delete;
    AccountServer& operator=(const AccountServer&) = delete;
    ~AccountServer();

    std::uint16_t port() const { return port_; }
    // The signalling address whose web base is this server's /api/v1.
    std::string signalling() const;
    // The signalling web base ("{scheme}://127.0.0.1:{port}/api/v1").
    std::string web_base() const;
    // Where its account API lives ("{scheme}://127.0.0.1:{port}{account_prefix}").
    std::string account_root() const;

    json control(const std::string& method, const std::string& path, const json& body = nullptr) const;
    void script(json item) const { control("POST", "/_fixture/script", item); }
    void delay(const std::string& route, double seconds) const {
        control("POST", "/_fixture/delay", {{"route", route}, {"delay", seconds}});
    }
    void config(json values) const { control("POST", "/_fixture/config", values); }
    void state(json values) const { control("POST", "/_fixture/state", values); }
    void tokens(const std::string& access, const std::string& refresh) const {
        control("POST", "/_fixture/tokens", {{"access_token", access}, {"refresh_token", refresh}});
    }
    json log() const { return control("GET", "/_fixture/log"); }
    // The logged requests of one route: "METHOD /path" (query ignored).
    std::vector<json> requests(const std::string& route) const;

private:
    bool https_ = false;
    std::string account_prefix_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t control_port_ = 0;
};

// Runs a program (absolute path) with arguments; returns its exit status (-1 when it could not run).
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

// A test CA and a server certificate for 127.0.0.1 and localhost, made with the openssl CLI.
struct TestPki {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};
TestPki make_test_pki(const std::filesystem::path& dir,
                      const std::string& subject_alt_names = "IP:127.0.0.1,DNS:localhost");

}  // namespace accounttest
