/*
 * Wraps the Linux file calls and reports a failed one as an error code or an empty optional. The
 * functions that open a file put the new descriptor straight into a FileHandle, which owns it and
 * closes it. Descriptors are opened close-on-exec, so programs started later do not inherit them.
 * The download mark is kept as an extended attribute, and the two profile functions only look up
 * folder names.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/env.hpp"

namespace platform {
namespace {

// Call it straight after the failing call, before another one can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first or it would leak; the self check keeps a
        // self-move from closing its own file.
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void FileHandle::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::error_code FileHandle::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // After a short write only the rest remains: 10 bytes with 4 taken go round again with 6.
        // On an error, what was written stays in the file.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::size_t, std::error_code> FileHandle::read_some(std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

std::expected<std::uint64_t, std::error_code> FileHandle::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<FileHandle, std::error_code> create_new_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_error());
    return FileHandle(fd);
}

FileLockResult try_lock_file(const std::filesystem::path& path) {
    // The handle owns the descriptor at once, so the returns without a lock close it. An flock
    // lock belongs to the open file, not the process, so a started program that inherited the
    // descriptor would keep it locked.
    FileHandle fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.is_open()) return last_error();
    for (;;) {
        if (::flock(fd.fd(), LOCK_EX | LOCK_NB) == 0) return FileLocked{std::move(fd)};
        if (errno == EWOULDBLOCK) return FileLockHeld{};
        if (errno != EINTR) return last_error();
    }
}

std::expected<FileHandle, std::error_code> open_for_reading(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return FileHandle(fd);
}

std::error_code mark_from_internet(const std::filesystem::path& path) {
    if (::lsetxattr(path.c_str(), kZoneAttribute, kZoneIdentifier.data(), kZoneIdentifier.size(), 0) != 0) {
        return last_error();
    }
    return {};
}

std::error_code mark_from_internet(const FileHandle& file) {
    if (::fsetxattr(file.fd(), kZoneAttribute, kZoneIdentifier.data(), kZoneIdentifier.size(), 0) != 0) {
        return last_error();
    }
    return {};
}

std::optional<std::string> read_internet_mark(const std::filesystem::path& path) {
    char buf[256];
    const ssize_t n = ::lgetxattr(path.c_str(), kZoneAttribute, buf, sizeof buf);
    // A value longer than the buffer fails too, and so reads as no mark.
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::filesystem::path> system_profile_dir() {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(0, &pw, buf, sizeof buf, &found) != 0 || found == nullptr || !pw.pw_dir) {
        return std::nullopt;
    }
    // pw_dir points into buf, so the path copies the text before buf goes away.
    return std::filesystem::path(pw.pw_dir);
}

std::filesystem::path public_profile_dir() {
    if (auto p = base::env_var("PUBLIC")) return *p;
    return "/var/lib/Tavrune/Public";
}

}  // namespace platform
