#pragma once
// The host's access password with expiry, attempt limit, global back-off and per-viewer lockout.
// Owned by the host main task and used from it only; "now" is always the caller's monotonic instant.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace hostcore {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The 55 characters one-time passwords are drawn from (no 0, 1, i, l, o, I, O).
inline constexpr std::string_view kPasswordAlphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

struct PeerLockout {
    std::optional<Instant> blocked_until;
    std::uint32_t count = 0;
};

// Why check_attempt refused a request.
struct GateRefusal {
    struct NoPassword {
        friend bool operator==(const NoPassword&, const NoPassword&) = default;
    };
    struct Expired {
        friend bool operator==(const Expired&, const Expired&) = default;
    };
    struct LockedOut {
        Duration retry_after{};
        friend bool operator==(const LockedOut&, const LockedOut&) = default;
    };
    std::variant<NoPassword, Expired, LockedOut> reason;
    friend bool operator==(const GateRefusal&, const GateRefusal&) = default;
};

// "NoPassword", "Expired", "LockedOut { retry_after: 1.5s }".
std::string debug_text(const GateRefusal& refusal);
// A duration in the largest unit in which it is at least one: "1.5s", "2ms", "3.25µs", "7ns", "0ns".
std::string duration_debug_text(Duration d);

// Allowed, or the refusal.
using GateCheck = std::expected<void, GateRefusal>;

struct PasswordGate {
    std::optional<std::string> password;
    Instant created{};
    std::uint32_t attempts = 0;
    bool permanent = false;
    Duration ttl = std::chrono::seconds(600);
    Duration peer_base = std::chrono::seconds(2);
    Duration peer_max = std::chrono::seconds(900);
    Duration global_base = std::chrono::seconds(2);
    unsigned length = 10;
    std::uint32_t max_attempts = 5;
    std::optional<Instant> next_allowed;
    std::map<std::string, PeerLockout, std::less<>> peers;

    // Sets and returns a new random one-time password of max(length, 8) characters.
    std::string generate_password(Instant now);
    void set_one_time_password(std::string text, Instant now);
    void set_permanent_password(std::string text, Instant now);
    // May clear an expired one-time password; lockouts are checked before the password.
    GateCheck check_attempt(std::string_view viewer_id, Instant now);
    void note_failed_attempt(std::string_view viewer_id, Instant now);
    void note_success(std::string_view viewer_id);
    bool is_password_valid(Instant now) const;
};

}  // namespace hostcore
