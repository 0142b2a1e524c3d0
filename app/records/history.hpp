#pragma once
// The connection history: one Record per viewer session that reached the connected state, kept
// newest first in memory and as JSON lines (oldest first) in history.jsonl; and the CSV export of
// a report. The functions take the folder and clock they use and need no window; the ones without
// those arguments use core::config_dir() (or the downloads folder) and the system clock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "app/records/time_text.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"

namespace app {

struct Record {
    std::string id;        // "{start}-{nanos}", or "L{start}-{device}" for a line read without one
    bool synced = false;   // uploaded to the team's session report
    std::int64_t start = 0;  // Unix seconds when the session first reached the connected state
    std::uint64_t secs = 0;  // whole seconds from then to its end
    std::string device;    // the remote device ID as used to connect
    std::string alias;     // address-book name at the session's end, or empty
    std::string customer;  // address-book group at the session's end, or empty
    std::string note;      // the technician's note

    friend bool operator==(const Record&, const Record&) = default;
};

// Records older than this (start < now - 730 days) are dropped at load.
inline constexpr std::int64_t kHistoryKeepSeconds = 63'072'000;

// history.jsonl in `config_folder`; without an argument, in core::config_dir().
std::filesystem::path history_path(const std::filesystem::path& config_folder);
std::filesystem::path history_path();

// One compact JSON line (no line feed), keys "id", "synced", "start", "secs", "device", "alias",
// "customer", "note" in that order.
std::string history_record_to_json(const Record& record);

// Reads one line: "start" (i64), "secs" (u64) and "device" (string) required; "id", "alias",
// "customer", "note" (strings) and "synced" (bool) optional; other keys ignored; a repeated listed
// key, a wrong type (null included) or trailing text fails. The error text is never shown.
base::Result<Record> parse_history_record(std::string_view line);

// The whole content of history.jsonl for a newest-first list: its JSON lines from the last
// element to the first, each followed by "\n".
std::string history_file_text(std::span<const Record> records);

// Rewrites history.jsonl whole and atomically: the records from the last element to the first,
// each as its JSON line and "\n" (so a newest-first list gives an oldest-first file). A failure
// leaves the old file byte for byte; callers may ignore it. Writes nothing (and fails) when this
// run's load had to leave an unreadable file in place (see load_history).
base::Status write_history(std::span<const Record> records, const std::filesystem::path& config_folder);
base::Status write_history(std::span<const Record> records);

// The GUI thread's rewrites of history.jsonl: the text is built by the caller's thread and the
// atomic file write (with its sync, tens of milliseconds on a slow disk) runs on this object's own
// thread. A text still waiting when a newer one comes is replaced by it, as each holds the whole
// file. The destructor finishes the write in hand and the one waiting, then stops the thread.
class HistoryWriter {
public:
    // How one whole text reaches the file (tests hand in a slow one); write_history's file write
    // when not given.
    using FileWrite = std::function<base::Status(std::string_view text)>;

    explicit HistoryWriter(std::filesystem::path config_folder, FileWrite file_write = {});
    HistoryWriter();  // core::config_dir()
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;
    ~HistoryWriter();

    // write_history in the background; the records are not kept after the call.
    void write(std::span<const Record> records);
    // Waits up to `limit` until every text handed over is written or has failed; true when done.
    bool flush(std::chrono::milliseconds limit);
    // The outcome of the last finished write; success before the first one.
    base::Status last_status() const;

private:
    void run();

    std::filesystem::path folder_;
    FileWrite file_write_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::optional<std::string> pending_;
    bool busy_ = false;
    bool stop_ = false;
    base::Status last_ = {};
    std::thread thread_;
};

// Reads history.jsonl: invalid lines skipped, records older than 730 days dropped (the file then
// rewritten without them, in file order), empty ids filled with "L{start}-{device}", sorted newest
// first (equal starts keep file order). A missing file gives an empty list. A file that cannot be
// read or is not valid UTF-8 also gives an empty list; it is first renamed to
// "history.jsonl.unreadable-{unix seconds}" so no later rewrite destroys it, and when that rename
// fails no history file is written for the rest of this run.
std::vector<Record> load_history(const std::filesystem::path& config_folder, const base::Clock& clock);
std::vector<Record> load_history();

// One CSV cell: carriage returns and line feeds become blanks; a text starting with "=", "+", "-",
// "@" or a tab gets a leading "'" (a spreadsheet would run it as a formula); a text holding ";" or
// a double quote has its quotes doubled and is wrapped in double quotes.
std::string csv_escape(std::string_view text);

// The whole report: byte-order mark, "Tarih;Müşteri;Cihaz;Cihaz kimliği;Süre (dk);Not\n", then one
// line per record in the order given, minutes rounded up.
std::string report_csv_content(std::span<const Record> records);

// "tavrune-{kind}-{yyyy}-{mm}-{dd}.csv" for the date of `unix_seconds` at UTC+3.
std::string report_file_name(std::string_view kind, std::int64_t unix_seconds);

// Writes the report into `folder` (created with its parents), replacing a file of the same name.
// Returns the text for App::export_message: "Kaydedildi: {full path}" or "Dosya yazılamadı.".
// Without folder and clock: core::extras::received_files_dir() and the system clock.
std::string export_report_csv(std::span<const Record> records, std::string_view kind,
                              const std::filesystem::path& folder, const base::Clock& clock);
std::string export_report_csv(std::span<const Record> records, std::string_view kind);

}  // namespace app
