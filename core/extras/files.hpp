#pragma once
// File transfer on both sides of a session: the sending task that streams a file as FileOpen,
// FileData and FileEnd texts into the session's bounded file queue, and the incoming-file state that
// turns received file messages into files in the received-files folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/async/channel.hpp"
#include "core/async/ui_sender.hpp"
#include "core/extras/session_msg.hpp"
#include "core/viewer/viewer_events.hpp"
#include "platform/files.hpp"

namespace core::extras {

// A sender of a session's outbox (unbounded) or file queue (bounded, capacity kFileQueueCapacity).
using TextSender = core::async::Sender<std::string>;

inline constexpr std::size_t kFileChunkBytes = 16'384;
inline constexpr std::uint64_t kProgressStepBytes = 262'144;
inline constexpr std::size_t kFileQueueCapacity = 16;
inline constexpr std::uint64_t kMaxIncomingFileBytes = 17'179'869'184;  // 16 GiB, accepted
inline constexpr std::size_t kMaxOpenIncomingFiles = 4;
inline constexpr unsigned kMaxCollisionNumber = 999;

// --- Sending ---

// What `send_file` reports on the host; the host main task turns these into HostEvent
// FileProgress {name, sent, total} and FileSent {msg, ok}.
struct HostFileEvents {
    std::function<void(std::string name, std::uint64_t sent, std::uint64_t total)> progress;
    std::function<void(std::string msg, bool ok)> sent;
};

// Streams `path` to the viewer under transfer `id`. Waits for room in `file_outbox`; ends after
// FileEnd is queued (the outcome arrives later as the viewer's FileAck) or after one FileSent
// {"{name}: {error}", false} on failure.
boost::asio::awaitable<void> send_file(TextSender file_outbox, std::uint32_t id, std::filesystem::path path,
                                       HostFileEvents events);

// The same on the viewer, reporting FileProgress and, on failure, FileDone {error, id, false}.
// `display_name` is what the caller shows for the file (the path's last component, or empty).
boost::asio::awaitable<void> viewer_file_task(std::string display_name, std::filesystem::path path,
                                              std::uint32_t id, TextSender file_queue,
                                              core::async::UiSender<core::viewer::ViewerEvent> events);

// --- Receiving ---

struct IncomingFile {
    std::filesystem::path path;  // as created (numbered when the name was taken)
    platform::FileHandle file;
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
};

// The incoming files of one session, keyed by the sender's transfer id; at most
// kMaxOpenIncomingFiles. Used by one task only. Files still open when it is dropped are deleted.
struct IncomingFiles {
    std::filesystem::path folder;
    std::map<std::uint32_t, IncomingFile> files;

    IncomingFiles() = default;
    explicit IncomingFiles(std::filesystem::path dir) : folder(std::move(dir)) {}
    IncomingFiles(IncomingFiles&& other) noexcept;
    IncomingFiles& operator=(IncomingFiles&& other) noexcept;
    IncomingFiles(const IncomingFiles&) = delete;
    IncomingFiles& operator=(const IncomingFiles&) = delete;
    ~IncomingFiles();

private:
    void discard_all();
};

namespace incoming {
struct Started {
    std::string name;  // sanitised, without the collision number
    std::uint64_t size = 0;
    friend bool operator==(const Started&, const Started&) = default;
};
struct Received {
    std::filesystem::path path;
    friend bool operator==(const Received&, const Received&) = default;
};
struct Failed {
    std::string name;
    std::string msg;
    friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace incoming
using IncomingOutcome = std::variant<incoming::Started, incoming::Received, incoming::Failed>;

IncomingFiles new_incoming_files(std::filesystem::path folder);

// Acts on FileOpen, FileData and FileEnd (every other extra gives none). FileAck answers go into
// `outbox` without waiting; a closed outbox drops them.
std::optional<IncomingOutcome> open_incoming_file(IncomingFiles& state, const Extra& extra,
                                                  const TextSender& outbox);

// Deletes the open file `id`, answers FileAck {id, false, msg}; none when `id` is not open.
std::optional<IncomingOutcome> fail_incoming_file(IncomingFiles& state, std::uint32_t id, std::string msg,
                                                  const TextSender& outbox);

// {profile}/Downloads/Tavrune, the profile being the first set of TAVRUNE_USER_PROFILE,
// USERPROFILE, HOME; the public profile instead when none is set or it is the system profile.
// Not created here.
std::filesystem::path received_files_dir();

}  // namespace core::extras
