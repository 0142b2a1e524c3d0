#pragma once
// A failure of the signalling connection: closed, a protocol fault, or an error the server sent.
#include <string>
#include <variant>

#include "base/error.hpp"
#include "core/net/signal_msg.hpp"

namespace core::net {

// A failure of the signalling connection.
struct SignalError {
    struct Closed {
        friend bool operator==(const Closed&, const Closed&) = default;
    };
    struct Protocol {
        std::string text;
        friend bool operator==(const Protocol&, const Protocol&) = default;
    };
    struct Server {
        ServerErrorCode code = ServerErrorCode::Internal;
        std::string message;
        friend bool operator==(const Server&, const Server&) = default;
    };
    std::variant<Closed, Protocol, Server> kind;

    static SignalError closed() { return {Closed{}}; }
    static SignalError protocol(std::string text) { return {Protocol{std::move(text)}}; }
    static SignalError server(ServerErrorCode code, std::string message) {
        return {Server{code, std::move(message)}};
    }

    bool is_closed() const { return std::holds_alternative<Closed>(kind); }
    const Server* as_server() const { return std::get_if<Server>(&kind); }

    // "signal closed", "protocol error: {}", "server error {}: {}" (code by display name).
    std::string display_text() const;
    // Closed, Protocol("..."), Server(RateLimited, "...").
    std::string debug_text() const;
    base::Error to_error() const { return base::Error(display_text()); }

    friend bool operator==(const SignalError&, const SignalError&) = default;
};

}  // namespace core::net
