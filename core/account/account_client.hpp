#pragma once
// The one client of the account service, shared (std::shared_ptr) by the account tasks and the
// viewer sessions, and the free functions around it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "core/account/http.hpp"
#include "core/account/records.hpp"
#include "core/async/async_mutex.hpp"

namespace core::account {

struct AccountError {
    // The service answered with a status the operation refuses.
    struct Api {
        std::string code;
        std::uint16_t status = 0;
        friend bool operator==(const Api&, const Api&) = default;
    };
    // No usable answer; the text describes the failure (never a secret).
    struct Network {
        std::string text;
        friend bool operator==(const Network&, const Network&) = default;
    };
    // No token pair, or the service refused the refresh token or the renewed access token.
    struct LoggedOut {
        friend bool operator==(const LoggedOut&, const LoggedOut&) = default;
    };

    std::variant<Api, Network, LoggedOut> value;

    // The service's code for Api, "network" for Network, "logged_out" for LoggedOut.
    std::string code() const;
    // Api with the body's "error" text (or "unknown") and the status.
    static AccountError from_reply(std::uint16_t status, const nlohmann::json& body);

    static AccountError network(std::string text) { return {Network{std::move(text)}}; }
    static AccountError logged_out() { return {LoggedOut{}}; }

    friend bool operator==(const AccountError&, const AccountError&) = default;
};

template <class T>
using AccountResult = std::expected<T, AccountError>;

// An HTTP status with the body as JSON (empty or unreadable body: null).
struct RawReply {
    std::uint16_t status = 0;
    nlohmann::json body;
};

// The signalling server's API root: "wss" -> "https", "ws" -> "http", path dropped, "/api/v1" added.
std::string web_base_from_server(std::string_view signalling_address);

// An account-service or portal address: https, or http to the local machine with a port; no user
// part; at most 256 bytes after trimming blanks and trailing "/". Nothing when refused.
std::optional<std::string> check_accounts_url(std::string_view candidate);

// The HTTPS client with the given whole-request time-out; aborts with "http client" when it cannot
// be built.
HttpClient http_client(std::uint64_t seconds);

// GET "{portal}/api/v1/brand/{team code}" with a client of its own (6 s).
boost::asio::awaitable<AccountResult<nlohmann::json>> fetch_brand(std::string portal, std::string team_code);

// True iff the role is exactly "owner".
bool is_owner_role(std::string_view role);

// An identifier percent-encoded as one URL path segment (only letters, digits, "-", "_" and "~"
// stay), so that an id holding "/", "?", "#" or ".." cannot reach another endpoint. An empty id
// is refused as Network: it would address the collection instead of the item.
AccountResult<std::string> path_segment(std::string_view id);

// The cached short-lived access token.
struct Entitlement {
    std::string token;
    std::int64_t expires_at = 0;  // Unix seconds
};

// Whether a cached short-lived token may still be used at `now`: now < expires_at - 60, computed
// without overflow.
bool entitlement_valid(std::int64_t now, std::int64_t expires_at);

class AccountClient {
public:
    struct Options {
        std::chrono::milliseconds timeout = std::chrono::seconds(15);
        const base::Clock* clock = nullptr;  // wall clock for the entitlement cache; null: the system's
    };

    // `base` is web_base_from_server of the signalling address; `session_path` is where the token
    // pair is kept between runs (none: never written or deleted).
    AccountClient(std::string_view signalling_address, std::optional<std::filesystem::path> session_path);
    AccountClient(std::string_view signalling_address, std::optional<std::filesystem::path> session_path,
                  Options options);
    AccountClient(const AccountClient&) = delete;
    AccountClient& operator=(const AccountClient&) = delete;

    const std::string& base() const { return base_; }
    const std::optional<std::filesystem::path>& session_path() const { return session_path_; }
    const HttpClient& http() const { return http_; }

    // The account API root: discovered once through GET "{base}/info"; a transport failure caches
    // nothing.
    boost::asio::awaitable<AccountResult<std::string>> accounts_url();
    // The account API root differs from `base`; false when discovery fails.
    boost::asio::awaitable<bool> uses_external_accounts();

    // A request under the account API root. Credentials (a token or a body) are never sent over
    // plain http to anything but the local machine.
    boost::asio::awaitable<AccountResult<RawReply>> request(HttpMethod method, std::string path,
                                                            std::optional<nlohmann::json> body,
                                                            std::optional<std::string> token);
    boost::asio::awaitable<AccountResult<RawReply>> request_url(HttpMethod method, std::string url,
                                                                std::optional<std::string> token,
                                                                std::optional<nlohmann::json> body);

    // Bearer access token; on 401 one renewal and one repeat.
    boost::asio::awaitable<AccountResult<nlohmann::json>> send_authed(HttpMethod method, std::string path,
                                                                      std::optional<nlohmann::json> body);
    // Renews the pair once for everybody refused with `refused_access_token`; returns the current
    // access token.
    boost::asio::awaitable<AccountResult<std::string>> refresh(std::string refused_access_token);
    boost::asio::awaitable<AccountResult<nlohmann::json>> post_public(std::string path, nlohmann::json body);

    // Writes (0600, atomically) or deletes session.json; failures are ignored.
    void save_session(const std::optional<Tokens>& tokens) const;

    // The short-lived access token for the signalling server's own endpoints (external account
    // service only); cached until 60 s before it expires.
    boost::asio::awaitable<std::optional<std::string>> entitlement();
    // The support-request queue endpoints: on the signalling server with the short-lived token when
    // the account service is external, else through send_authed.
    boost::asio::awaitable<AccountResult<nlohmann::json>> team_request(HttpMethod method, std::string path);
    // The online IDs among `device_ids`, asked in chunks of 500.
    boost::asio::awaitable<std::set<std::string>> presence(std::vector<std::string> device_ids);

    boost::asio::awaitable<AccountResult<Me>> me();
    boost::asio::awaitable<AccountResult<std::vector<Device>>> devices();
    boost::asio::awaitable<AccountResult<AddressBook>> address_book();
    boost::asio::awaitable<AccountResult<TeamState>> team();

    // The token pair under its lock: replaced on restore and sign-in, emptied on sign-out.
    boost::asio::awaitable<std::optional<Tokens>> current_tokens();
    boost::asio::awaitable<void> replace_tokens(std::optional<Tokens> tokens);
    // The cached short-lived token under its lock (the viewer's credential step shares it).
    boost::asio::awaitable<std::optional<Entitlement>> cached_entitlement();
    boost::asio::awaitable<void> replace_entitlement(std::optional<Entitlement> entitlement);

    // The sign-in generation: bumped on the GUI thread by every sign-in and sign-out, so a late
    // task of an older generation cannot install, remove or report another sign-in's account.
    std::uint64_t generation() const { return generation_.load(); }
    std::uint64_t bump_generation() { return generation_.fetch_add(1) + 1; }
    // Under one hold of the tokens lock, and only while `generation` is still the newest: writes
    // session.json when `save` is set and installs the pair under that generation.
    boost::asio::awaitable<bool> install_tokens(std::uint64_t generation, Tokens tokens, bool save);
    // Sign-out of `generation`: unless a newer sign-in has installed its pair already, takes out
    // the stored pair, empties the short-lived cache and deletes session.json, all under the tokens
    // lock. Returns the pair taken out, if any.
    boost::asio::awaitable<std::optional<Tokens>> take_tokens_before(std::uint64_t generation);

private:
    std::optional<std::string> known_accounts_url() const;
    boost::asio::awaitable<AccountResult<nlohmann::json>> fetch_authed_json(std::string path);
    boost::asio::awaitable<void> apply_presence(std::vector<std::string> ids, std::vector<bool*> online);
    // With the tokens lock held: the refused sign-in goes as at sign-out (pair, short-lived cache,
    // session.json).
    boost::asio::awaitable<void> forget_session_locked();
    // The refused pair is forgotten unless another one (a newer sign-in) has replaced it already.
    boost::asio::awaitable<void> forget_refused(std::string access_token);

    std::string base_;
    std::optional<std::filesystem::path> session_path_;
    HttpClient http_;
    const base::Clock& clock_;

    // Once-initialised cell: `root_` is read under the plain mutex, the discovery runs under the
    // async lock so that callers arriving meanwhile wait for it.
    core::async::AsyncMutex discovery_lock_;
    mutable std::mutex root_mutex_;
    std::optional<std::string> root_;

    core::async::AsyncMutex tokens_lock_;
    std::optional<Tokens> tokens_;
    std::uint64_t tokens_generation_ = 0;  // the generation the stored pair was installed under
    std::atomic<std::uint64_t> generation_{0};

    core::async::AsyncMutex entitlement_lock_;
    std::optional<Entitlement> entitlement_cache_;
};

}  // namespace core::account
