/*
 * Seals small byte blocks with libsodium's secretbox under a 32-byte key kept in a file, and opens
 * them again. Sealing goes through load_or_create_key, which reads the key and makes one only if
 * none is there; opening uses read_key alone, so it can't leave a new key behind. A new key is
 * written to a temporary whose name carries the writer's process ID, and remove_key_leftovers
 * later parses that same name to decide which temporaries are abandoned. The key file is the state
 * that calls and processes share; in memory a key lives in a KeyHolder just for one call.
 */
#include "platform/protect.hpp"

#include <array>
#include <cctype>
#include <limits>
#include <optional>
#include <string_view>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace platform {
namespace {

using Key = std::array<std::uint8_t, kSecretKeySize>;

// Wipes the key when it goes out of scope.
struct KeyHolder {
    Key key{};
    ~KeyHolder() { sodium_memzero(key.data(), key.size()); }
};

// Takes the error number as a parameter, so a caller can save errno before a close or wipe that
// might change it.
std::string os_error(std::string_view what, const std::filesystem::path& p, int err) {
    return fmt::format("{} {}: {}", what, p.string(), std::strerror(err));
}

// sodium_init runs once, on the first call, and returns 1 rather than 0 if the library was already
// set up, hence the test for >= 0. A failure is remembered for the life of the process.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Reads exactly a key's worth from a regular file; a shorter or longer file is refused.
base::Status read_key(const std::filesystem::path& key_file, Key& key) {
    // O_NOFOLLOW makes the open fail when the key file's own name is a symbolic link; links in the
    // folders above it are still followed.
    const int fd = ::open(key_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return base::fail(os_error("open", key_file, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return base::fail("key file {} is not a regular file", key_file.string());
    }
    // One byte more than a key, so a longer file shows itself: a 40-byte file fills all 33 bytes
    // and fails the size test, without being read to its end.
    std::array<std::uint8_t, kSecretKeySize + 1> buffer{};
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            sodium_memzero(buffer.data(), buffer.size());
            return base::fail(os_error("read", key_file, err));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const bool exact = got == kSecretKeySize;
    // The caller's key is written only on an exact match, so a failed read leaves it as it was.
    if (exact) std::memcpy(key.data(), buffer.data(), key.size());
    sodium_memzero(buffer.data(), buffer.size());
    if (!exact) return base::fail("key file {} does not hold a {}-byte key", key_file.string(), kSecretKeySize);
    return base::ok();
}

// ".{key name}.new." of the temporaries of `key_file`.
std::string temporary_prefix(const std::filesystem::path& key_file) {
    return fmt::format(".{}.new.", key_file.filename().string());
}

// The writer's process ID in a temporary's name "{prefix}{pid}.{8 hex digits}"; none for any
// other name.
std::optional<pid_t> temporary_writer(std::string_view name, std::string_view prefix) {
    // With the prefix taken off, "4321.0a1b2c3d" has its dot at 4 and 13 - 4 - 1 = 8 characters
    // after it, giving 4321. At most 10 digits are accepted, which a long long holds without
    // overflow before the range check against pid_t.
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 10 || name.size() - dot - 1 != 8) return std::nullopt;
    long long pid = 0;
    for (const char c : name.substr(0, dot)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    for (const char c : name.substr(dot + 1)) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but belongs
// to another user.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Makes a new key and publishes it under `key_file` only when no key is there yet. The key is
// written whole to a private temporary file first and then linked into place, so a racing reader
// never sees a partial key and a racing creator loses to the first link.
base::Status create_key(const std::filesystem::path& key_file) {
    std::error_code ec;
    std::filesystem::create_directories(key_file.parent_path(), ec);  // a failure shows at open
    std::random_device rd;
    // The name must keep the form temporary_writer parses, eight padded hex digits included, or
    // leftovers would no longer be recognised. It sits in the key's own folder because a hard link
    // cannot cross file systems.
    const auto tmp = key_file.parent_path() / fmt::format("{}{}.{:08x}", temporary_prefix(key_file), ::getpid(), rd());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::fail(os_error("create", tmp, errno));
    KeyHolder fresh;
    randombytes_buf(fresh.key.data(), fresh.key.size());
    // The mode given to open is reduced by the umask; this sets exactly 0600.
    bool written = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (written && done < fresh.key.size()) {
        const ssize_t n = ::write(fd, fresh.key.data() + done, fresh.key.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    const int write_err = errno;
    // Flushed before the link, so the key's name never appears ahead of its contents.
    written = written && ::fsync(fd) == 0;
    if (::close(fd) != 0) written = false;
    if (!written) {
        ::unlink(tmp.c_str());
        return base::fail(os_error("write", tmp, write_err));
    }
    // link fails with EEXIST if the name is taken, where rename would replace another creator's
    // key. That case counts as success here, and load_or_create_key then reads the winner's key.
    const int linked = ::link(tmp.c_str(), key_file.c_str());
    const int link_err = errno;
    ::unlink(tmp.c_str());
    if (linked != 0 && link_err != EEXIST) return base::fail(os_error("create", key_file, link_err));
    return base::ok();
}

base::Status load_or_create_key(const std::filesystem::path& key_file, Key& key) {
    if (auto r = read_key(key_file, key); r) return r;
    std::error_code ec;
    // Only a missing name leads to a new key. A damaged or unreadable key file, or a dangling
    // link, counts as present and gives the second read's error, since replacing a key would make
    // every blob sealed under it unopenable.
    if (!std::filesystem::exists(std::filesystem::symlink_status(key_file, ec))) {
        if (auto c = create_key(key_file); !c) return c;
    }
    // Whoever created it, the key on disk is the one to use.
    return read_key(key_file, key);
}

}  // namespace

void remove_key_leftovers(const std::filesystem::path& key_file) {
    const std::string prefix = temporary_prefix(key_file);
    std::error_code ec;
    std::filesystem::directory_iterator it(key_file.parent_path(), ec);
    if (ec) return;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        const auto writer = temporary_writer(name, prefix);
        // This process's own temporaries stay, as another thread may be inside create_key. A
        // process ID since reused by another program also keeps its file.
        if (!writer || *writer == ::getpid() || process_runs(*writer)) continue;
        // Never through a link: only the writer's own files go.
        if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
        ::unlink(entry.path().c_str());
    }
}

std::filesystem::path secret_key_path(const std::filesystem::path& config_folder) {
    std::error_code ec;
    auto folder = std::filesystem::absolute(config_folder, ec);
    if (ec) folder = config_folder;
    folder = folder.lexically_normal();
    // A trailing slash leaves an empty file name: "/a/b/" becomes "/a/b" here, so the key lands in
    // "/a" and not in "/a/b". The root folder has no relative part and stays as it is.
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    return folder.parent_path() / kSecretKeyFileName;
}

base::Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain,
                                                 const std::filesystem::path& key_file) {
    if (!sodium_ready()) return base::fail("libsodium could not start");
    KeyHolder holder;
    if (auto k = load_or_create_key(key_file, holder.key); !k) {
        return std::unexpected(std::move(k.error()).context("data protection key"));
    }
    // Layout: 24-byte nonce, 16-byte authentication tag, then the ciphertext, as long as the
    // input; 10 plain bytes give a 50-byte blob.
    std::vector<std::uint8_t> blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    // A fresh random nonce for each call, as one must not repeat under the same key; it is stored
    // in the clear because opening needs it.
    randombytes_buf(blob.data(), crypto_secretbox_NONCEBYTES);
    if (crypto_secretbox_easy(blob.data() + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(), blob.data(),
                              holder.key.data()) != 0) {
        return base::fail("sealing failed");
    }
    return blob;
}

std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob,
                                                    const std::filesystem::path& key_file) {
    if (!sodium_ready()) return std::nullopt;
    // Keeps the subtraction below from wrapping around. A blob of exactly 40 bytes passes and
    // opens to an empty result.
    if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    KeyHolder holder;
    if (!read_key(key_file, holder.key)) return std::nullopt;
    const auto sealed = blob.subspan(crypto_secretbox_NONCEBYTES);
    std::vector<std::uint8_t> plain(sealed.size() - crypto_secretbox_MACBYTES);
    // The tag is verified as part of opening, so a wrong key and an altered blob both end here and
    // look the same to the caller.
    if (crypto_secretbox_open_easy(plain.data(), sealed.data(), sealed.size(), blob.data(), holder.key.data()) != 0) {
        return std::nullopt;
    }
    return plain;
}

}  // namespace platform
