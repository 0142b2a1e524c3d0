#pragma once
// A small HTTP/1.1 client (plain http and https) for the account service, the portal and the
// update service. Beast and Asio-SSL stay inside http.cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace core::account {

enum class HttpMethod { Get, Post, Delete };

std::string_view method_name(HttpMethod m);

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // sent with `content_type`
    std::string content_type = "application/json";
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::string body;
};

// The parts of an http or https URL that a request needs.
struct Url {
    bool https = false;
    std::string host;       // without the brackets of an IPv6 literal
    std::uint16_t port = 0;
    std::string authority;  // as written, for the Host header
    std::string target;     // path and query, at least "/"
};

// Accepts "http://" and "https://" URLs (scheme letter case ignored) without a user part.
base::Result<Url> parse_url(std::string_view url);

// "localhost", any 127.x.y.z address or ::1.
bool is_loopback_host(std::string_view host);

// Whether a request to this URL stays private: https, or plain http to the local machine.
bool is_private_channel(const Url& url);

inline constexpr std::uint64_t kDefaultMaxBody = 256ull * 1024 * 1024;

class HttpClient {
public:
    // Every request must complete within `timeout`, name resolution included. The TLS context
    // trusts the platform roots and the extra roots (TAVRUNE_CA_FILE, machine "ca_file"), read
    // once here. Fails when the TLS context cannot be built.
    static base::Result<HttpClient> create(std::chrono::milliseconds timeout,
                                           std::uint64_t max_body = kDefaultMaxBody);

    // One request on a fresh connection; runs on the caller's executor (through a strand of its
    // own). Any status is a success here; transport failures and the time-out are errors.
    boost::asio::awaitable<base::Result<HttpResponse>> send(HttpRequest request) const;

    std::chrono::milliseconds timeout() const;

    struct Impl;

private:
    explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace core::account
