/*
 * Turns session records into a semicolon-separated report and writes it to a folder under a dated
 * name. The whole text is built in memory first, with the free-text cells passed through
 * csv_escape, and one call then writes it with the desktop user's rights. Success and failure both
 * come back as a sentence to show, so no separate error reaches the caller.
 */
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "app/records/history.hpp"
#include "core/extras/files.hpp"
#include "platform/desktop_user.hpp"

namespace app {

std::string csv_escape(std::string_view text) {
    std::string cell;
    cell.reserve(text.size() + 3);
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t')) {
        cell += '\'';
    }
    // Line breaks go before the quoting test, so a record stays on one line. The apostrophe is
    // already in the cell and ends up inside the quotes: =1;2 becomes "'=1;2".
    for (char c : text) cell += (c == '\r' || c == '\n') ? ' ' : c;
    if (cell.find_first_of(";\"") == std::string::npos) return cell;
    std::string quoted;
    quoted.reserve(cell.size() + 4);
    quoted += '"';
    for (char c : cell) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string report_csv_content(std::span<const Record> records) {
    std::string out = "\xEF\xBB\xBF" "Tarih;Müşteri;Cihaz;Cihaz kimliği;Süre (dk);Not\n";
    for (const Record& r : records) {
        // Rounding by the remainder avoids adding 59 first, which could wrap for huge values: 60
        // seconds give 1, 61 give 2 and 0 gives 0.
        const std::uint64_t minutes = r.secs / 60 + (r.secs % 60 != 0 ? 1 : 0);
        fmt::format_to(std::back_inserter(out), "{};{};{};{};{};{}\n", format_local_time(r.start),
                       csv_escape(r.customer), csv_escape(r.alias), csv_escape(r.device), minutes,
                       csv_escape(r.note));
    }
    return out;
}

std::string report_file_name(std::string_view kind, std::int64_t unix_seconds) {
    const LocalTime today = civil_from_days(unix_seconds);
    return fmt::format("tavrune-{}-{}-{:02}-{:02}.csv", kind, today.year, today.month, today.day);
}

std::string export_report_csv(std::span<const Record> records, std::string_view kind,
                              const std::filesystem::path& folder, const base::Clock& clock) {
    static constexpr std::string_view kFailed = "Dosya yazılamadı.";
    const auto path = folder / report_file_name(kind, clock.unix_seconds());
    // The downloads folder is the desktop user's: the report is theirs, made with their rights.
    const auto user = platform::desktop_user();
    // A true result is an error here, while for the write below it means success.
    if (user->create_directories(folder)) return std::string(kFailed);
    if (!user->write_file_whole(path, report_csv_content(records))) return std::string(kFailed);
    return fmt::format("{} {}", "Kaydedildi:", path.string());
}

std::string export_report_csv(std::span<const Record> records, std::string_view kind) {
    return export_report_csv(records, kind, core::extras::received_files_dir(), base::system_clock());
}

}  // namespace app
