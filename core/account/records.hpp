#pragma once
// The JSON records of the account service and the few replies that are read key by key.
//
// Replies are parsed with nlohmann's ordinary DOM reader on purpose: a key given twice keeps its
// later value, integers keep their kind (signed, unsigned, floating), and null stays distinct from
// a missing key - exactly what these records need, so the strict reader of the wire protocol is not
// used here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace core::account {

struct Me {
    std::string id;
    std::string email;
    bool verified = false;
    std::optional<std::string> portal_url;
    friend bool operator==(const Me&, const Me&) = default;
};

struct Device {
    std::string device_id;
    std::string alias;
    bool unattended = false;
    bool online = false;
    friend bool operator==(const Device&, const Device&) = default;
};

struct Claim {
    std::string device_id;
    std::string ticket;
    friend bool operator==(const Claim&, const Claim&) = default;
};

struct Tokens {
    std::string access_token;
    std::string refresh_token;
    friend bool operator==(const Tokens&, const Tokens&) = default;
};

struct TeamInfo {
    std::string id;
    std::string name;
    friend bool operator==(const TeamInfo&, const TeamInfo&) = default;
};

struct TeamMember {
    std::string user_id;
    std::string email;
    std::string role;
    friend bool operator==(const TeamMember&, const TeamMember&) = default;
};

// Every key missing (the reply {}) means the account belongs to no team.
struct TeamState {
    std::optional<TeamInfo> team;
    std::string role;
    std::vector<TeamMember> members;
    friend bool operator==(const TeamState&, const TeamState&) = default;
};

struct TeamSession {
    std::string device_id;
    std::string alias;
    std::string customer;
    std::string note;
    std::int64_t start = 0;
    std::uint64_t secs = 0;
    std::string tech;
    friend bool operator==(const TeamSession&, const TeamSession&) = default;
};

struct Sessions {
    std::vector<TeamSession> sessions;
    friend bool operator==(const Sessions&, const Sessions&) = default;
};

struct SupportRequest {
    std::string id;
    std::string device_id;
    std::string name;
    std::string note;
    std::int64_t created_at = 0;
    std::optional<std::string> claimed_by;
    friend bool operator==(const SupportRequest&, const SupportRequest&) = default;
};

struct Queue {
    std::vector<SupportRequest> requests;
    friend bool operator==(const Queue&, const Queue&) = default;
};

struct Group {
    std::string id;
    std::string name;
    friend bool operator==(const Group&, const Group&) = default;
};

struct Entry {
    std::string id;
    std::string device_id;
    std::string alias;
    std::string notes;
    std::vector<std::string> tags;
    std::optional<std::string> group_id;
    std::optional<std::int64_t> last_connected_at;
    bool online = false;
    bool own = false;
    bool unattended = false;
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct AddressBook {
    std::vector<Group> groups;
    std::vector<Entry> entries;
    friend bool operator==(const AddressBook&, const AddressBook&) = default;
};

// Reads one record (or a list of records) from a JSON value: an object by key or an array in field
// order. Instantiated for every record above and for std::vector<Device>; a value that does not
// fit fails with a text naming the record and what was expected.
template <class T>
base::Result<T> read_json(const nlohmann::json& value);

inline base::Result<Me> read_me(const nlohmann::json& v) { return read_json<Me>(v); }
inline base::Result<std::vector<Device>> read_devices(const nlohmann::json& v) {
    return read_json<std::vector<Device>>(v);
}
inline base::Result<Claim> read_claim(const nlohmann::json& v) { return read_json<Claim>(v); }
inline base::Result<Tokens> read_tokens(const nlohmann::json& v) { return read_json<Tokens>(v); }
inline base::Result<TeamState> read_team_state(const nlohmann::json& v) { return read_json<TeamState>(v); }
inline base::Result<Sessions> read_sessions(const nlohmann::json& v) { return read_json<Sessions>(v); }
inline base::Result<Queue> read_queue(const nlohmann::json& v) { return read_json<Queue>(v); }
inline base::Result<AddressBook> read_address_book(const nlohmann::json& v) {
    return read_json<AddressBook>(v);
}

// A reply body as a JSON value: empty or unreadable text gives null.
nlohmann::json parse_body(std::string_view text);

// Compact JSON text; keys of objects come out in ascending byte order. Fails (instead of throwing)
// on a string that is not valid UTF-8.
base::Result<std::string> to_compact_json(const nlohmann::json& value);

// `Tokens` as stored in session.json: {"access_token":…,"refresh_token":…}.
base::Result<std::string> write_tokens(const Tokens& tokens);

// Replies read key by key: missing or mistyped keys never refuse them.

// GET "/info": the "accounts_url" text, when there is one.
std::optional<std::string> info_accounts_url(const nlohmann::json& reply);

// GET "/entitlement": "token" text and "expires_at" when it is an integer fitting signed 64 bits.
struct EntitlementReply {
    std::optional<std::string> token;
    std::optional<std::int64_t> expires_at;
};
EntitlementReply read_entitlement_reply(const nlohmann::json& reply);

// POST "/presence": the text elements of "online"; nothing when "online" is not an array.
std::optional<std::vector<std::string>> presence_online(const nlohmann::json& reply);

// POST "/devices/claim": "device_id", empty when missing.
std::string claim_device_id(const nlohmann::json& reply);

// Any refused reply: the "error" text of an object body, else "unknown".
std::string reply_error_code(const nlohmann::json& reply);

}  // namespace core::account
