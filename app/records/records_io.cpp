/*
 * Turns a records file into checked text and cuts text into lines; the views from split_lines
 * point into the caller's text, which must outlive them.
 */
#include "app/records/records_io.hpp"

#include "base/small_file.hpp"

namespace app::records_io {

FileText read_utf8_file(const std::filesystem::path& path) {
    auto file = base::read_small_file(path, kRecordsFileLimit);
    if (!file) return {ReadState::Unreadable, {}};
    // A successful read with nothing in it means there is no file, which is kept apart from a
    // failed read.
    if (!*file) return {ReadState::Missing, {}};
    if (!valid_utf8(**file)) return {ReadState::Unreadable, {}};
    return {ReadState::Text, std::move(**file)};
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(pos, end - pos);
        // Only a carriage return right before a line feed goes: "a\r\nb\r" gives "a" and "b\r".
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return lines;
}

}  // namespace app::records_io
