/*
 * Stores session records as JSON lines, oldest first in the file and newest first in memory.
 * Loading parses the lines, drops expired records, fills in empty ids and sorts; saving rewrites
 * the whole file from the list. A save runs either directly or through HistoryWriter, whose thread
 * takes the latest text handed to it. A shared set of blocked paths links the two directions: a
 * load that could neither read the file nor move it aside makes later default writes fail, so a
 * load should come before the first save.
 */
#include "app/records/history.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app/records/records_io.hpp"
#include "base/atomic_file.hpp"
#include "base/small_file.hpp"
#include "core/helpers.hpp"
#include "core/json/strict_json.hpp"

namespace app {
namespace {

namespace json = core::json;

// History files that this run must not write: their load found unreadable content that could
// not be moved aside, and a rewrite would destroy it.
std::mutex g_blocked_mutex;
// Guarded by g_blocked_mutex. Paths are compared as given, so the load and the write must both
// form theirs with history_path from the same folder.
std::set<std::filesystem::path> g_blocked;

void set_blocked(const std::filesystem::path& file, bool blocked) {
    const std::lock_guard lock(g_blocked_mutex);
    if (blocked) {
        g_blocked.insert(file);
    } else {
        g_blocked.erase(file);
    }
}

bool is_blocked(const std::filesystem::path& file) {
    const std::lock_guard lock(g_blocked_mutex);
    return g_blocked.contains(file);
}

// An absent key gives an empty string, while a present key of the wrong type is an error.
base::Result<std::string> optional_text(const json::ObjectFields& f, std::string_view key) {
    const json::Value* v = f.get(key);
    if (!v) return std::string();
    return json::read_text(*v);
}

// Sorts by start, newest first, equal starts in file order. The file is normally oldest first:
// then reversing the list and each run of equal starts does it in place.
void newest_first(std::vector<Record>& list) {
    const auto by_start = [](const Record& a, const Record& b) { return a.start < b.start; };
    if (std::is_sorted(list.begin(), list.end(), by_start)) {
        std::reverse(list.begin(), list.end());
        // Reversing the whole list also turns equal starts round, so each run is turned back:
        // starts 1, 2a, 2b, 3 become 3, 2b, 2a, 1 and then 3, 2a, 2b, 1.
        for (auto run = list.begin(); run != list.end();) {
            auto end = std::find_if(run, list.end(), [&](const Record& r) { return r.start != run->start; });
            std::reverse(run, end);
            run = end;
        }
        return;
    }
    // Reached when the starts are not ascending; the sort must be stable to keep equal starts in
    // file order.
    std::stable_sort(list.begin(), list.end(), [](const Record& a, const Record& b) { return a.start > b.start; });
}

}  // namespace

std::filesystem::path history_path(const std::filesystem::path& config_folder) {
    return config_folder / "history.jsonl";
}

std::filesystem::path history_path() { return history_path(core::config_dir()); }

namespace {

// Keys and their order must stay the same as in history_file_text, which spells out the same
// object by hand.
void write_record(json::Writer& w, const Record& r) {
    w.begin_object();
    w.field("id", r.id);
    w.field_bool("synced", r.synced);
    w.field_i64("start", r.start);
    w.field_u64("secs", r.secs);
    w.field("device", r.device);
    w.field("alias", r.alias);
    w.field("customer", r.customer);
    w.field("note", r.note);
    w.end_object();
}

}  // namespace

std::string history_record_to_json(const Record& r) {
    json::Writer w;
    write_record(w, r);
    return std::move(w).str();
}

// "start", "secs" and "device" are required and the other keys may be absent. The first bad field
// fails the whole line.
base::Result<Record> parse_history_record(std::string_view line) {
    auto value = json::parse(line, 128);
    if (!value) return std::unexpected(std::move(value.error()));
    auto fields = json::ObjectFields::pick(
        *value, {"id", "synced", "start", "secs", "device", "alias", "customer", "note"});
    if (!fields) return std::unexpected(std::move(fields.error()));
    const json::ObjectFields& f = *fields;

    Record r;
    auto id = optional_text(f, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    r.id = std::move(*id);
    if (const json::Value* v = f.get("synced")) {
        auto b = json::read_bool(*v);
        if (!b) return std::unexpected(std::move(b.error()));
        r.synced = *b;
    }
    auto start_value = f.required("start");
    if (!start_value) return std::unexpected(std::move(start_value.error()));
    auto start = json::read_signed(**start_value, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max(), "i64");
    if (!start) return std::unexpected(std::move(start.error()));
    r.start = *start;
    auto secs = f.u64("secs");
    if (!secs) return std::unexpected(std::move(secs.error()));
    r.secs = *secs;
    auto device = f.text("device");
    if (!device) return std::unexpected(std::move(device.error()));
    r.device = std::move(*device);
    // The first pair fixes the element type for the plain braces after it. Each pointer leads into
    // `r`, so the loop fills the record directly.
    for (auto [key, out] : {std::pair{"alias", &r.alias}, {"customer", &r.customer}, {"note", &r.note}}) {
        auto t = optional_text(f, key);
        if (!t) return std::unexpected(std::move(t.error()));
        *out = std::move(*t);
    }
    return r;
}

std::string history_file_text(std::span<const Record> records) {
    // The same bytes as history_record_to_json line by line, built straight into one buffer of the
    // right size: growing a text of megabytes step by step cost several times more here.
    std::size_t size = 0;
    for (const Record& r : records) {
        // The fixed text with its quotes takes at most 89 bytes, which leaves 23 of the 112 for
        // the two numbers. Escaped characters can exceed the estimate; the string then simply
        // grows.
        size += 112 + r.id.size() + r.device.size() + r.alias.size() + r.customer.size() + r.note.size();
    }
    std::string out;
    out.reserve(size);
    // Walks backwards because callers pass the newest record first and the file starts with the
    // oldest.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const Record& r = *it;
        out += R"({"id":)";
        json::write_string(out, r.id);
        out += r.synced ? R"(,"synced":true,"start":)" : R"(,"synced":false,"start":)";
        fmt::format_to(std::back_inserter(out), R"({},"secs":{},"device":)", r.start, r.secs);
        json::write_string(out, r.device);
        out += R"(,"alias":)";
        json::write_string(out, r.alias);
        out += R"(,"customer":)";
        json::write_string(out, r.customer);
        out += R"(,"note":)";
        json::write_string(out, r.note);
        out += "}\n";
    }
    return out;
}

namespace {

// Both write_history and the writer's default function pass through here, so the blocked check
// holds for either.
base::Status write_history_text(const std::filesystem::path& config_folder, std::string_view text) {
    const auto path = history_path(config_folder);
    if (is_blocked(path)) return base::fail("{} holds unreadable content and is left as it is", path.string());
    return base::write_file_atomic(path, text, 0600);
}

}  // namespace

base::Status write_history(std::span<const Record> records, const std::filesystem::path& config_folder) {
    return write_history_text(config_folder, history_file_text(records));
}

base::Status write_history(std::span<const Record> records) { return write_history(records, core::config_dir()); }

// The lambda copies the member folder_, since the parameter has been moved from by then. A
// supplied file_write replaces the default entirely, including its blocked check. The thread must
// start last, because run() uses the other members at once.
HistoryWriter::HistoryWriter(std::filesystem::path config_folder, FileWrite file_write)
    : folder_(std::move(config_folder)),
      file_write_(file_write ? std::move(file_write)
                             : FileWrite([folder = folder_](std::string_view text) { return write_history_text(folder, text); })),
      thread_([this] { run(); }) {}

HistoryWriter::HistoryWriter() : HistoryWriter(core::config_dir()) {}

// stop_ is set under the mutex so that the thread cannot miss it between testing its condition and
// going to sleep. A text still pending is written before join() returns.
HistoryWriter::~HistoryWriter() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// The text is built on the calling thread, so `records` need not outlive the call. It replaces a
// text still waiting: of two calls made during one slow file write, only the second reaches the
// file.
void HistoryWriter::write(std::span<const Record> records) {
    std::string text = history_file_text(records);
    {
        const std::lock_guard lock(mutex_);
        pending_ = std::move(text);
    }
    wake_.notify_all();
}

// Returns false when the limit passes first; the work then carries on in the background.
bool HistoryWriter::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return !pending_ && !busy_; });
}

// Reports the last finished write, so call flush first to learn the outcome of a recent one.
base::Status HistoryWriter::last_status() const {
    const std::lock_guard lock(mutex_);
    return last_;
}

void HistoryWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return pending_ || stop_; });
        if (!pending_) return;  // stopping with nothing left to write
        // Moving the string out leaves the optional engaged, so without the reset the loop would
        // see a text still pending.
        std::string text = std::move(*pending_);
        pending_.reset();
        // While the file is written the text is no longer in pending_, and busy_ keeps flush from
        // reporting completion too early.
        busy_ = true;
        // Released during the file write so that write() and last_status() do not wait for the
        // disk.
        lock.unlock();
        base::Status status = file_write_(text);
        lock.lock();
        busy_ = false;
        last_ = std::move(status);
        // A newer text may have arrived meanwhile; waiters are then woken after that one is
        // written.
        if (!pending_) idle_.notify_all();
    }
}

std::vector<Record> load_history(const std::filesystem::path& config_folder, const base::Clock& clock) {
    const auto path = history_path(config_folder);
    const std::int64_t now = clock.unix_seconds();
    // Each load decides afresh, so a block from an earlier load does not outlast a file that has
    // become readable.
    set_blocked(path, false);

    auto file = records_io::read_utf8_file(path);
    if (file.state == records_io::ReadState::Missing) return {};
    if (file.state == records_io::ReadState::Unreadable) {
        // The list starts empty, and the next rewrite would replace the file whole: keep its bytes.
        if (!base::move_aside_unreadable(path, now)) set_blocked(path, true);
        return {};
    }

    const auto lines = records_io::split_lines(file.text);
    std::vector<Record> kept;
    kept.reserve(lines.size());
    for (std::string_view line : lines) {
        if (auto r = parse_history_record(line)) kept.push_back(std::move(*r));
    }
    const std::int64_t oldest = now - kHistoryKeepSeconds;  // now >= 0: no overflow
    // Runs while `kept` is still in file order, which the reversed copy below depends on. The
    // rewrite happens only if a record expired, and its failure does not affect the returned list.
    if (std::erase_if(kept, [oldest](const Record& r) { return r.start < oldest; }) > 0) {
        // write_history writes from the last element to the first; the file keeps its order.
        std::vector<Record> reversed(kept.rbegin(), kept.rend());
        (void)write_history(reversed, config_folder);
    }
    for (auto& r : kept) {
        // Built from stored fields, so the same record gets the same id at each load: start
        // 1700000000 and device "42" give "L1700000000-42". This follows the rewrite above, which
        // therefore stores the id still empty.
        if (r.id.empty()) r.id = fmt::format("L{}-{}", r.start, r.device);
    }
    newest_first(kept);
    return kept;
}

std::vector<Record> load_history() { return load_history(core::config_dir(), base::system_clock()); }

}  // namespace app
