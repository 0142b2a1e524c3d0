#pragma once
// The host's access log: who asked for and got access to this device and what happened during the
// session. A list newest first (at most 500 entries) and audit.jsonl in the configuration folder,
// one JSON line per entry, oldest first. The functions take the list, folder and clock they use
// and need no window; the ones without them use core::config_dir() and the system clock.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace app::host_ui {

enum class AuditKind : std::uint8_t {
    Request,        // "request"
    Allowed,        // "allowed"
    Denied,         // "denied"
    Ended,          // "ended"
    FileReceived,   // "file_received"
    RecordAllowed,  // "record_allowed"
    RecordDenied,   // "record_denied"
};

// The kind's lower-case name as written in the file.
std::string_view audit_kind_name(AuditKind kind);

struct AuditEntry {
    std::int64_t ts = 0;  // Unix seconds when the entry was made (0 before 1970)
    AuditKind kind = AuditKind::Request;
    std::string who;      // the viewer's device ID as the server sent it, or empty
    std::string detail;

    friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

inline constexpr std::size_t kAuditListLimit = 500;
// Entries older than this (ts < now - 730 days) are dropped at load.
inline constexpr std::int64_t kAuditKeepSeconds = 63'072'000;

// audit.jsonl in `config_folder`; without an argument, in core::config_dir().
std::filesystem::path audit_log_path(const std::filesystem::path& config_folder);
std::filesystem::path audit_log_path();

// {"ts":…,"kind":"…","who":"…","detail":"…"}, compact, without the line feed.
base::Result<std::string> audit_entry_to_json(const AuditEntry& entry);

// Exact, case-sensitive match of the seven names.
base::Result<AuditKind> audit_kind_from_name(std::string_view name);

// Reads one line: "ts" (i64), "kind" (one of the names) and "who" (string) required, "detail"
// (string) optional; other keys ignored; a repeated listed key, a wrong type or trailing text fails.
base::Result<AuditEntry> parse_audit_entry(std::string_view line);

// Makes an entry stamped with the clock's Unix seconds, appends its line to audit.jsonl (created
// when missing; the folder is not created here; a failure is ignored), then puts it at the front
// of `list` and trims the list. The list changes whether or not the file could be written.
void append_audit_entry(std::vector<AuditEntry>& list, AuditKind kind, std::string_view who,
                        std::string_view detail, const std::filesystem::path& config_folder,
                        const base::Clock& clock);
void append_audit_entry(std::vector<AuditEntry>& list, AuditKind kind, std::string_view who,
                        std::string_view detail);

// Cuts the list to its first 500 entries.
void trim_audit_log(std::vector<AuditEntry>& list);

// Reads audit.jsonl (missing or not valid UTF-8: empty, file untouched), skips lines that do not
// parse, drops entries older than 730 days and, when it dropped any, rewrites the file atomically
// keeping every other line as it was (lines of a later version or damaged lines included).
// Returns the entries newest first, trimmed to 500; the file keeps all the young ones.
std::vector<AuditEntry> load_audit_log(const std::filesystem::path& config_folder, const base::Clock& clock);
std::vector<AuditEntry> load_audit_log();

}  // namespace app::host_ui
