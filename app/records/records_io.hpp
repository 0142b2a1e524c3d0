#pragma once
// File reading and line splitting shared by the history and the access log (app_records only).
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace app::records_io {

enum class ReadState { Text, Missing, Unreadable };

struct FileText {
    ReadState state = ReadState::Missing;
    std::string text;  // the whole file when state is Text
};

// History and access-log files past this count as unreadable: years of sessions stay far below
// it, and a huge file in their place must not be read into memory at start.
inline constexpr std::size_t kRecordsFileLimit = 64u << 20;

// Reads the whole file; Unreadable covers read errors, anything but a regular file (a FIFO or a
// device never blocks the read), a file past kRecordsFileLimit and invalid UTF-8.
FileText read_utf8_file(const std::filesystem::path& path);

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
using base::valid_utf8;

// The lines of a text split at line feeds, one carriage return before each removed; a text
// ending in a line feed has no empty line after it.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace app::records_io
