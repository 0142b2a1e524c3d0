#pragma once
// File transfer on both sides of a session: the sending task that streams a file as FileOpen,
// FileData and FileEnd texts into the session's bounded file queue, and the incoming-file state that
// turns received file messages into files in the received-files folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/async/channel.hpp"
#include "core/extras/session_msg.hpp"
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
// What a host may push into the viewer's folder in one session: files accepted, and the bytes
// they announce. The files beyond are refused (the ones that arrived stay).
inline constexpr std::uint64_t kMaxSessionIncomingFiles = 1'000;
inline constexpr std::uint64_t kMaxSessionIncomingBytes = 34'359'738'368;  // 32 GiB
inline constexpr std::string_view kSessionFileLimitText = "file limit of this session reached";

// --- Sending ---

// What `send_file` reports; each side turns these into its own events. `name` is the path's last
// component (empty when it has none). Either callback may be empty.
struct FileSendEvents {
    // After every kProgressStepBytes and once all bytes are read.
    std::function<void(const std::string& name, std::uint64_t sent, std::uint64_t total)> progress;
    // Once, with the error that stopped the transfer.
    std::function<void(const std::string& name, const std::string& error)> failed;
};

// Streams `path` to the peer under transfer `id`. Waits for room in `file_queue`; ends after
// FileEnd is queued (the outcome arrives later as the peer's FileAck) or after one `failed`.
boost::asio::awaitable<void> send_file(TextSender file_queue, std::uint32_t id, std::filesystem::path path,
                                       FileSendEvents events);

// --- Receiving ---

struct IncomingFile {
    std::filesystem::path path;  // as created (numbered when the name was taken)
    platform::FileHandle file;
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
};

// How much of a session's allowance its accepted files have used; shared by the loops one session
// runs in turn (WebRTC, then the relay).
struct IncomingQuota {
    std::uint64_t max_files = kMaxSessionIncomingFiles;
    std::uint64_t max_bytes = kMaxSessionIncomingBytes;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool refusal_reported = false;  // the session has been told once that the rest is refused
};

// The incoming files of one session, keyed by the sender's transfer id; at most
// kMaxOpenIncomingFiles. Used by one task only. Files still open when it is dropped are deleted.
// With a quota, a FileOpen beyond it is refused with kSessionFileLimitText.
struct IncomingFiles {
    std::filesystem::path folder;
    std::map<std::uint32_t, IncomingFile> files;
    std::shared_ptr<IncomingQuota> quota;

    IncomingFiles() = default;
    explicit IncomingFiles(std::filesystem::path dir, std::shared_ptr<IncomingQuota> q = nullptr)
        : folder(std::move(dir)), quota(std::move(q)) {}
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

IncomingFiles new_incoming_files(std::filesystem::path folder, std::shared_ptr<IncomingQuota> quota = nullptr);

// "file {name} failed: {msg}".
std::string incoming_failure_text(const incoming::Failed& failed);

// The event an outcome becomes on either side: Started gives FileIncoming {name, size}, Received
// FileReceived {path}, Failed a Log {incoming_failure_text}.
template <class Event, class FileIncoming, class FileReceived, class Log>
Event incoming_file_event(IncomingOutcome outcome) {
    return std::visit(
        [](auto&& o) -> Event {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, incoming::Started>) {
                return FileIncoming{std::move(o.name), o.size};
            } else if constexpr (std::is_same_v<O, incoming::Received>) {
                return FileReceived{std::move(o.path)};
            } else {
                static_assert(std::is_same_v<O, incoming::Failed>);
                return Log{incoming_failure_text(o)};
            }
        },
        std::move(outcome));
}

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
