// The account service's REST client.
#include "core/account/account_client.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"

namespace core::account {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Talks to the account service over REST: it finds the service's root address, sends requests with
// the signed-in tokens and turns replies into typed results. A call gets the root from
// accounts_url, is sent by request_url, and goes through send_authed where a login is needed,
// which renews a refused access token and retries once. The token pair, the entitlement cache and
// the discovered root are shared between calls, each under its own lock. Where two are needed,
// tokens_lock_ is taken before entitlement_lock_; the opposite order could deadlock.
constexpr std::size_t kMaxAccountsUrl = 256;
constexpr std::size_t kPresenceChunk = 500;
// Seconds before its expiry at which an entitlement already counts as expired, so that a token
// handed out still has time to be used.
constexpr std::int64_t kEntitlementMargin = 60;
// Lifetime in seconds assumed when the reply names no expiry. With the margin of 60, such a token
// is reused for 240 seconds.
constexpr std::int64_t kEntitlementDefaultLife = 300;
constexpr mode_t kSessionFileMode = 0600;

[[noreturn]] void abort_with(const char* message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// Ends the process when no client can be made, so the constructor can initialise http_ without an
// error path.
HttpClient build_http(std::chrono::milliseconds timeout) {
    auto client = HttpClient::create(timeout);
    if (!client) abort_with("http client");
    return std::move(*client);
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Only the upper end is clamped, which is enough for the one caller, as it adds a positive
// constant. With a at the maximum and b = 300 the result stays at the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

// A reply that cannot be read as T becomes a network error, so callers see it in the same form as
// a failed connection.
template <class T>
AccountResult<T> read_reply(base::Result<T> r) {
    if (!r) return std::unexpected(AccountError::network(r.error().to_string()));
    return std::move(*r);
}

}  // namespace

std::string AccountError::code() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Api>) {
                return v.code;
            } else if constexpr (std::is_same_v<V, Network>) {
                return "network";
            } else {
                // Makes a further variant a compile error here instead of letting it pass as
                // logged_out.
                static_assert(std::is_same_v<V, LoggedOut>);
                return "logged_out";
            }
        },
        value);
}

AccountError AccountError::from_reply(std::uint16_t status, const json& body) {
    return {Api{reply_error_code(body), status}};
}

// Schemes other than ws and wss are kept, and an address without one gets http. Whatever follows
// the first slash after the host is dropped: scheme wss, host:8443 and path /ws give scheme https,
// host:8443 and path /api/v1.
std::string web_base_from_server(std::string_view address) {
    std::string scheme = "http";
    std::string_view rest = address;
    if (const auto p = address.find("://"); p != std::string_view::npos) {
        scheme = std::string(address.substr(0, p));
        rest = address.substr(p + 3);
    }
    if (scheme == "wss") {
        scheme = "https";
    } else if (scheme == "ws") {
        scheme = "http";
    }
    // Without a slash, find returns npos and substr takes all of the rest.
    const std::string_view authority = rest.substr(0, rest.find('/'));
    return fmt::format("{}://{}/api/v1", scheme, authority);
}

// Returns the candidate trimmed, or nullopt if it may not serve as the root. Trailing slashes go
// because paths such as "/me" are appended directly. Plain http passes only for loopback hosts.
std::optional<std::string> check_accounts_url(std::string_view candidate) {
    std::string_view s = base::trim_white_space(candidate);
    while (s.ends_with('/')) s.remove_suffix(1);
    // The colon closes the host name in the http entries, so a longer name that merely begins with
    // "localhost" does not match.
    constexpr std::array<std::string_view, 4> kAllowed = {"https://", "http://127.0.0.1:", "http://localhost:",
                                                         "http://[::1]:"};
    bool allowed = false;
    for (auto prefix : kAllowed) allowed = allowed || s.starts_with(prefix);
    if (!allowed) return std::nullopt;
    std::string_view rest = s.substr(s.find("://") + 3);
    const std::string_view authority = rest.substr(0, rest.find('/'));
    // Text before an @ is user information, not the host: in "localhost:1@other" the host is
    // "other", although the loopback prefix matched.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    if (s.size() > kMaxAccountsUrl) return std::nullopt;
    return std::string(s);
}

HttpClient http_client(std::uint64_t seconds) {
    // Bounds the value before it becomes signed seconds and then milliseconds: 1'000'000'000 s is
    // 10^12 ms, which fits, while an arbitrary 64-bit count could overflow.
    constexpr std::uint64_t kMaxSeconds = 1'000'000'000;
    return build_http(std::chrono::seconds(std::min(seconds, kMaxSeconds)));
}

bool is_owner_role(std::string_view role) { return role == "owner"; }

// Percent-encodes each byte outside the kept set, so an id stays one segment and cannot start a
// new path part or a query: "a/b" becomes "a%2Fb". The dot is encoded too.
AccountResult<std::string> path_segment(std::string_view id) {
    // An empty segment would leave a path ending in a slash, which addresses something other than
    // an item.
    if (id.empty()) return std::unexpected(AccountError::network("an empty identifier cannot name an item"));
    std::string out;
    // Reading as unsigned char keeps bytes above 127 positive, so each one formats as two hex
    // digits.
    for (unsigned char c : id) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// With expires_at = 1000 the last valid second is 939, since 940 < 940 is false.
bool entitlement_valid(std::int64_t now, std::int64_t expires_at) {
    // expires_at - 60 would overflow below this; no `now` is earlier than that.
    if (expires_at < std::numeric_limits<std::int64_t>::min() + kEntitlementMargin) return false;
    return now < expires_at - kEntitlementMargin;
}

// Works without an AccountClient or a login, using a client of its own with a six-second limit.
// The strings are taken by value because the coroutine can still need them after the caller's own
// are gone.
asio::awaitable<AccountResult<json>> fetch_brand(std::string portal, std::string team_code) {
    const HttpClient client = http_client(6);
    while (!portal.empty() && portal.back() == '/') portal.pop_back();
    auto code = path_segment(team_code);
    if (!code) co_return std::unexpected(code.error());
    HttpRequest req;
    req.method = HttpMethod::Get;
    req.url = fmt::format("{}/api/v1/brand/{}", portal, *code);
    auto res = co_await client.send(std::move(req));
    if (!res) co_return std::unexpected(AccountError::network(res.error().to_string()));
    if (res->status != 200) co_return std::unexpected(AccountError{AccountError::Api{"brand", res->status}});
    // With exceptions off, a malformed body gives a discarded value, which has to be tested before
    // use.
    auto value = json::parse(res->body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) co_return std::unexpected(AccountError::network("the brand reply is not JSON"));
    co_return value;
}

AccountClient::AccountClient(std::string_view signalling_address, std::optional<std::filesystem::path> session_path)
    : AccountClient(signalling_address, std::move(session_path), Options{}) {}

// Only sets up members: no session file is read and no request is made here. Without a session
// path, save_session does nothing; without a clock in the options, the system clock is used.
AccountClient::AccountClient(std::string_view signalling_address, std::optional<std::filesystem::path> session_path,
                             Options options)
    : base_(web_base_from_server(signalling_address)),
      session_path_(std::move(session_path)),
      http_(build_http(options.timeout)),
      clock_(options.clock ? *options.clock : base::system_clock()) {}

// Returns a copy, so the plain mutex is released on return and is not held while a calling
// coroutine is suspended.
std::optional<std::string> AccountClient::known_accounts_url() const {
    std::lock_guard lock(root_mutex_);
    return root_;
}

// Asks base_ + "/info" once and caches the outcome. A transport failure is an error, but any HTTP
// answer settles the root: an error status, a missing address or one that check_accounts_url
// rejects all lead to base_.
asio::awaitable<AccountResult<std::string>> AccountClient::accounts_url() {
    if (auto root = known_accounts_url()) co_return *root;
    // Lets one coroutine ask while the others wait; the cache must be read again once the lock is
    // held.
    auto guard = co_await discovery_lock_.lock();
    if (auto root = known_accounts_url()) co_return *root;  // found by the attempt we waited for

    // Goes to request_url directly, because request would call accounts_url again and wait for the
    // lock held here.
    auto reply = co_await request_url(HttpMethod::Get, base_ + "/info", std::nullopt, std::nullopt);
    if (!reply) co_return std::unexpected(reply.error());  // nothing cached: the next call asks again
    const json value = is_success(reply->status) ? reply->body : json(nullptr);
    std::string root = base_;
    if (auto candidate = info_accounts_url(value)) {
        if (auto checked = check_accounts_url(*candidate)) root = std::move(*checked);
    }
    {
        std::lock_guard lock(root_mutex_);
        root_ = root;
    }
    co_return root;
}

// A failed discovery gives false, so entitlement then returns nothing and team_request takes the
// send_authed route.
asio::awaitable<bool> AccountClient::uses_external_accounts() {
    auto root = co_await accounts_url();
    co_return root && *root != base_;
}

// The path must begin with a slash, since it is joined to a root that has none at its end.
// request_url takes the token before the body, the reverse of the order here.
asio::awaitable<AccountResult<RawReply>> AccountClient::request(HttpMethod method, std::string path,
                                                                std::optional<json> body,
                                                                std::optional<std::string> token) {
    auto root = co_await accounts_url();
    if (!root) co_return std::unexpected(root.error());
    co_return co_await request_url(method, *root + path, std::move(token), std::move(body));
}

asio::awaitable<AccountResult<RawReply>> AccountClient::request_url(HttpMethod method, std::string url,
                                                                    std::optional<std::string> token,
                                                                    std::optional<json> body) {
    auto parsed = parse_url(url);
    if (!parsed) co_return std::unexpected(AccountError::network(parsed.error().to_string()));
    // Checked before the request is built, so neither a token nor a body, which may hold a refresh
    // token, leaves over an unprotected channel. A request with neither may use one.
    if ((token || body) && !is_private_channel(*parsed)) {
        co_return std::unexpected(AccountError::network(
            fmt::format("refusing to send credentials over plain http to {}", parsed->host)));
    }
    HttpRequest req;
    req.method = method;
    req.url = std::move(url);
    if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
    if (body) {
        auto text = to_compact_json(*body);
        if (!text) co_return std::unexpected(AccountError::network(text.error().to_string()));
        req.body = std::move(*text);
        req.content_type = "application/json";
    }
    auto res = co_await http_.send(std::move(req));
    if (!res) co_return std::unexpected(AccountError::network(res.error().to_string()));
    // An HTTP error status is still a value here; callers must test it themselves.
    co_return RawReply{res->status, parse_body(res->body)};
}

asio::awaitable<AccountResult<json>> AccountClient::send_authed(HttpMethod method, std::string path,
                                                                std::optional<json> body) {
    std::string token;
    {
        // The token is copied and the lock released before sending, so requests can overlap and
        // refresh can take the lock later.
        auto guard = co_await tokens_lock_.lock();
        if (!tokens_) co_return std::unexpected(AccountError::logged_out());
        token = tokens_->access_token;
    }
    // Path and body are passed as copies because the retry after a 401 needs them again.
    auto reply = co_await request(method, path, body, token);
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->status == 401) {
        auto fresh = co_await refresh(token);
        if (!fresh) co_return std::unexpected(fresh.error());
        auto again = co_await request(method, path, body, *fresh);
        if (!again) co_return std::unexpected(again.error());
        if (is_success(again->status)) co_return std::move(again->body);
        if (again->status == 401) {
            // Naming the refused token spares a pair that another sign-in or renewal has installed
            // meanwhile.
            co_await forget_refused(*fresh);
            co_return std::unexpected(AccountError::logged_out());
        }
        co_return std::unexpected(AccountError::from_reply(again->status, again->body));
    }
    if (is_success(reply->status)) co_return std::move(reply->body);
    co_return std::unexpected(AccountError::from_reply(reply->status, reply->body));
}

asio::awaitable<AccountResult<std::string>> AccountClient::refresh(std::string refused_access_token) {
    // Held across the renewal so that requests refused together cause one renewal.
    auto guard = co_await tokens_lock_.lock();
    if (!tokens_) co_return std::unexpected(AccountError::logged_out());
    // The pair changed while this call waited. If A was refused and B is stored now, B is returned
    // without a second renewal.
    if (tokens_->access_token != refused_access_token) co_return tokens_->access_token;

    json body = json::object();
    body["refresh_token"] = tokens_->refresh_token;
    // Must not go through send_authed, which would wait for the tokens lock held here.
    auto reply = co_await request(HttpMethod::Post, "/auth/refresh", std::move(body), std::nullopt);
    if (!reply) co_return std::unexpected(reply.error());
    // The refresh token itself was refused, so the session is over. Other failures keep the pair,
    // and a later call can try again.
    if (reply->status == 400 || reply->status == 401) {
        co_await forget_session_locked();
        co_return std::unexpected(AccountError::logged_out());
    }
    if (reply->status == 200) {
        // A 200 whose body holds no readable tokens falls through to the error below and leaves
        // the old pair in place.
        if (auto renewed = read_tokens(reply->body)) {
            save_session(*renewed);
            tokens_ = *renewed;
            co_return renewed->access_token;
        }
    }
    co_return std::unexpected(AccountError::from_reply(reply->status, reply->body));
}

// The caller must hold tokens_lock_. The cached entitlement is dropped with the tokens, or it
// could be handed out after the session has ended.
asio::awaitable<void> AccountClient::forget_session_locked() {
    tokens_.reset();
    {
        auto guard = co_await entitlement_lock_.lock();
        entitlement_cache_.reset();
    }
    save_session(std::nullopt);
}

asio::awaitable<void> AccountClient::forget_refused(std::string access_token) {
    auto guard = co_await tokens_lock_.lock();
    if (tokens_ && tokens_->access_token == access_token) co_await forget_session_locked();
}

// For calls made without a login: no token is sent, and a 401 is returned as an ordinary API error
// without a renewal.
asio::awaitable<AccountResult<json>> AccountClient::post_public(std::string path, json body) {
    auto reply = co_await request(HttpMethod::Post, std::move(path), std::move(body), std::nullopt);
    if (!reply) co_return std::unexpected(reply.error());
    if (is_success(reply->status)) co_return std::move(reply->body);
    co_return std::unexpected(AccountError::from_reply(reply->status, reply->body));
}

// Passing nullopt removes the file. Failures are not reported, so the session in memory carries on
// whatever happens on disk.
void AccountClient::save_session(const std::optional<Tokens>& tokens) const {
    if (!session_path_) return;
    if (tokens) {
        // The file holds secrets: owner-only, and never half-written.
        if (auto text = write_tokens(*tokens)) (void)base::write_file_atomic(*session_path_, *text, kSessionFileMode);
    } else {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing.
        std::filesystem::remove(*session_path_, ec);
    }
}

// Gives nullopt when accounts are not external and also when the fetch fails, so callers cannot
// tell these cases apart.
asio::awaitable<std::optional<std::string>> AccountClient::entitlement() {
    if (!co_await uses_external_accounts()) co_return std::nullopt;
    // Read before the request, so a default lifetime counts from the asking and ends slightly
    // early rather than late.
    const std::int64_t now = clock_.unix_seconds();
    {
        // This lock must be released before send_authed runs, because that can reach
        // forget_session_locked, which takes it while holding the tokens lock.
        auto guard = co_await entitlement_lock_.lock();
        if (entitlement_cache_ && entitlement_valid(now, entitlement_cache_->expires_at)) {
            co_return entitlement_cache_->token;
        }
    }
    auto reply = co_await send_authed(HttpMethod::Get, "/entitlement", std::nullopt);
    if (!reply) co_return std::nullopt;
    auto fields = read_entitlement_reply(*reply);
    if (!fields.token) co_return std::nullopt;
    Entitlement fresh{*fields.token, fields.expires_at.value_or(saturating_add(now, kEntitlementDefaultLife))};
    {
        auto guard = co_await entitlement_lock_.lock();
        entitlement_cache_ = fresh;
    }
    co_return fresh.token;
}

// Without external accounts the login token is used, with the usual renewal. Otherwise the
// signalling server gets the entitlement instead.
asio::awaitable<AccountResult<json>> AccountClient::team_request(HttpMethod method, std::string path) {
    if (!co_await uses_external_accounts()) co_return co_await send_authed(method, std::move(path), std::nullopt);
    auto token = co_await entitlement();
    // Whatever kept the entitlement from being obtained, the caller sees logged_out.
    if (!token) co_return std::unexpected(AccountError::logged_out());
    // The queue lives on the signalling server itself; no renewal on 401 here.
    auto reply = co_await request_url(method, base_ + path, std::move(token), std::nullopt);
    if (!reply) co_return std::unexpected(reply.error());
    if (is_success(reply->status)) co_return std::move(reply->body);
    co_return std::unexpected(AccountError::from_reply(reply->status, reply->body));
}

// Returns the ids reported online, or an empty set when there is no entitlement. Ids go out in
// chunks of 500, so 1200 of them take three requests of 500, 500 and 200.
asio::awaitable<std::set<std::string>> AccountClient::presence(std::vector<std::string> device_ids) {
    std::set<std::string> online;
    auto token = co_await entitlement();
    if (!token) co_return online;
    const std::string url = base_ + "/presence";
    for (std::size_t at = 0; at < device_ids.size(); at += kPresenceChunk) {
        const auto end = std::min(device_ids.size(), at + kPresenceChunk);
        json chunk = json::array();
        for (std::size_t i = at; i < end; ++i) chunk.push_back(device_ids[i]);
        json body = json::object();
        body["device_ids"] = std::move(chunk);
        // The token is copied for each request, as later chunks still need it.
        auto reply = co_await request_url(HttpMethod::Post, url, token, std::move(body));
        // A failed chunk adds nothing; the others still count.
        if (!reply || reply->status != 200) continue;
        if (auto ids = presence_online(reply->body)) online.insert(ids->begin(), ids->end());
    }
    co_return online;
}

// online[i] must point to the flag of ids[i], and the flags must stay alive until this finishes.
// With external accounts each flag is overwritten, so an id not reported becomes false; otherwise
// the flags keep the values they came with.
asio::awaitable<void> AccountClient::apply_presence(std::vector<std::string> ids, std::vector<bool*> online) {
    if (ids.empty() || !co_await uses_external_accounts()) co_return;
    // ids is copied because the loop below still looks each one up.
    const auto found = co_await presence(ids);
    for (std::size_t i = 0; i < ids.size(); ++i) *online[i] = found.contains(ids[i]);
}

asio::awaitable<AccountResult<json>> AccountClient::fetch_authed_json(std::string path) {
    co_return co_await send_authed(HttpMethod::Get, std::move(path), std::nullopt);
}

asio::awaitable<AccountResult<Me>> AccountClient::me() {
    auto body = co_await fetch_authed_json("/me");
    if (!body) co_return std::unexpected(body.error());
    co_return read_reply(read_me(*body));
}

asio::awaitable<AccountResult<std::vector<Device>>> AccountClient::devices() {
    auto body = co_await fetch_authed_json("/devices");
    if (!body) co_return std::unexpected(body.error());
    auto list = read_reply(read_devices(*body));
    if (!list) co_return list;
    std::vector<std::string> ids;
    std::vector<bool*> online;
    for (auto& d : *list) {
        ids.push_back(d.device_id);
        // Points into the list's own elements, so the list must not grow or be moved until
        // apply_presence has finished.
        online.push_back(&d.online);
    }
    // Presence cannot fail the call: if it is unavailable, the devices are still returned, marked
    // offline.
    co_await apply_presence(std::move(ids), std::move(online));
    co_return list;
}

asio::awaitable<AccountResult<AddressBook>> AccountClient::address_book() {
    auto body = co_await fetch_authed_json("/address-book");
    if (!body) co_return std::unexpected(body.error());
    auto book = read_reply(read_address_book(*body));
    if (!book) co_return book;
    std::vector<std::string> ids;
    std::vector<bool*> online;
    for (auto& e : book->entries) {
        ids.push_back(e.device_id);
        // As in devices, entries must stay in place while these pointers are in use.
        online.push_back(&e.online);
    }
    co_await apply_presence(std::move(ids), std::move(online));
    co_return book;
}

asio::awaitable<AccountResult<TeamState>> AccountClient::team() {
    auto body = co_await fetch_authed_json("/team");
    if (!body) co_return std::unexpected(body.error());
    co_return read_reply(read_team_state(*body));
}

// Returns a snapshot; a renewal or sign-out may replace the stored pair right afterwards.
asio::awaitable<std::optional<Tokens>> AccountClient::current_tokens() {
    auto guard = co_await tokens_lock_.lock();
    co_return tokens_;
}

// Changes the pair in memory only: the session file, the cached entitlement and tokens_generation_
// stay as they are.
asio::awaitable<void> AccountClient::replace_tokens(std::optional<Tokens> tokens) {
    auto guard = co_await tokens_lock_.lock();
    tokens_ = std::move(tokens);
}

// Stores the result of a sign-in unless generation_ has moved on since it began: a sign-in
// numbered 5 that finishes when the counter is 6 returns false and touches neither memory nor
// file.
asio::awaitable<bool> AccountClient::install_tokens(std::uint64_t generation, Tokens tokens, bool save) {
    auto guard = co_await tokens_lock_.lock();
    // Compared under the tokens lock, so the test and the store cannot be split by another holder
    // of that lock.
    if (generation != generation_.load()) co_return false;
    if (save) save_session(tokens);
    tokens_ = std::move(tokens);
    tokens_generation_ = generation;
    co_return true;
}

// Hands the removed pair to the caller. For generation 7, a pair from 6 is taken and one from 7 or
// later stays. With no pair stored, the cache and the file are still cleared and the result is
// nullopt.
asio::awaitable<std::optional<Tokens>> AccountClient::take_tokens_before(std::uint64_t generation) {
    auto guard = co_await tokens_lock_.lock();
    // A sign-in made after this sign-out keeps its pair, its cache and its session.json.
    if (tokens_ && tokens_generation_ >= generation) co_return std::nullopt;
    // A plain move would leave tokens_ engaged with moved-from strings; exchange makes it empty.
    std::optional<Tokens> taken = std::exchange(tokens_, std::nullopt);
    {
        auto cache_guard = co_await entitlement_lock_.lock();
        entitlement_cache_.reset();
    }
    save_session(std::nullopt);
    co_return taken;
}

// Returned without an expiry check, unlike in entitlement.
asio::awaitable<std::optional<Entitlement>> AccountClient::cached_entitlement() {
    auto guard = co_await entitlement_lock_.lock();
    co_return entitlement_cache_;
}

asio::awaitable<void> AccountClient::replace_entitlement(std::optional<Entitlement> entitlement) {
    auto guard = co_await entitlement_lock_.lock();
    entitlement_cache_ = std::move(entitlement);
}

}  // namespace core::account
