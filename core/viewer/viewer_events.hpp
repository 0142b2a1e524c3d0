#pragma once
// The channel types of one viewer session: events towards the GUI, commands from it, and how the
// session ended. Plain values; each family's variants sit in a namespace of their own so that
// names such as `Monitors` or `Chat` never clash with the session messages.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "core/async/channel.hpp"
#include "core/async/ui_sender.hpp"
#include "core/extras/session_msg.hpp"
#include "core/net/signal_msg.hpp"
#include "core/record/recorder.hpp"

namespace core::viewer {

// How a session ended (payload of event::Ended).
namespace end {
struct Denied {
    core::net::DenyReason reason = core::net::DenyReason::Denied;
    friend bool operator==(const Denied&, const Denied&) = default;
};
struct ServerError {
    core::net::ServerErrorCode code = core::net::ServerErrorCode::Internal;
    friend bool operator==(const ServerError&, const ServerError&) = default;
};
struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
};
// Ended on this side (Disconnect or a closed command channel); the GUI shows nothing.
struct EndedHere {
    friend bool operator==(const EndedHere&, const EndedHere&) = default;
};
}  // namespace end
using ViewerEnd = std::variant<end::Denied, end::ServerError, end::Failed, end::EndedHere>;

// Task to GUI.
namespace event {
struct Connecting {};
struct AwaitingApproval {};
struct Connected {};
struct FrameReady {};
struct Stats {
    std::uint64_t fps = 0;
    std::uint64_t kbps = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double latency_ms = 0;
};
struct Log {
    std::string text;
};
struct Chat {
    std::string text;
};
struct HostInfo {
    bool unattended = false;
};
struct RecordPending {};
struct RecordStarted {
    std::filesystem::path path;
};
struct RecordDenied {};
struct RecordFinished {
    core::record::RecordingResult result;
    bool by_host = false;
};
struct FileIncoming {
    std::string name;
    std::uint64_t size = 0;
};
struct FileReceived {
    std::filesystem::path path;
};
struct Monitors {
    std::uint64_t count = 0;
    std::uint32_t current = 0;
};
struct FileProgress {
    std::string name;
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
    std::uint32_t id = 0;
};
struct FileDone {
    std::string msg;
    std::uint32_t id = 0;
    bool ok = false;
};
// Files of a burst from the host beyond the ones shown one by one: how many of them were stored
// in `folder` and how many failed.
struct FileBurst {
    std::uint64_t received = 0;
    std::uint64_t failed = 0;
    std::filesystem::path folder;
};
// The host reached what it may push in one session; the files it sends from now on are refused.
// Posted once per session.
struct FileLimit {
    std::uint64_t max_files = 0;
    std::uint64_t max_bytes = 0;
};
struct Ended {
    ViewerEnd end;
};
}  // namespace event
using ViewerEvent =
    std::variant<event::Connecting, event::AwaitingApproval, event::Connected, event::FrameReady,
                 event::Stats, event::Log, event::Chat, event::HostInfo, event::RecordPending,
                 event::RecordStarted, event::RecordDenied, event::RecordFinished, event::FileIncoming,
                 event::FileReceived, event::Monitors, event::FileProgress, event::FileDone, event::FileBurst,
                 event::FileLimit, event::Ended>;

// GUI to task. A closed command channel counts as Disconnect.
namespace command {
struct Input {
    core::extras::InputEvent event;
};
struct Disconnect {};
struct RequestKeyFrame {};
struct SendChat {
    std::string text;
};
struct SendFile {
    std::filesystem::path path;
};
struct RequestFile {};
struct SetRecording {
    bool on = false;
};
struct SetQuality {
    std::uint32_t kbps = 0;
    std::uint32_t fps = 0;
};
struct SelectMonitor {
    std::uint32_t index = 0;
};
}  // namespace command
using ViewerCommand =
    std::variant<command::Input, command::Disconnect, command::RequestKeyFrame, command::SendChat,
                 command::SendFile, command::RequestFile, command::SetRecording, command::SetQuality,
                 command::SelectMonitor>;

// The task's ends of its two channels.
using ViewerEventSender = core::async::UiSender<ViewerEvent>;
using ViewerCommandReceiver = core::async::Receiver<ViewerCommand>;

}  // namespace core::viewer
