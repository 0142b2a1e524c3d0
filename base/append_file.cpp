#include "base/append_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace base {
namespace {

ssize_t system_write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

// Holds the file's advisory lock for one append; a file system without locks appends unlocked.
class AppendLock {
public:
    explicit AppendLock(int fd) : fd_(fd) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    AppendLock(const AppendLock&) = delete;
    AppendLock& operator=(const AppendLock&) = delete;
    ~AppendLock() { ::flock(fd_, LOCK_UN); }

private:
    int fd_;
};

// Writes all of `text`; the errno of the failing call, or 0 when all of it went out. A call that
// writes nothing counts as a full disk.
int write_whole(int fd, std::string_view text, WriteCall write_call) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write_call(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

Status append_in_one_write(const std::filesystem::path& path, std::string_view text, mode_t mode,
                           WriteCall write_call) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0) return fail("open {}: {}", path.string(), std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("append to {}: not a regular file", path.string());
    }
    // A file left wider by an older version is narrowed too.
    ::fchmod(fd, mode);
    int err = 0;
    std::string undo;
    {
        const AppendLock lock(fd);
        // The length before this text, read under the lock: no other appender moves it meanwhile.
        struct stat before {};
        const bool sized = ::fstat(fd, &before) == 0;
        err = write_whole(fd, text, write_call ? write_call : system_write);
        if (err != 0 && sized && ::ftruncate(fd, before.st_size) != 0) {
            undo = fmt::format("; the cut text could not be removed: {}", std::strerror(errno));
        }
    }
    ::close(fd);
    if (err != 0) return fail("write {}: {}{}", path.string(), std::strerror(err), undo);
    return ok();
}

}  // namespace base
