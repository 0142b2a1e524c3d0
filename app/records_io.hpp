#pragma once
// File reading and line splitting shared by the history and the access log (app_records only).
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

// Reads the whole file; Unreadable covers read errors, folders and invalid UTF-8.
FileText read_utf8_file(const std::filesystem::path& path);

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
using base::valid_utf8;

// The lines of a text split at line feeds, one carriage return before each removed; a text
// ending in a line feed has no empty line after it.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace app::records_io
