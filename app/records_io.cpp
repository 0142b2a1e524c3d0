/*
 * Reads a file through POSIX calls into one string and cuts text into views of it, so the string
 * given to split_lines must outlive the lines and stay unchanged while they are used.
 */
#include "app/records_io.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app::records_io {

FileText read_utf8_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {errno == ENOENT ? ReadState::Missing : ReadState::Unreadable, {}};
    }
    FileText out{ReadState::Text, {}};
    struct stat st{};
    // The size only saves reallocations. The loop reads to end of file, so a file that reports 0
    // or grows meanwhile is still taken in full.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            out = {ReadState::Unreadable, {}};
            break;
        }
        if (n == 0) break;
        out.text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (out.state == ReadState::Text && !valid_utf8(out.text)) out = {ReadState::Unreadable, {}};
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(pos, end - pos);
        // Only a line that ended in a feed loses its return: "a\r\nb\r" gives "a" and "b\r".
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return lines;
}

}  // namespace app::records_io
