#include "base/append_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace base {

Status append_in_one_write(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return fail("open {}: {}", path.string(), std::strerror(errno));
    // A file left wider by an older version is narrowed too.
    ::fchmod(fd, mode);
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int err = errno;
    ::close(fd);
    if (n < 0) return fail("write {}: {}", path.string(), std::strerror(err));
    if (static_cast<std::size_t>(n) != text.size()) return fail("write {}: short write", path.string());
    return ok();
}

}  // namespace base
