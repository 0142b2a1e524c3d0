#pragma once
// The host main task's channel types: events towards the GUI, commands from it, and why a media
// session ended. Plain values; each family's variants sit in a namespace of their own so that
// names such as `SignalError` or `Chat` never clash with the signalling types.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/async/channel.hpp"
#include "core/async/ui_sender.hpp"
#include "core/net/signal_msg.hpp"

namespace core::host {

// Payload of event::SessionEnded.
namespace end {
// The session ended by the peer's bye that carried this reason.
struct Bye {
    core::net::DenyReason reason = core::net::DenyReason::UserEnded;
    friend bool operator==(const Bye&, const Bye&) = default;
};
// Ended on this side, or without a reason.
struct Ended {
    friend bool operator==(const Ended&, const Ended&) = default;
};
// A description, such as an error's text.
struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
};
}  // namespace end
using SessionEndReason = std::variant<end::Bye, end::Ended, end::Text>;

// Task (and the media session it runs) to GUI, in wire order 0..22.
namespace event {
struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Registered {
    std::string device_id;
    std::string password;
    friend bool operator==(const Registered&, const Registered&) = default;
};
struct SignalError {
    std::string text;
    friend bool operator==(const SignalError&, const SignalError&) = default;
};
struct Password {
    std::string text;
    friend bool operator==(const Password&, const Password&) = default;
};
struct IncomingRequest {
    std::string viewer_id;
    std::optional<std::string> claimed_by;
    std::uint64_t timeout_secs = 30;
    friend bool operator==(const IncomingRequest&, const IncomingRequest&) = default;
};
struct ConsentClosed {
    friend bool operator==(const ConsentClosed&, const ConsentClosed&) = default;
};
struct SessionStarted {
    std::string viewer_id;
    friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
};
struct SessionEnded {
    SessionEndReason reason;
    friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
};
struct ClaimCode {
    std::string code;
    std::uint64_t expires_in = 0;
    friend bool operator==(const ClaimCode&, const ClaimCode&) = default;
};
struct ServerError {
    std::string text;
    friend bool operator==(const ServerError&, const ServerError&) = default;
};
struct PasswordFixed {
    bool fixed = false;
    friend bool operator==(const PasswordFixed&, const PasswordFixed&) = default;
};
struct SupportQueued {
    std::string team_name;
    friend bool operator==(const SupportQueued&, const SupportQueued&) = default;
};
struct SupportClaimed {
    std::string by;
    friend bool operator==(const SupportClaimed&, const SupportClaimed&) = default;
};
struct SupportFailed {
    std::string text;
    friend bool operator==(const SupportFailed&, const SupportFailed&) = default;
};
struct Chat {
    std::string text;
    friend bool operator==(const Chat&, const Chat&) = default;
};
struct FileIncoming {
    std::string name;
    std::uint64_t size = 0;
    friend bool operator==(const FileIncoming&, const FileIncoming&) = default;
};
struct FileReceived {
    std::filesystem::path path;
    friend bool operator==(const FileReceived&, const FileReceived&) = default;
};
struct FileRequested {
    friend bool operator==(const FileRequested&, const FileRequested&) = default;
};
struct FileProgress {
    std::string name;
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
    friend bool operator==(const FileProgress&, const FileProgress&) = default;
};
struct RecordRequested {
    friend bool operator==(const RecordRequested&, const RecordRequested&) = default;
};
struct RecordStopped {
    friend bool operator==(const RecordStopped&, const RecordStopped&) = default;
};
struct FileSent {
    std::string msg;
    bool ok = false;
    friend bool operator==(const FileSent&, const FileSent&) = default;
};
// A line for the program's log file (the GUI writes it with the target "host").
struct Log {
    std::string text;
    friend bool operator==(const Log&, const Log&) = default;
};
}  // namespace event
using HostEvent =
    std::variant<event::Connecting, event::Registered, event::SignalError, event::Password,
                 event::IncomingRequest, event::ConsentClosed, event::SessionStarted, event::SessionEnded,
                 event::ClaimCode, event::ServerError, event::PasswordFixed, event::SupportQueued,
                 event::SupportClaimed, event::SupportFailed, event::Chat, event::FileIncoming,
                 event::FileReceived, event::FileRequested, event::FileProgress, event::RecordRequested,
                 event::RecordStopped, event::FileSent, event::Log>;
static_assert(std::variant_size_v<HostEvent> == 23);

// GUI to task, in wire order 0..11. A closed command channel counts as Shutdown.
namespace command {
struct ConsentAnswer {
    bool allow = false;
    friend bool operator==(const ConsentAnswer&, const ConsentAnswer&) = default;
};
struct EndSession {
    friend bool operator==(const EndSession&, const EndSession&) = default;
};
struct RenewPassword {
    friend bool operator==(const RenewPassword&, const RenewPassword&) = default;
};
struct RequestClaimCode {
    friend bool operator==(const RequestClaimCode&, const RequestClaimCode&) = default;
};
// A text makes it the permanent password; none goes back to one-time passwords.
struct SetPassword {
    std::optional<std::string> password;
    friend bool operator==(const SetPassword&, const SetPassword&) = default;
};
struct RequestSupport {
    std::string team_id;
    std::string name;
    std::string note;
    friend bool operator==(const RequestSupport&, const RequestSupport&) = default;
};
struct CancelSupport {
    friend bool operator==(const CancelSupport&, const CancelSupport&) = default;
};
struct SendChat {
    std::string text;
    friend bool operator==(const SendChat&, const SendChat&) = default;
};
struct SendFile {
    std::filesystem::path path;
    friend bool operator==(const SendFile&, const SendFile&) = default;
};
struct RecordConsent {
    bool allow = false;
    friend bool operator==(const RecordConsent&, const RecordConsent&) = default;
};
struct StopRecording {
    friend bool operator==(const StopRecording&, const StopRecording&) = default;
};
struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
}  // namespace command
using HostCommand =
    std::variant<command::ConsentAnswer, command::EndSession, command::RenewPassword, command::RequestClaimCode,
                 command::SetPassword, command::RequestSupport, command::CancelSupport, command::SendChat,
                 command::SendFile, command::RecordConsent, command::StopRecording, command::Shutdown>;
static_assert(std::variant_size_v<HostCommand> == 12);

// The ends the shell hands out: events through a UiSender (every post followed by a repaint), and
// the unbounded command channel whose sender the GUI keeps for the whole run.
using HostEventSender = core::async::UiSender<HostEvent>;
using HostEventReceiver = core::async::Receiver<HostEvent>;
using HostCommandSender = core::async::Sender<HostCommand>;
using HostCommandReceiver = core::async::Receiver<HostCommand>;

inline std::pair<HostEventSender, HostEventReceiver> make_host_event_channel(core::async::Repaint repaint) {
    return core::async::make_ui_channel<HostEvent>(std::move(repaint));
}
inline std::pair<HostCommandSender, HostCommandReceiver> make_host_command_channel() {
    return core::async::make_channel<HostCommand>();
}

}  // namespace core::host
