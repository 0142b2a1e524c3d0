#include "base/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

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
            if (errno == EINTR) continue;
            return fail(os_error("write", p, errno));
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return ok();
}

std::filesystem::path temp_name_for(const std::filesystem::path& path) {
    std::random_device rd;
    const auto tag = fmt::format(".{}.tmp.{}.{:08x}", path.filename().string(), ::getpid(), rd());
    return path.parent_path() / tag;
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         std::optional<mode_t> mode) {
    const auto tmp = temp_name_for(path);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          mode.value_or(0644));
    if (fd < 0) return fail(os_error("create", tmp, errno));

    auto cleanup = [&](Error e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected<Error>(std::move(e));
    };
    // The umask may have narrowed the requested mode; a secret's mode must be exact.
    if (mode && ::fchmod(fd, *mode) != 0) return cleanup(Error(os_error("chmod", tmp, errno)));
    if (auto w = write_all(fd, content, tmp); !w) return cleanup(w.error());
    if (::fsync(fd) != 0) return cleanup(Error(os_error("sync", tmp, errno)));
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return fail(os_error("close", tmp, errno));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error("rename to", path, err));
    }
    // Make the rename itself durable.
    const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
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
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace base
