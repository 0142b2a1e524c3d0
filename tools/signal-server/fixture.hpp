#pragma once
// A local signalling server for tests and the demo (a fixture, not a product server).
//
// It listens on 127.0.0.1 only, serves the WebSocket at "/ws" (plain, or TLS with a given
// certificate) and plays the server side of signalling:
// - every connection gets a Challenge with a fresh 32-byte nonce; a register whose signature over
//   the registration context ‖ nonce verifies with the sent public key gets Registered with a
//   device ID that stays the same for the same key (nine digits, first not 0), carrying `ice` when
//   ICE servers are configured. A second registration of the same key closes the older
//   connection with Error replaced; version other than 1: bad_version; bad key or signature:
//   auth_failed; anything but register first: not_registered; undecodable text: bad_message.
// - connect_request to an online target: SessionCreated to the viewer, IncomingRequest to the
//   host; offline: Error target_offline. The host's consent_decision becomes ConnectAccepted (with
//   the host's registered key text) or ConnectDenied (which ends the session) for the viewer.
// - pake_confirm, sdp_offer, sdp_answer, ice_candidate, relay_data and bye go to the other party
//   only; bye ends the session. A session its sender was never part of: Error unknown_session;
//   a session that has ended: dropped silently. When a party disconnects, the other gets a bye
//   without reason for each open session.
// - create_claim_code: ClaimCode (8 digits, expires_in 600). support_request: SupportQueued
//   (request ids "req-1", "req-2", ...; team_name from Options::team_names, else the team_id);
//   a new request of the same connection replaces its old one. support_cancel drops it.
//   query_presence: Presence.
//
// A connection that has not registered within Options::register_deadline is closed. When the
// process runs out of file descriptors the accept loop pauses instead of spinning.
//
// Control (in process, from any thread but the server's own): claim(), send_raw(), drop_all(),
// seen(), online(), requests(); start() picks a free port unless Options::port names one.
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
    // Sends `text` as one text frame to the connection registered as `device_id`, as it stands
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
