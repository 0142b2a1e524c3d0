/*
 * Replaces a file's content in one step, and reads whole files into memory. A write first clears
 * leftovers of dead writers, then fills a new temporary beside the target, syncs and closes it,
 * and renames it over the target, so a reader opening the path gets the old content or the new,
 * not a mixture. A failure up to the rename leaves the target untouched. Writers share no state
 * but the temporary's name, whose pid tells a later writer whether its owner still runs.
 */
#include "base/atomic_file.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <signal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace base {
namespace {

std::string os_error(std::string_view what, const std::filesystem::path& p, int err) {
    return fmt::format("{} {}: {}", what, p.string(), std::strerror(err));
}

Status write_all(int fd, std::string_view content, const std::filesystem::path& p) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same range is
            // tried again.
            if (errno == EINTR) continue;
            return fail(os_error("write", p, errno));
        }
        // A write may take only part: with 10 bytes left and 4 taken, the next call starts 4
        // further on with 6 left.
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return ok();
}

// ".{target name}.tmp.{pid}.{8 hex digits}": the name says whose temporary it is and which
// process wrote it.
std::filesystem::path temp_name_for(const std::filesystem::path& path) {
    std::random_device rd;
    const auto tag = fmt::format(".{}.tmp.{}.{:08x}", path.filename().string(), ::getpid(), rd());
    // In the target's own directory, because a rename is atomic only within one file system.
    return path.parent_path() / tag;
}

// The writer's pid when `name` is a temporary of `target` (exactly the shape above).
std::optional<pid_t> temp_owner(std::string_view name, std::string_view target) {
    const std::string prefix = fmt::format(".{}.tmp.", target);
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto dot = name.find('.');
    // For target "a.txt", ".a.txt.tmp.123.0badf00d" leaves "123.0badf00d" after the prefix: the
    // dot is at 3, and 12 - 3 - 1 gives the 8 digits required.
    if (dot == 0 || dot == std::string_view::npos || name.size() - dot - 1 != 8) return std::nullopt;
    pid_t pid = 0;
    const auto digits = name.substr(0, dot);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole field must be a number that fits pid_t. Zero and negatives are refused because
    // kill() takes them as process groups, not as one process.
    if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    for (const char c : name.substr(dot + 1)) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return pid;
}

// Removes temporaries of `path` left by writers that no longer run (killed mid-write): they may
// hold a secret. A live writer's temporary (another thread or process writing now) is left alone.
void remove_stale_temps(const std::filesystem::path& path) {
    const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const std::string target = path.filename().string();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // A directory that cannot be listed only skips the clean-up; the write goes on and reports its
    // own error.
    if (ec) return;
    for (const auto& entry : it) {
        const auto pid = temp_owner(entry.path().filename().string(), target);
        if (!pid) continue;
        // Signal 0 only probes. Any error but ESRCH, such as EPERM for another user's process,
        // means the writer may still run, so its file stays.
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        ::unlink(entry.path().c_str());
    }
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         std::optional<mode_t> mode) {
    remove_stale_temps(path);
    const auto tmp = temp_name_for(path);
    // O_EXCL refuses a name that already exists, so two writers cannot share one temporary.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          mode.value_or(0644));
    if (fd < 0) return fail(os_error("create", tmp, errno));

    // Takes the finished error, so its text was made from errno before close and unlink could
    // change it.
    auto cleanup = [&](Error e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected<Error>(std::move(e));
    };
    // The umask may have narrowed the requested mode; a secret's mode must be exact.
    if (mode && ::fchmod(fd, *mode) != 0) return cleanup(Error(os_error("chmod", tmp, errno)));
    if (auto w = write_all(fd, content, tmp); !w) return cleanup(w.error());
    // The data must be on disk before the rename; otherwise a crash could leave the target's name
    // on incomplete content.
    if (::fsync(fd) != 0) return cleanup(Error(os_error("sync", tmp, errno)));
    // Not through cleanup, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return fail(os_error("close", tmp, errno));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved first, since unlink may overwrite errno.
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error("rename to", path, err));
    }
    // Make the rename itself durable.
    const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    // From here the new content is in place, so a directory that cannot be opened does not turn
    // the result into a failure.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return ok();
}

Result<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error("open", path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(os_error("read", path, err));
        }
        // Zero bytes mean the end of the file; an empty file therefore gives an empty string, not
        // an error.
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace base
