/*
 * Streams a local file to the peer as queued text messages, and turns such messages from the peer
 * into files on disk. Sending is one coroutine chain: send_file runs stream_file, which opens,
 * announces, reads, encodes and ends, and a returned error goes to the failed callback. Receiving
 * goes message by message through open_incoming_file, whose visitor picks the open, data or end
 * step. Those steps share the map in IncomingFiles, keyed by transfer id: an entry appears once
 * its file exists on disk and leaves the map on success, failure or discard.
 */
#include "core/extras/files.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/env.hpp"
#include "core/extras/file_name.hpp"
#include "core/helpers.hpp"
#include "platform/desktop_user.hpp"

namespace core::extras {
namespace {

namespace asio = boost::asio;

// --- sending ---

// Queues one text, waiting for room; false when the queue is gone. Takes the text by value:
// temporaries inside a co_await expression are not safe with every compiler we build with.
asio::awaitable<bool> queue_text(const TextSender& queue, std::string text) {
    co_return co_await queue.send_wait(std::move(text));
}

// Opening, the announcement, the data and the end of sending; the error text on failure.
asio::awaitable<std::optional<std::string>> stream_file(const TextSender& queue, std::uint32_t id,
                                                        const std::filesystem::path& path,
                                                        const std::string& display,
                                                        const FileSendEvents& events) {
    // Read with the rights of the person at the desktop: what they cannot read is not sent.
    auto file = platform::desktop_user()->open_for_reading(path);
    if (!file) co_return file.error().message();
    // The size is taken once and announced. If the file grows or shrinks while it is read, the
    // loop still sends what it finds, and the receiver's byte count then rejects the transfer.
    const auto size = file->size();
    if (!size) co_return size.error().message();

    // The peer needs some name, so a path without a last component is announced as "file", while
    // the local events get an empty name.
    const std::string wire_name = last_path_component(path).value_or("file");
    std::string open_text = encode_extra(FileOpen{id, wire_name, *size});
    const bool opened = co_await queue_text(queue, std::move(open_text));
    if (!opened) co_return "channel closed";

    std::vector<std::uint8_t> buffer(kFileChunkBytes);
    std::uint64_t sent = 0;
    std::uint64_t reported = 0;
    for (;;) {
        const auto n = file->read_some(buffer);
        if (!n) co_return n.error().message();
        if (*n == 0) break;
        // A full chunk of 16384 bytes becomes 21848 base64 characters. The text is a separate
        // copy, so the buffer can be reused for the next read while this one waits in the queue.
        std::string data_text = encode_extra(FileData{id, base::b64_encode_padded(std::span(buffer.data(), *n))});
        const bool queued = co_await queue_text(queue, std::move(data_text));
        if (!queued) co_return "channel closed";
        sent += *n;
        // With full chunks a step is 16 of them. A file of 300000 bytes reports at 262144 and
        // again at 300000; an empty file leaves the loop at the first read and reports nothing.
        if (sent == *size || sent - reported >= kProgressStepBytes) {
            reported = sent;
            if (events.progress) events.progress(display, sent, *size);
        }
    }
    std::string end_text = encode_extra(FileEnd{id});
    const bool ended = co_await queue_text(queue, std::move(end_text));
    if (!ended) co_return "channel closed";
    co_return std::nullopt;
}

// --- receiving ---

void answer(const TextSender& outbox, std::uint32_t id, bool ok, std::string msg) {
    outbox.send(encode_extra(FileAck{id, ok, std::move(msg)}));
}

// Closes before deleting, because Windows can refuse to delete a file that is still open. The map
// entry is left to the caller, and f.path stays valid for the failure text.
void discard(IncomingFile& f) {
    f.file.close();
    (void)platform::desktop_user()->remove_file(f.path);  // a failed deletion changes nothing for the peer
}

// The name as it stands on disk, with its collision number, unlike the name in Started.
std::string disk_name(const std::filesystem::path& path) {
    return last_path_component(path).value_or(std::string());
}

struct CreatedFile {
    std::filesystem::path path;
    platform::FileHandle file;
};

// The name, else "{stem} ({n}){ext}" for the first n that is free when the file is created; a name
// taken by another writer between the look and the creation moves on to the next number.
// Made by the desktop's user, so the files are theirs and no link of theirs leads elsewhere.
std::expected<CreatedFile, std::error_code> create_unused(platform::DesktopUser& user,
                                                          const std::filesystem::path& folder,
                                                          const std::string& name) {
    std::error_code last = std::make_error_code(std::errc::file_exists);
    // Tries up to 1000 names: "notes.txt", then "notes (1).txt" up to "notes (999).txt".
    for (unsigned n = 0; n <= kMaxCollisionNumber; ++n) {
        const std::filesystem::path candidate = folder / (n == 0 ? name : numbered_file_name(name, n));
        auto file = user.create_new_file(candidate);
        if (file) return CreatedFile{candidate, std::move(*file)};
        last = file.error();
        // Another number helps only against a taken name; an error such as missing rights would
        // come back for each candidate.
        if (last != std::errc::file_exists) break;
    }
    return std::unexpected(last);
}

// Runs the checks that need no disk first, so a refused announcement leaves no folder or file
// behind. A refusal answers the peer at once; an accepted file gets its FileAck only when the
// transfer ends.
std::optional<IncomingOutcome> on_open(IncomingFiles& state, const FileOpen& m, const TextSender& outbox) {
    const std::string name = sanitize_file_name(m.name);
    auto refuse = [&](std::string msg) -> IncomingOutcome {
        answer(outbox, m.id, false, msg);
        return incoming::Failed{name, std::move(msg)};
    };
    if (m.size > kMaxIncomingFileBytes) return refuse("file too large");
    // The room left is computed by subtraction, so a huge announced size cannot overflow a sum,
    // and std::min keeps the result from wrapping below zero. With 32 GiB allowed and 20 GiB used,
    // 12 GiB remain and a file of 13 GiB is refused.
    if (state.quota && (state.quota->files >= state.quota->max_files ||
                        m.size > state.quota->max_bytes - std::min(state.quota->bytes, state.quota->max_bytes))) {
        return refuse(std::string(kSessionFileLimitText));
    }
    // An id already in use is refused before anything is created, so the running transfer keeps
    // its entry and the emplace below always inserts.
    if (state.files.size() >= kMaxOpenIncomingFiles || state.files.contains(m.id)) {
        return refuse("too many files at once");
    }
    const auto user = platform::desktop_user();
    if (const auto ec = user->create_directories(state.folder)) return refuse(ec.message());
    auto created = create_unused(*user, state.folder, name);
    if (!created) return refuse(created.error().message());
    state.files.emplace(m.id, IncomingFile{std::move(created->path), std::move(created->file), m.size, 0});
    // Charged after the file exists, so refused announcements cost nothing. The announced size
    // counts, and it stays charged if the transfer fails later.
    if (state.quota) {
        ++state.quota->files;
        state.quota->bytes += m.size;
    }
    return incoming::Started{name, m.size};
}

std::optional<IncomingOutcome> on_data(IncomingFiles& state, const FileData& m, const TextSender& outbox) {
    const auto it = state.files.find(m.id);
    // Data for an unknown id is dropped silently: chunks already under way can still arrive after
    // the transfer was refused or failed.
    if (it == state.files.end()) return std::nullopt;
    const base::B64Decoded decoded = base::b64_decode_padded(m.data);
    if (!decoded.bytes) return fail_incoming_file(state, m.id, base::b64_error_text(*decoded.error), outbox);
    // This reference points into the map, and fail_incoming_file removes the entry, so f must not
    // be used after that call.
    IncomingFile& f = it->second;
    const auto n = static_cast<std::uint64_t>(decoded.bytes->size());
    // Keeps received at or below expected. With 100 bytes announced and 90 received, a chunk of 11
    // fails the transfer before any of it is written.
    if (f.received + n > f.expected) return fail_incoming_file(state, m.id, "more data than announced", outbox);
    f.received += n;
    if (const auto ec = f.file.write_all(*decoded.bytes)) {
        return fail_incoming_file(state, m.id, ec.message(), outbox);
    }
    return std::nullopt;
}

std::optional<IncomingOutcome> on_end(IncomingFiles& state, const FileEnd& m, const TextSender& outbox) {
    // Taking the node out ends the transfer for the map, while the node keeps path and handle
    // alive until this function returns.
    auto node = state.files.extract(m.id);
    if (node.empty()) return std::nullopt;
    IncomingFile& f = node.mapped();
    if (f.received != f.expected) {
        discard(f);
        std::string msg = fmt::format("incomplete: {} of {} bytes", f.received, f.expected);
        answer(outbox, m.id, false, msg);
        return incoming::Failed{disk_name(f.path), std::move(msg)};
    }
    (void)platform::mark_from_internet(f.file);  // file systems without user attributes still get the file
    // The mark above needs the open handle, so closing comes after it, and the positive answer
    // goes out only once the file is closed.
    f.file.close();
    answer(outbox, m.id, true, "");
    return incoming::Received{f.path};
}

// Overload resolution prefers the three exact types over the generic call. A new message about
// incoming files needs its own overload here, or it is ignored without a compile error.
struct IncomingVisitor {
    IncomingFiles& state;
    const TextSender& outbox;
    std::optional<IncomingOutcome> operator()(const FileOpen& m) const { return on_open(state, m, outbox); }
    std::optional<IncomingOutcome> operator()(const FileData& m) const { return on_data(state, m, outbox); }
    std::optional<IncomingOutcome> operator()(const FileEnd& m) const { return on_end(state, m, outbox); }
    // Every other extra is not about incoming files.
    std::optional<IncomingOutcome> operator()(const auto&) const { return std::nullopt; }
};

bool is_system_profile(const std::string& profile) {
    std::string lower = profile;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("systemprofile") != std::string::npos) return true;
    const auto root_home = platform::system_profile_dir();
    if (!root_home || profile.empty()) return false;
    // Compares by text alone, without resolving links: "/root/./" becomes "/root/" and then
    // "/root", while a lone "/" is kept.
    auto normal = [](const std::filesystem::path& p) {
        std::string s = p.lexically_normal().native();
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    };
    return normal(profile) == normal(*root_home);
}

}  // namespace

// --- sending ---

asio::awaitable<void> send_file(TextSender file_queue, std::uint32_t id, std::filesystem::path path,
                                FileSendEvents events) {
    const std::string display = last_path_component(path).value_or(std::string());
    // stream_file takes references, which stay valid because these objects live in this
    // coroutine's frame until the await is done.
    const auto error = co_await stream_file(file_queue, id, path, display, events);
    if (error && events.failed) events.failed(display, *error);
}

// --- receiving ---

IncomingFiles::IncomingFiles(IncomingFiles&& other) noexcept
    : folder(std::move(other.folder)), files(std::move(other.files)), quota(std::move(other.quota)) {
    // A moved-from map has no guaranteed content. Emptying it keeps the other object's destructor
    // from deleting files that now belong here.
    other.files.clear();
}

IncomingFiles& IncomingFiles::operator=(IncomingFiles&& other) noexcept {
    if (this != &other) {
        // The files still open here are deleted before the map is replaced; otherwise their
        // partial contents would stay on disk.
        discard_all();
        folder = std::move(other.folder);
        files = std::move(other.files);
        quota = std::move(other.quota);
        other.files.clear();
    }
    return *this;
}

IncomingFiles::~IncomingFiles() { discard_all(); }

// Deletes the unfinished files without answering the peer, since no outbox is at hand here.
void IncomingFiles::discard_all() {
    for (auto& [id, f] : files) discard(f);
    files.clear();
}

IncomingFiles new_incoming_files(std::filesystem::path folder, std::shared_ptr<IncomingQuota> quota) {
    return IncomingFiles(std::move(folder), std::move(quota));
}

std::string incoming_failure_text(const incoming::Failed& failed) {
    return fmt::format("file {} failed: {}", failed.name, failed.msg);
}

std::optional<IncomingOutcome> open_incoming_file(IncomingFiles& state, const Extra& extra,
                                                  const TextSender& outbox) {
    return std::visit(IncomingVisitor{state, outbox}, extra);
}

std::optional<IncomingOutcome> fail_incoming_file(IncomingFiles& state, std::uint32_t id, std::string msg,
                                                  const TextSender& outbox) {
    // Removing the entry first means a second failure for the same id finds nothing and sends no
    // second answer.
    auto node = state.files.extract(id);
    if (node.empty()) return std::nullopt;
    IncomingFile& f = node.mapped();
    discard(f);
    answer(outbox, id, false, msg);
    return incoming::Failed{disk_name(f.path), std::move(msg)};
}

std::filesystem::path received_files_dir() {
    std::optional<std::string> profile;
    for (const char* name : {"TAVRUNE_USER_PROFILE", "USERPROFILE", "HOME"}) {
        profile = base::env_var(name);
        if (profile) break;
    }
    // A system profile leads straight to the public one; the variables after the first one set are
    // not tried.
    std::filesystem::path chosen =
        !profile || is_system_profile(*profile) ? platform::public_profile_dir() : std::filesystem::path(*profile);
    return core::join_path(core::join_path(chosen, "Downloads"), "Tavrune");
}

}  // namespace core::extras
