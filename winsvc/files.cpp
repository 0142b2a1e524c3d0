/*
 * Reads and writes whole files and tightens ownership and modes through open descriptors. The
 * checks and changes are made on a descriptor, not on a path, so a name that is swapped in between
 * cannot redirect them. Failures come back as the system's error text, except in restrict_entry,
 * which skips an entry it cannot handle.
 */
#include "winsvc/files.hpp"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winsvc {
namespace {

// Owns one descriptor and closes it on scope exit; a negative value means none. Copying is
// disabled because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

Result<std::string> read_all(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool root_only(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Best effort for one directory entry: an entry that cannot be examined or opened is skipped, so
// the caller's loop goes on with the rest.
void restrict_entry(int dirfd, const char* name) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    const bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode)) return;  // links, sockets, pipes: left alone
    // O_NONBLOCK keeps the open from hanging if the name has become a pipe since the fstatat
    // above.
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (is_dir) flags |= O_DIRECTORY;
    const Fd fd(::openat(dirfd, name, flags));
    if (!fd.ok()) return;
    struct stat now {};
    // Device and inode must match the first look; otherwise the name now points at another object,
    // and is_dir, and so the mode, may no longer fit it.
    if (::fstat(fd.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return;
    (void)::fchown(fd.get(), 0, 0);
    (void)::fchmod(fd.get(), is_dir ? 0700 : 0600);
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.ok()) return fail(os_error(errno));
    return read_all(fd.get());
}

// Readers of the path see the old content or the new, as rename replaces the name in one step. The
// temporary file has to be in the same folder because rename cannot cross file systems.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    const int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (raw < 0) return fail(os_error(errno));
    const Fd fd(raw);
    // The error number comes in as an argument, so it is taken before unlink can overwrite errno.
    auto abandon = [&](int code) {
        ::unlink(tmpl.c_str());
        return fail(os_error(code));
    };
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // mkostemp creates the file with mode 0600, so a wider mode applies only once the content is
    // complete. Unlike a mode given to open, fchmod is not cut down by the umask.
    if (::fchmod(fd.get(), mode) != 0) return abandon(errno);
    if (::fsync(fd.get()) != 0) return abandon(errno);
    if (::rename(tmpl.c_str(), path.c_str()) != 0) return abandon(errno);
    return {};
}

Status restrict_to_root(const std::filesystem::path& dir) {
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return fail(os_error(errno));
    if (::fchown(fd.get(), 0, 0) != 0) return fail(os_error(errno));
    if (::fchmod(fd.get(), 0700) != 0) return fail(os_error(errno));
    // closedir closes the descriptor it was given, so the listing gets a duplicate and fd stays
    // usable for restrict_entry.
    const int listing = ::dup(fd.get());
    if (listing < 0) return fail(os_error(errno));
    DIR* d = ::fdopendir(listing);
    if (!d) {
        const int code = errno;
        ::close(listing);
        return fail(os_error(code));
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        restrict_entry(fd.get(), e->d_name);
    }
    ::closedir(d);
    return {};
}

Result<std::string> read_root_only_file(const std::filesystem::path& path) {
    // A bare file name has no parent path, so the current directory is the folder to check.
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirfd.ok()) return fail(os_error(errno));
    struct stat st {};
    if (::fstat(dirfd.get(), &st) != 0) return fail(os_error(errno));
    if (!root_only(st)) return fail("{} is not owned by root or is writable by others", dir.string());
    // Opened relative to the folder descriptor that was just checked, so the file comes from that
    // very folder even if its path is renamed meanwhile.
    const Fd fd(::openat(dirfd.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.ok()) return fail(os_error(errno));
    if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
    if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file", path.string());
    if (!root_only(st)) return fail("{} is not owned by root or is writable by others", path.string());
    return read_all(fd.get());
}

}  // namespace winsvc
