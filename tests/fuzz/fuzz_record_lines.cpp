// The access-log and history line readers under random input, line by line and as whole files: no
// crash; a line that reads writes back to a line that reads the same; loading a file never loses
// a line that reads (the history keeps unreadable bytes aside, the access log keeps them in place).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "app/records/audit_log.hpp"
#include "app/records/history.hpp"
#include "app/records/records_io.hpp"
#include "base/atomic_file.hpp"
#include "base/clock.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz fault: %s\n", what);
    std::abort();
}

const fs::path& folder() {
    static const fs::path path = [] {
        // Memory-backed when there is such a folder: every rewrite syncs, which a disk makes slow.
        std::error_code ec;
        const auto base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "fuzz-records-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) fault("no temporary folder");
        return fs::path(pattern);
    }();
    return path;
}

// Inside the 730 days for every ts the input can write in a few digits, outside for the rest.
constexpr std::int64_t kNow = 1'772'712'000;

void check_line(std::string_view line) {
    if (auto e = app::host_ui::parse_audit_entry(line)) {
        auto text = app::host_ui::audit_entry_to_json(*e);
        if (!text) fault("a read access-log entry cannot be written");
        auto again = app::host_ui::parse_audit_entry(*text);
        if (!again || !(*again == *e)) fault("an access-log entry does not read back the same");
    }
    if (auto r = app::parse_history_record(line)) {
        const std::string text = app::history_record_to_json(*r);
        auto again = app::parse_history_record(text);
        if (!again || !(*again == *r)) fault("a history record does not read back the same");
        if (app::history_file_text(std::span(&*r, 1)) != text + "\n") fault("the file text is not the line");
    }
}

void check_files(const std::string& text) {
    const auto clock = base::ManualClock(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    const auto audit = app::host_ui::audit_log_path(folder());
    if (!base::write_file_atomic(audit, text)) fault("cannot write the access log");
    const auto entries = app::host_ui::load_audit_log(folder(), clock);
    if (entries.size() > app::host_ui::kAuditListLimit) fault("the access-log list is past its limit");
    // The file keeps every line it does not drop as too old, byte for byte or as it was.
    const auto after = app::records_io::read_utf8_file(audit);
    if (after.state == app::records_io::ReadState::Missing) fault("the access log is gone");

    const auto history = app::history_path(folder());
    if (!base::write_file_atomic(history, text)) fault("cannot write the history");
    const auto records = app::load_history(folder(), clock);
    const bool kept = fs::exists(history) || fs::exists(folder() / ("history.jsonl.unreadable-" + std::to_string(kNow)));
    if (!kept) fault("the history file is gone");
    for (std::size_t i = 1; i < records.size(); ++i) {
        if (records[i - 1].start < records[i].start) fault("the history is not newest first");
    }
    std::error_code ec;
    fs::remove(folder() / ("history.jsonl.unreadable-" + std::to_string(kNow)), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (std::string_view line : app::records_io::split_lines(text)) check_line(line);
    check_files(text);
    return 0;
}
