/*
 * Reads a small regular file under a size cap, and renames an unreadable one out of the way. The
 * read judges the path before opening, judges the open descriptor again, and then counts the bytes
 * as they arrive, since the file can change between any two of these steps. System call failures
 * become error text through one shared helper.
 */
#include "base/small_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace base {
namespace {

std::unexpected<Error> os_fail(std::string_view what, const std::filesystem::path& path, int err) {
    return fail("{} {}: {}", what, path.string(), std::strerror(err));
}

Status check_kind(const struct stat& st, const std::filesystem::path& path, std::size_t max_bytes) {
    if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file", path.string());
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        return fail("{} is larger than {} bytes", path.string(), max_bytes);
    }
    return ok();
}

// At most max_bytes + 1 bytes, so a file that grew past the cap since its size was read shows.
Result<std::string> read_capped(int fd, const std::filesystem::path& path, std::size_t max_bytes,
                                std::size_t expected) {
    std::string out;
    out.reserve(expected);
    char buf[65536];
    for (;;) {
        // Asks for one byte past the cap at most: with a cap of 10 and 8 bytes held it wants 3,
        // and an 11th byte proves the file too large.
        const std::size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            // A signal interrupted the call before any data came, so the read is simply repeated.
            if (errno == EINTR) continue;
            return os_fail("read", path, errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) return fail("{} is larger than {} bytes", path.string(), max_bytes);
    }
}

}  // namespace

Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // Looked at before opening: opening a device can have effects of its own.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only a missing name counts as "no file"; a denied folder, for example, is a failure. A
        // symbolic link to nothing also lands here, because stat follows links.
        if (errno == ENOENT) return std::optional<std::string>();
        return os_fail("stat", path, errno);
    }
    if (auto k = check_kind(st, path, max_bytes); !k) return std::unexpected(std::move(k.error()));
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait; O_NOCTTY keeps a terminal
    // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs
    // started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return os_fail("open", path, errno);
    }
    // Whatever was swapped in between the look and the open is judged again.
    Result<std::string> text = [&]() -> Result<std::string> {
        struct stat opened {};
        // Asks the descriptor, not the path, so the file judged is the file read. Returns inside
        // the lambda still reach the close below it.
        if (::fstat(fd, &opened) != 0) return os_fail("stat", path, errno);
        if (auto k = check_kind(opened, path, max_bytes); !k) return std::unexpected(std::move(k.error()));
        return read_capped(fd, path, max_bytes, static_cast<std::size_t>(opened.st_size));
    }();
    ::close(fd);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

Result<std::filesystem::path> move_aside_unreadable(const std::filesystem::path& path, std::int64_t secs) {
    auto aside = path;
    aside += fmt::format(".unreadable-{}", secs);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
        // These two codes can mean that the no-replace rename is not supported; others, such as
        // EEXIST for a taken name, end the move.
        if (errno != EINVAL && errno != ENOSYS) return os_fail("move aside", path, errno);
        // A file system without the no-replace rename: a hard link fails on an existing name too.
        if (::link(path.c_str(), aside.c_str()) != 0) return os_fail("move aside", path, errno);
        if (::unlink(path.c_str()) != 0) {
            // Saved first, because removing the new link again may overwrite errno.
            const int err = errno;
            ::unlink(aside.c_str());
            return os_fail("move aside", path, err);
        }
    }
    // lstat does not follow links, so a moved symbolic link is skipped and chmod never reaches its
    // target. The mask only takes rights away: 0644 becomes 0600 and 0755 becomes 0700.
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        ::chmod(aside.c_str(), st.st_mode & 0700);
    }
    return aside;
}

}  // namespace base
