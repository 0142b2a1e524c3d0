/*
 * Decides whether a viewer may try the password, and slows down guessing. The caller asks
 * check_attempt first, compares the password itself, and reports the result through
 * note_failed_attempt or note_success. Failures feed two separate brakes: next_allowed holds back
 * every viewer, while peers holds back a single viewer id. Sums and shifts saturate, so a huge
 * wait cannot wrap into the past.
 */
#include "hostcore/lib/password_gate.hpp"

#include <limits>

#include <fmt/format.h>
#include <sodium.h>

#include "proto/relay/sodium.hpp"

namespace hostcore {
namespace {

using Rep = Duration::rep;

// d · 2^exp, saturating at the largest duration.
Duration scaled(Duration d, unsigned exp) {
    const Rep v = d.count();
    // A shift of 3 turns 2 s into 16 s. exp must stay below the bit width of Rep; the callers cap
    // it at 10 and 20.
    if (v <= 0) return d;
    if (v > (std::numeric_limits<Rep>::max() >> exp)) return Duration::max();
    return Duration(v << exp);
}

// now + d, saturating at the latest instant.
Instant later(Instant now, Duration d) {
    const Rep base = now.time_since_epoch().count();
    const Rep add = d.count();
    if (add > 0 && base > std::numeric_limits<Rep>::max() - add) return Instant::max();
    return now + d;
}

// Stops at the maximum, because a wrap to 0 would make the failures look forgotten.
std::uint32_t plus_one(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

Duration age(Instant created, Instant now) { return now > created ? now - created : Duration::zero(); }

// "1.5" from a whole part and a fraction of `digits` decimal digits, trailing zeros dropped.
std::string decimal(std::uint64_t whole, std::uint64_t frac, int digits) {
    std::string out = fmt::format("{}", whole);
    if (frac == 0) return out;
    // The padding keeps leading zeros: 1,050,000,000 ns has the fraction 50,000,000, which becomes
    // "050000000" and then "1.05".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return out + "." + f;
}

}  // namespace

std::string duration_debug_text(Duration d) {
    const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9) + "s";
    if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6) + "ms";
    if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3) + "\u00b5s";
    return fmt::format("{}ns", ns);
}

std::string debug_text(const GateRefusal& refusal) {
    struct Visitor {
        std::string operator()(const GateRefusal::NoPassword&) const { return "NoPassword"; }
        std::string operator()(const GateRefusal::Expired&) const { return "Expired"; }
        std::string operator()(const GateRefusal::LockedOut& l) const {
            return "LockedOut { retry_after: " + duration_debug_text(l.retry_after) + " }";
        }
    };
    return std::visit(Visitor{}, refusal.reason);
}

std::string PasswordGate::generate_password(Instant now) {
    proto::relay::ensure_sodium();
    const unsigned n = length < 8 ? 8 : length;
    std::string text(n, '\0');
    for (auto& c : text) c = kPasswordAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kPasswordAlphabet.size()))];
    set_one_time_password(text, now);
    return text;
}

// Only the attempt count starts again; lockouts already running in next_allowed and peers stay in
// force.
void PasswordGate::set_one_time_password(std::string text, Instant now) {
    password = std::move(text);
    created = now;
    attempts = 0;
    permanent = false;
}

void PasswordGate::set_permanent_password(std::string text, Instant now) {
    password = std::move(text);
    created = now;
    attempts = 0;
    permanent = true;
}

// An attempt at the exact end of a lockout passes it, while an age of exactly ttl counts as
// expired. Expiry clears the password, so the next check answers NoPassword.
GateCheck PasswordGate::check_attempt(std::string_view viewer_id, Instant now) {
    if (next_allowed && *next_allowed > now) {
        return std::unexpected(GateRefusal{GateRefusal::LockedOut{*next_allowed - now}});
    }
    if (const auto it = peers.find(viewer_id);
        it != peers.end() && it->second.blocked_until && *it->second.blocked_until > now) {
        return std::unexpected(GateRefusal{GateRefusal::LockedOut{*it->second.blocked_until - now}});
    }
    if (!password) return std::unexpected(GateRefusal{GateRefusal::NoPassword{}});
    if (permanent) return {};
    if (age(created, now) >= ttl) {
        password.reset();
        return std::unexpected(GateRefusal{GateRefusal::Expired{}});
    }
    return {};
}

void PasswordGate::note_failed_attempt(std::string_view viewer_id, Instant now) {
    if (password) {
        // The count before this failure sets the global wait. With the defaults that is 2 s for
        // the first, 4 s for the second and 32 s for the fifth, which also clears a one-time
        // password. A permanent one stays, and its wait stops growing at 2048 s.
        const std::uint32_t k = attempts;
        attempts = plus_one(k);
        next_allowed = later(now, scaled(global_base, k < 10 ? k : 10));
        if (attempts >= max_attempts && !permanent) password.reset();
    }
    auto it = peers.find(viewer_id);
    if (it == peers.end()) it = peers.emplace(std::string(viewer_id), PeerLockout{}).first;
    PeerLockout& peer = it->second;
    peer.count = plus_one(peer.count);
    // With the defaults the fifth failure blocks this viewer for 2 s and the sixth for 4 s; the
    // fourteenth would give 1024 s and is cut to 900 s.
    if (peer.count >= max_attempts) {
        const std::uint32_t over = peer.count - max_attempts;
        const Duration lock = std::min(scaled(peer_base, over < 20 ? over : 20), peer_max);
        peer.blocked_until = later(now, lock);
    }
}

// A one-time password is used up by its first success; a permanent one stays and only its back-off
// starts again.
void PasswordGate::note_success(std::string_view viewer_id) {
    if (password && permanent) {
        attempts = 0;
    } else {
        password.reset();
    }
    if (const auto it = peers.find(viewer_id); it != peers.end()) peers.erase(it);
}

bool PasswordGate::is_password_valid(Instant now) const {
    if (!password) return false;
    if (permanent) return true;
    return age(created, now) < ttl;
}

}  // namespace hostcore
