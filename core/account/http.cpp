// HTTP/1.1 over Beast, with OpenSSL for https. One connection per request; a single deadline
// covers resolving, connecting, the TLS handshake, writing and reading.
#include "core/account/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/tls/client_tls.hpp"

namespace core::account {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Filled in by create() and afterwards held through pointers to const, so copies of a client share
// one. Each Exchange keeps its own reference, which holds the TLS context alive for a request that
// was abandoned.
struct HttpClient::Impl {
    std::chrono::milliseconds timeout{};
    std::uint64_t max_body = kDefaultMaxBody;
    // Shared by every connection of the client (an SSL_CTX may serve several threads).
    std::shared_ptr<asio::ssl::context> tls;
};

namespace {

using Strand = asio::strand<asio::any_io_executor>;
// Applies to the reply; a longer header makes the read fail like any transport error.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// The state of one request, shared by the request coroutine and the deadline watcher; both run on
// the same strand.
struct Exchange {
    // The resolver and the timer get the strand as their executor, and perform() builds its
    // sockets on it too, so abort() cannot run at the same moment as the coroutine it interrupts.
    Exchange(Strand s, std::shared_ptr<const HttpClient::Impl> i)
        : strand(s), impl(std::move(i)), resolver(s), signal(s) {}

    Strand strand;
    std::shared_ptr<const HttpClient::Impl> impl;
    tcp::resolver resolver;
    asio::steady_timer signal;  // cancelled when the request coroutine is done
    // perform() fills either this or `secure`, depending on the scheme, and not before the name is
    // resolved.
    std::optional<tcp::socket> plain;
    std::optional<asio::ssl::stream<tcp::socket>> secure;
    // Empty until the request or the deadline fills it; whichever comes first wins.
    std::optional<base::Result<HttpResponse>> result;
    // Needed because a resolution may still succeed after abort(), at a time when there was no
    // socket to close.
    bool aborted = false;

    // Ends whatever is pending; a resolution that cannot be interrupted is simply not waited for.
    void abort() {
        aborted = true;
        resolver.cancel();
        // Closing makes a pending connect, handshake, write or read complete with an error, so
        // perform() ends and releases the Exchange. The error code only keeps close() from
        // throwing.
        boost::system::error_code ec;
        if (plain) plain->close(ec);
        if (secure) secure->lowest_layer().close(ec);
    }
};

bhttp::verb verb_of(HttpMethod m) {
    switch (m) {
        case HttpMethod::Get: return bhttp::verb::get;
        case HttpMethod::Post: return bhttp::verb::post;
        case HttpMethod::Delete: return bhttp::verb::delete_;
    }
    return bhttp::verb::get;
}

// A line break inside a value would end its header line and turn the remainder into a header of
// its own: "a\r\nX: b" would send a second header X.
bool safe_header_text(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// One request and one reply on a connected stream; a template so that the plain socket and the TLS
// stream share the code. The references point into perform()'s frame, which outlives this
// coroutine because it awaits it.
template <class Stream>
asio::awaitable<base::Result<HttpResponse>> exchange(Stream& stream, const Url& url, const HttpRequest& r,
                                                     std::uint64_t max_body) {
    // Beast writes the version as ten times major plus minor, so 11 is HTTP/1.1.
    bhttp::request<bhttp::string_body> req{verb_of(r.method), url.target, 11};
    req.set(bhttp::field::host, url.authority);
    req.set(bhttp::field::user_agent, "tavrune-remote");
    // set() replaces a field of the same name: a caller's header can override the two above, and
    // the last of two equal names wins. With a body, the content type set below overrides a
    // caller's own.
    for (const auto& [name, value] : r.headers) req.set(name, value);
    if (r.body) {
        req.set(bhttp::field::content_type, r.content_type);
        req.body() = *r.body;
    }
    // Must follow the method and the body, since it derives Content-Length from them; a POST
    // without a body gets a length of 0.
    req.prepare_payload();

    boost::system::error_code ec;
    co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::fail("sending the request to {} failed: {}", url.authority, ec.message());

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // Without this, Beast's own default limit for replies (8 MiB) would apply. A body above the
    // limit is an error, not a shortened reply.
    parser.body_limit(max_body);
    parser.header_limit(kHeaderLimit);
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::fail("reading the reply from {} failed: {}", url.authority, ec.message());
    auto& res = parser.get();
    co_return HttpResponse{static_cast<std::uint16_t>(res.result_int()), std::move(res.body())};
}

// Takes the Exchange as a shared_ptr by value because run_with_deadline() may return while this is
// still pending. The address and the request live in this frame for the same reason.
asio::awaitable<base::Result<HttpResponse>> perform(std::shared_ptr<Exchange> x, Url url, HttpRequest req) {
    boost::system::error_code ec;
    auto endpoints = co_await x->resolver.async_resolve(url.host, std::to_string(url.port),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    // Going on would open a socket that abort() has already missed. The later steps need no such
    // check: their socket is closed by abort(), so they fail through `ec`.
    if (x->aborted) co_return base::fail("request aborted");
    if (ec) co_return base::fail("cannot resolve {}: {}", url.host, ec.message());

    if (!url.https) {
        x->plain.emplace(x->strand);
        co_await asio::async_connect(*x->plain, endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return base::fail("cannot connect to {}: {}", url.authority, ec.message());
        co_return co_await exchange(*x->plain, url, req, x->impl->max_body);
    }

    x->secure.emplace(x->strand, *x->impl->tls);
    // Per-connection settings need the host name, here without IPv6 brackets or port, and must be
    // in place before the handshake.
    if (auto s = tls::configure_client_ssl(x->secure->native_handle(), url.host); !s) {
        co_return std::unexpected(std::move(s.error()).context("TLS set-up failed"));
    }
    // The TCP socket beneath the TLS stream is connected first; the handshake then runs over it.
    co_await asio::async_connect(x->secure->lowest_layer(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::fail("cannot connect to {}: {}", url.authority, ec.message());
    co_await x->secure->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::fail("TLS handshake with {} failed: {}", url.authority, ec.message());
    co_return co_await exchange(*x->secure, url, req, x->impl->max_body);
}

// Runs on the strand: starts the request and waits for it or for the deadline, whichever is first.
asio::awaitable<base::Result<HttpResponse>> run_with_deadline(std::shared_ptr<const HttpClient::Impl> impl,
                                                              Strand strand, Url url, HttpRequest req) {
    auto x = std::make_shared<Exchange>(strand, impl);
    asio::co_spawn(strand, perform(x, std::move(url), std::move(req)),
                   asio::bind_executor(strand, [x](std::exception_ptr e, base::Result<HttpResponse> r) {
                       // This stays true after the result has been moved out below, since moving
                       // from the value leaves the optional engaged.
                       if (x->result) return;  // the deadline came first
                       if (e) {
                           x->result = base::fail("the request failed unexpectedly");
                       } else {
                           x->result = std::move(r);
                       }
                       x->signal.cancel();
                   }));
    // The completion handler needs the strand, which this coroutine holds until it suspends in the
    // wait, so its cancel() cannot come too early and be lost.
    x->signal.expires_after(impl->timeout);
    boost::system::error_code ec;
    co_await x->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The stored result decides, not `ec`: the wait ends with operation_aborted both when the
    // request is done and when the caller is cancelled.
    if (!x->result) {
        // Either the deadline passed or our caller was cancelled; the request is abandoned.
        x->result = ec == asio::error::operation_aborted
                        ? base::fail("the request was cancelled")
                        : base::fail("no complete reply within {} ms", impl->timeout.count());
        x->abort();
    }
    co_return std::move(*x->result);
}

// Characters pass through unsigned char because std::tolower is undefined for negative values.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

std::string_view method_name(HttpMethod m) {
    switch (m) {
        case HttpMethod::Get: return "GET";
        case HttpMethod::Post: return "POST";
        case HttpMethod::Delete: return "DELETE";
    }
    return "GET";
}

base::Result<Url> parse_url(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return base::fail("not an http or https address");
    Url url;
    const std::string scheme = lower_ascii(text.substr(0, sep));
    if (scheme == "https") {
        url.https = true;
    } else if (scheme != "http") {
        return base::fail("unsupported address scheme \"{}\"", scheme);
    }
    // The target goes into the request line as it stands, where a space or a line break would end
    // it early. Bytes above 0x7f pass.
    if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
        return base::fail("the address holds a blank or a control character");
    }
    std::string_view rest = text.substr(sep + 3);
    const auto end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // A fragment is meant for the client alone and is not sent.
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    if (authority.empty()) return base::fail("the address has no host");
    if (authority.find('@') != std::string_view::npos) return base::fail("the address has a user part");
    url.authority = std::string(authority);
    // The request line needs a leading slash: an empty target becomes "/", and "?q=1" becomes
    // "/?q=1".
    url.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);

    std::string_view host;
    std::string_view port;
    // An IPv6 literal holds colons itself, so its end is found by the bracket: "[::1]:8080" gives
    // host "::1" and port "8080".
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return base::fail("the address has a broken IPv6 literal");
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return base::fail("the address has a broken port");
            port = after.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        // Catches an IPv6 address without brackets: "::1" splits at its first colon and leaves
        // ":1" as the port.
        if (port.find(':') != std::string_view::npos) return base::fail("the address has a broken port");
    }
    if (host.empty()) return base::fail("the address has no host");
    url.host = std::string(host);
    // Also reached by a bare trailing colon, so "h:" gets the default port.
    if (port.empty()) {
        url.port = url.https ? 443 : 80;
    } else {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars stops at the first non-digit, so the end has to be compared too: "80x" would
        // otherwise pass as 80. The wide type lets 65536 be seen and refused before the cast.
        if (ec != std::errc{} || p != port.data() + port.size() || value == 0 || value > 65535) {
            return base::fail("the address has a broken port");
        }
        url.port = static_cast<std::uint16_t>(value);
    }
    return url;
}

bool is_loopback_host(std::string_view host) {
    if (lower_ascii(host) == "localhost") return true;
    const std::string h(host);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool is_private_channel(const Url& url) { return url.https || is_loopback_host(url.host); }

base::Result<HttpClient> HttpClient::create(std::chrono::milliseconds timeout, std::uint64_t max_body) {
    auto impl = std::make_shared<Impl>();
    impl->timeout = timeout;
    impl->max_body = max_body;
    try {
        // The constructor throws when OpenSSL gives no context; callers get an error value
        // instead.
        impl->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    } catch (const std::exception& e) {
        return base::fail("cannot create the TLS context: {}", e.what());
    }
    if (auto s = tls::configure_client_tls(impl->tls->native_handle()); !s) {
        return std::unexpected(std::move(s.error()).context("cannot set up the TLS context"));
    }
    return HttpClient(std::move(impl));
}

std::chrono::milliseconds HttpClient::timeout() const { return impl_->timeout; }

// The address and the headers are checked before anything is sent.
asio::awaitable<base::Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
    auto url = parse_url(request.url);
    if (!url) co_return std::unexpected(std::move(url.error()).context("bad request address"));
    for (const auto& [name, value] : request.headers) {
        if (!safe_header_text(name) || !safe_header_text(value)) {
            co_return base::fail("a request header holds a line break");
        }
    }
    // The caller's executor may run on several threads; the strand keeps the request and its
    // deadline from running at once.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // Spawned rather than awaited directly, because a directly awaited coroutine would stay on the
    // caller's executor instead of the strand.
    co_return co_await asio::co_spawn(strand, run_with_deadline(impl_, strand, std::move(*url), std::move(request)),
                                      asio::use_awaitable);
}

}  // namespace core::account
