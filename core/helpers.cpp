#include "core/helpers.hpp"

#include <string>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/append_file.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "platform/elevation.hpp"

namespace core {
namespace {

constexpr std::uintmax_t kLogLimit = 524'288;
constexpr mode_t kOthers = 077;

void narrow_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & kOthers) != 0) ::fchmod(fd, st.st_mode & 0700);
}

// The files and folders in an open folder; folders are entered `depth` more levels.
void narrow_entries(int dir, int depth) {
    const int listing = ::dup(dir);
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);
    if (d == nullptr) {
        ::close(listing);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        if ((st.st_mode & kOthers) != 0) ::fchmodat(dir, e->d_name, st.st_mode & 0700, 0);
        if (S_ISDIR(st.st_mode) && depth > 0) {
            const int sub = ::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            narrow_entries(sub, depth - 1);
            ::close(sub);
        }
    }
    ::closedir(d);
}

// The text with its control characters written as escapes, so that a text from a server, a
// peer or a file name stays on its own line and cannot steer a terminal that shows the log.
// Everything else, bytes that are no UTF-8 included, is written as it came.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (c1) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::filesystem::path join_path(const std::filesystem::path& first, std::string_view second) {
    const std::string& f = first.native();
    if (f.empty() || f.back() == '/') return std::filesystem::path(f + std::string(second));
    return std::filesystem::path(f + "/" + std::string(second));
}

std::filesystem::path config_dir() {
    std::filesystem::path dir;
    if (auto v = base::env_var("TAVRUNE_CONFIG_DIR")) {
        dir = *v;
    } else if (auto x = base::env_var("XDG_CONFIG_HOME")) {
        dir = join_path(*x, "tavrune-remote");
    } else if (auto a = base::env_var("APPDATA")) {
        dir = join_path(*a, "TavruneRemote");
    } else if (auto h = base::env_var("HOME")) {
        dir = join_path(join_path(*h, ".config"), "tavrune-remote");
    } else {
        dir = ".";
    }
    // Owner only: the folder holds the stored password, the history and the access log. A failure
    // is the caller's file operation's to report.
    std::error_code ec;
    const std::filesystem::path leaf = dir.has_filename() ? dir : dir.parent_path();  // "a/b/" is "a/b"
    if (!leaf.empty() && !std::filesystem::exists(leaf, ec)) {
        if (leaf.has_parent_path()) std::filesystem::create_directories(leaf.parent_path(), ec);
        if (::mkdir(leaf.c_str(), 0700) == 0) ::chmod(leaf.c_str(), 0700);
    }
    return dir;
}

void narrow_config_folder(const std::filesystem::path& folder) {
    if (folder.empty() || folder.lexically_normal() == ".") return;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    narrow_fd(dir);
    // The folder's own folders (thumbs) and their files; nothing deeper is the program's.
    narrow_entries(dir, 1);
    ::close(dir);
}

void log_line(std::string_view target, std::string_view message) {
    log_line(target, message, base::system_clock());
}

void log_line(std::string_view target, std::string_view message, const base::Clock& clock) {
    const auto path = join_path(config_dir(), "tavrune.log");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogLimit) {
        ::unlink(path.c_str());
    }
    const std::string line =
        fmt::format("{} [{}] {}\n", clock.unix_seconds(), escape_controls(target), escape_controls(message));
    // Owner only, a log left 0644 by an older version included.
    (void)base::append_in_one_write(path, line, 0600);
}

bool is_elevated() { return platform::process_is_elevated(); }

}  // namespace core
