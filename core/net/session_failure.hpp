#pragma once
// Why a session failed, on either side: the signalling connection's error, kept whole so that
// Closed can make the host reconnect and a server code can be named to the user, or any other
// error.
#include <string>
#include <variant>

#include "base/error.hpp"
#include "core/net/signal_error.hpp"

namespace core::net {

struct SessionFailure {
    std::variant<SignalError, base::Error> cause;

    const SignalError* signal() const { return std::get_if<SignalError>(&cause); }
    bool is_signal_closed() const {
        const auto* s = signal();
        return s && s->is_closed();
    }
    // The signalling error's display text, or the other error with its whole chain.
    std::string text() const {
        if (const auto* s = signal()) return s->display_text();
        return std::get<base::Error>(cause).to_string();
    }
};

}  // namespace core::net
