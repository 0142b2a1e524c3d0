#pragma once
// Test helpers for the signalling tests: a test CA made with the OpenSSL API, a scripted
// WebSocket server (one connection, synchronous script on its own thread), and a way to run a
// coroutine to completion on a runtime.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "tests/support/async_run.hpp"

namespace signaltest {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;

using testsupport::run;

// A CA and certificates signed by it, as PEM files in `dir`.
struct TestCa {
    std::filesystem::path ca_cert;      // the CA certificate
    std::filesystem::path server_cert;  // for 127.0.0.1 and "localhost"
    std::filesystem::path server_key;
    std::filesystem::path other_cert;   // valid chain, but only for "other.invalid"
    std::filesystem::path other_key;
    std::string ca_pem;
};
TestCa make_test_ca(const std::filesystem::path& dir);
// A self-signed certificate as PEM text (for PEM scanner and root loader tests).
std::string make_self_signed_pem(const std::string& common_name);

// Accepts one WebSocket connection on 127.0.0.1 and runs `script` on it (its own thread).
// Errors inside the script (peer gone) end it quietly.
class ScriptedServer {
public:
    using Script = std::function<void(Ws&)>;
    explicit ScriptedServer(Script script);
    // Accepts the TCP connection and never answers anything.
    static std::unique_ptr<ScriptedServer> silent();
    ~ScriptedServer();
    std::string url() const;

private:
    ScriptedServer() = default;
    void start(std::function<void(tcp::socket&)> body);
    asio::io_context ioc_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::thread thread_;
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::uint16_t port_ = 0;
};

// Script steps.
void send_text(Ws& ws, const std::string& text);
void send_binary(Ws& ws, const std::string& data);
std::string read_text(Ws& ws);
// A challenge with the given nonce bytes as unpadded base64 (or `nonce_text` as is).
std::string challenge_json(const std::string& nonce_text);
std::string random_nonce_b64(std::size_t bytes = 32);

}  // namespace signaltest
