#pragma once
// A local signalling server for tests and the demo (a fixture, not a product server).
//
// It listens on 127.0.0.1 only, serves the WebSocket at "/ws" (plain, or TLS with a given
// certificate) and plays the server side of signalling:
// - every connection gets a Challenge with a fresh 32-byte nonce; a register whose signature over
//   the registration context ‖ nonce verifies with the sent public key gets Registered with a
//   device ID that stays the same for the same key (nine digits, first not 0), carrying `ice` when
//   ICE servers are configured. A key may be registered on several connections at once (every
//   viewer session of a copy registers with the same key): they all keep its ID, none is closed
//   for it. Version other than 1: bad_version; bad key or signature: auth_failed; anything but
//   register first: not_registered; undecodable text: bad_message.
// - connect_request to an online target: SessionCreated to the requesting connection,
//   IncomingRequest to the target's newest connection; offline: Error target_offline. The two
//   connections are the session's parties. The host's consent_decision becomes ConnectAccepted
//   (with the host's registered key text) or ConnectDenied (which ends the session) for the viewer.
// - pake_confirm, sdp_offer, sdp_answer, ice_candidate, relay_data and bye go to the other party's
//   connection only; bye ends the session. A session whose device IDs do not include the sender's:
//   Error unknown_session; a session that has ended, or one that another connection of the
//   sender's key is party to: dropped silently. When a party's connection closes, the other gets
//   a bye without reason for each open session.
// - create_claim_code: ClaimCode (8 digits, expires_in 600). support_request: SupportQueued
//   (request ids "req-1", "req-2", ...; team_name from Options::team_names, else the team_id);
//   a new request of the same connection replaces its old one. support_cancel drops it.
//   query_presence: Presence (online while any connection of the ID is).
// - the web API beside the WebSocket, on the same port (any other path answers 404):
//   GET /api/v1/info: {"accounts_url"} naming Options::accounts_url (an empty object without one);
//   POST /api/v1/presence {"device_ids": [...]}: {"online": those registered on a live connection};
//   GET /api/v1/team/queue: {"requests": [{id, device_id, name, note, created_at}]}, the queued
//   support requests oldest first; POST /api/v1/team/queue/{id}/claim: SupportClaimed with
//   Options::technician and a fresh ticket to the request's host, the request leaves the queue,
//   reply {"device_id", "ticket"} (404 {"error": "not_found"} for an unknown id). Presence and
//   the queue want the account service's short-lived token: "Authorization: Bearer ent-..." (the
//   form tools/account-server hands out), else 401 {"error": "unauthorized"}.
//
// A connection that has not registered within Options::register_deadline is closed. When the
// process runs out of file descriptors the accept loop pauses instead of spinning.
//
// Control (in process, from any thread but the server's own): claim(), send_raw(), drop_all(),
// seen(), online(), requests(), set_accounts_url(); start() picks a free port unless Options::port
// names one.
// The standalone program offers the same over stdin lines (see its --help).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/net/signal_msg.hpp"

namespace tools::signal_server {

struct Options {
    std::uint16_t port = 0;  // 0: any free port
    // TLS ("wss") when both are set: PEM certificate chain and private key.
    std::optional<std::filesystem::path> cert_file;
    std::optional<std::filesystem::path> key_file;
    std::optional<core::net::IceCreds> ice;  // sent in Registered when set
    std::map<std::string, std::string> team_names;  // team_id -> team_name for SupportQueued
    // A connection that has not registered by then is closed (one that sends nothing included).
    std::chrono::milliseconds register_deadline = std::chrono::seconds(10);
    // The account service's API root that GET /api/v1/info names; none: the reply names none.
    std::optional<std::string> accounts_url;
    // Who claims a support request through POST /api/v1/team/queue/{id}/claim.
    std::string technician = "Destek Teknisyeni";
};

// One message the server received and could decode.
struct SeenMsg {
    std::string device_id;  // the sender's ID, empty before registration
    std::string tag;        // its "t"
    std::string text;       // the frame as it came
};

// A queued support request.
struct SupportRequestInfo {
    std::string request_id;
    std::string device_id;
    std::string team_id;
    std::string name;
    std::string note;
    std::int64_t created_at = 0;  // Unix seconds of its arrival
};

class SignalServer {
public:
    explicit SignalServer(Options options = {});
    SignalServer(const SignalServer&) = delete;
    SignalServer& operator=(const SignalServer&) = delete;
    ~SignalServer();  // stops

    // Binds 127.0.0.1 and runs the server on its own thread.
    base::Status start();
    void stop();

    std::uint16_t port() const;
    // "ws://127.0.0.1:PORT" or "wss://127.0.0.1:PORT" (the signalling server address, without "/ws").
    std::string url() const;

    // Sends SupportClaimed{request_id, by, ticket} for one queued request and removes it from the
    // queue. `key` names it by request id or by the device id of its sender; "any" takes the oldest.
    // False when there is no such request.
    bool claim(const std::string& key, const std::string& by, const std::string& ticket);
    // Sends `text` as one text frame to the newest connection registered as `device_id`, as it stands
    // (to script server errors or odd messages in tests). False when that device is not online.
    bool send_raw(const std::string& device_id, const std::string& text);
    // Closes every client connection at once (the server keeps listening and keeps its IDs).
    // Returns how many were closed.
    std::size_t drop_all();
    // Every decoded client message so far, in arrival order.
    std::vector<SeenMsg> seen() const;
    void clear_seen();
    // Device IDs registered on a live connection, sorted.
    std::vector<std::string> online() const;
    std::vector<SupportRequestInfo> requests() const;
    // Replaces the account service root that GET /api/v1/info names (none: names none).
    void set_accounts_url(std::optional<std::string> url);

    // Polls seen() until `pred` holds or `timeout` passes; true when it held.
    bool wait_seen(const std::function<bool(const std::vector<SeenMsg>&)>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until a message with this tag (and, when given, from this device) has been seen.
    bool wait_seen_tag(const std::string& tag, const std::string& device_id = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tools::signal_server
