/*
 * Keeps access events in two forms: a newest-first list in memory and a file of JSON lines that
 * grows at its end. An append serialises the entry, adds its line to the file and then puts the
 * entry at the front of the list. A load reads the file back, drops entries past the keep time and
 * reverses the rest into list order. Writing and parsing share one name table, so a written kind
 * reads back as the same value.
 */
#include "app/records/audit_log.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "app/records/records_io.hpp"
#include "base/append_file.hpp"
#include "base/atomic_file.hpp"
#include "core/helpers.hpp"
#include "core/json/strict_json.hpp"

namespace app::host_ui {
namespace {

namespace json = core::json;

// Indexed by the numeric value of AuditKind, so the order must match the enumerators: "denied" at
// index 2 is AuditKind::Denied. A new kind needs its name at the same position here.
constexpr std::array<std::string_view, 7> kKindNames = {
    "request", "allowed", "denied", "ended", "file_received", "record_allowed", "record_denied",
};

}  // namespace

// The fallback covers a value outside the enum. It does not reach the file, since
// audit_entry_to_json refuses such a value first.
std::string_view audit_kind_name(AuditKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    return i < kKindNames.size() ? kKindNames[i] : std::string_view("request");
}

std::filesystem::path audit_log_path(const std::filesystem::path& config_folder) {
    return config_folder / "audit.jsonl";
}

std::filesystem::path audit_log_path() { return audit_log_path(core::config_dir()); }

base::Result<std::string> audit_entry_to_json(const AuditEntry& e) {
    if (static_cast<std::size_t>(e.kind) >= kKindNames.size()) {
        return base::fail("unknown access-log kind {}", static_cast<unsigned>(e.kind));
    }
    json::Writer w;
    w.begin_object();
    w.field_i64("ts", e.ts);
    w.field("kind", audit_kind_name(e.kind));
    w.field("who", e.who);
    w.field("detail", e.detail);
    w.end_object();
    return std::move(w).str();
}

base::Result<AuditKind> audit_kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == name) return static_cast<AuditKind>(i);
    }
    return std::unexpected(json::unknown_variant(name, kKindNames));
}

// Fields are checked one after another and the first failure is returned, so a caller gets either
// a complete entry or an error.
base::Result<AuditEntry> parse_audit_entry(std::string_view line) {
    auto value = json::parse(line, 128);
    if (!value) return std::unexpected(std::move(value.error()));
    auto fields = json::ObjectFields::pick(*value, {"ts", "kind", "who", "detail"});
    if (!fields) return std::unexpected(std::move(fields.error()));
    const json::ObjectFields& f = *fields;

    AuditEntry e;
    auto ts_value = f.required("ts");
    if (!ts_value) return std::unexpected(std::move(ts_value.error()));
    auto ts = json::read_signed(**ts_value, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max(), "i64");
    if (!ts) return std::unexpected(std::move(ts.error()));
    e.ts = *ts;
    auto kind_text = f.text("kind");
    if (!kind_text) return std::unexpected(std::move(kind_text.error()));
    auto kind = audit_kind_from_name(*kind_text);
    if (!kind) return std::unexpected(std::move(kind.error()));
    e.kind = *kind;
    auto who = f.text("who");
    if (!who) return std::unexpected(std::move(who.error()));
    e.who = std::move(*who);
    if (const json::Value* v = f.get("detail")) {
        auto detail = json::read_text(*v);
        if (!detail) return std::unexpected(std::move(detail.error()));
        e.detail = std::move(*detail);
    }
    return e;
}

// Cutting the tail removes the oldest entries only if the list is already newest first, so callers
// must order it before this call.
void trim_audit_log(std::vector<AuditEntry>& list) {
    if (list.size() > kAuditListLimit) list.resize(kAuditListLimit);
}

void append_audit_entry(std::vector<AuditEntry>& list, AuditKind kind, std::string_view who,
                        std::string_view detail, const std::filesystem::path& config_folder,
                        const base::Clock& clock) {
    AuditEntry entry{clock.unix_seconds(), kind, std::string(who), std::string(detail)};
    // The line is made before `entry` is moved into the list. A kind that cannot be serialised
    // skips the file, yet the entry still enters the list.
    if (auto line = audit_entry_to_json(entry)) {
        *line += '\n';
        // Owner only: who reached this device and when is nobody else's to read.
        (void)base::append_in_one_write(audit_log_path(config_folder), *line, 0600);
    }
    list.insert(list.begin(), std::move(entry));
    trim_audit_log(list);
}

void append_audit_entry(std::vector<AuditEntry>& list, AuditKind kind, std::string_view who,
                        std::string_view detail) {
    append_audit_entry(list, kind, who, detail, core::config_dir(), base::system_clock());
}

std::vector<AuditEntry> load_audit_log(const std::filesystem::path& config_folder, const base::Clock& clock) {
    const auto path = audit_log_path(config_folder);
    const auto file = records_io::read_utf8_file(path);
    if (file.state != records_io::ReadState::Text) return {};

    // With a clock at 1,700,000,000 the cutoff is 1,636,928,000; an entry stamped exactly that
    // second stays.
    const std::int64_t oldest = clock.unix_seconds() - kAuditKeepSeconds;  // unix_seconds() >= 0
    std::vector<AuditEntry> entries;
    std::string kept_text;
    kept_text.reserve(file.text.size());
    bool dropped = false;
    for (std::string_view line : records_io::split_lines(file.text)) {
        auto entry = parse_audit_entry(line);
        if (entry && entry->ts < oldest) {
            dropped = true;
            continue;
        }
        if (entry) entries.push_back(std::move(*entry));
        // Lines this version cannot read stay as they were: a later version may, and damage
        // next to good lines is not ours to remove.
        if (!line.empty()) {
            // `line` points into file.text, so the pointer difference is its offset there. This
            // finds a carriage return that the split left out: for "a\r\n" the line ends at offset
            // 1, where '\r' stands, and the copy becomes "a\r\n" again. Empty lines are not
            // copied, and a last line without a line feed gains one.
            const std::size_t at = static_cast<std::size_t>(line.data() - file.text.data());
            const std::size_t end = at + line.size();
            const bool had_cr = end < file.text.size() && file.text[end] == '\r';
            kept_text.append(line);
            if (had_cr) kept_text += '\r';
            kept_text += '\n';
        }
    }
    // Without an expired entry the file is not touched. A failed rewrite is ignored, as the
    // returned list is already free of the expired entries.
    if (dropped) (void)base::write_file_atomic(path, kept_text, 0600);

    // Reversal relies on file position, not on timestamps, and must come before the trim, which
    // would otherwise cut the newest entries.
    std::reverse(entries.begin(), entries.end());
    trim_audit_log(entries);
    return entries;
}

std::vector<AuditEntry> load_audit_log() { return load_audit_log(core::config_dir(), base::system_clock()); }

}  // namespace app::host_ui
